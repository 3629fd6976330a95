// The service REST API (hubsim-service-api, started by start.sh) over HTTPS on a live hub, with a
// client of the tests' own that sends what service programs send: a token signed here from the
// key service-connection.sh prints, api-version 2021-04-12, If-Match quoted. Each route's answer,
// its errors in the cloud hub's form, a method answered by a device of the tests' own, a desired
// patch reaching it, the bounds of a body, and start.sh's and stop.sh's part.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "hubcodec/percent.h"
#include "hubcodec/sas.h"
#include "local_hub.h"
#include "process.h"
#include "test_device.h"
#include "text_helpers.h"

namespace {

using hubtest::Device;
using nlohmann::json;
using namespace std::chrono_literals;

// Tests here count on exactly these two devices: the list and the statistics expect 2, and paging
// expects svc-dev first, then svc-other. A test that registers another on this hub must remove it
// again, as the delete test does with svc-gone and svc-kept. No test connects svc-other, because
// the case of a method for a device that is not connected needs it offline.
hubtest::SharedHub<> hub([](hubtest::LocalHub& started) {
  started.add_device("svc-dev");
  started.add_device("svc-other");
});

// Holds the "?" itself, so it follows the bare path directly and further parameters are added
// after it with "&", as in "/devices" + version + "&top=1".
const std::string version = "?api-version=2021-04-12";

// The last argument turns exceptions off: text that is not JSON gives a discarded value, which is
// neither object nor array, so a bad answer fails an expectation instead of throwing out of the
// test.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// The port of the address start.sh printed: "Service API: https://localhost:PORT...".
int service_port(const hubtest::LocalHub& on) {
  const std::string& line = on.service_line();
  const std::size_t colon = line.find(':', std::string("Service API: https://").size());
  return colon == std::string::npos ? -1 : std::atoi(line.c_str() + colon + 1);
}

// A policy's key, from the connection string service-connection.sh prints.
std::string key_of_policy(const hubtest::LocalHub& on, const std::string& policy) {
  // Runs the script anew on each call, so the hub's state must exist, though the hub need not be
  // running: the last test asks for a key after stop.sh.
  const hubtest::ScriptRun run = on.run_script("service-connection.sh", {policy});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string prefix = "HostName=localhost;SharedAccessKeyName=" + policy + ";SharedAccessKey=";
  // EXPECT and not ASSERT, since gtest's fatal assertions only compile in a function returning
  // void. On a wrong prefix the failure is recorded and the caller gets an empty key. Everything
  // behind the prefix is taken as the key, so the output must not carry a line end.
  EXPECT_TRUE(run.out.starts_with(prefix)) << policy;
  return run.out.starts_with(prefix) ? run.out.substr(prefix.size()) : "";
}

// A token as service programs sign it: sr the host name, the signature over it, a line end and
// the expiry, made with the codec's signature (the server checks with code of its own).
std::string token_for(const std::string& key, const std::string& policy, long long expires_in_s) {
  // A negative expires_in_s gives a token that is correctly signed but already over: with -10, se
  // lies ten seconds in the past, so the expiry is the only reason to refuse it.
  const long long expiry = static_cast<long long>(std::time(nullptr)) + expires_in_s;
  const std::optional<std::string> signature = hubcodec::sas_signature(key, "localhost", expiry);
  if (!signature) return "";
  // The se written here must be the very number that was signed, or the signature does not match.
  // The signature is Base64, whose '+', '/' and '=' have meanings of their own in a field list
  // like this, hence the percent encoding.
  return "SharedAccessSignature sr=localhost&sig=" + hubcodec::percent_encode(*signature) +
         "&se=" + std::to_string(expiry) + "&skn=" + policy;
}

// A client of the service API of a hub, signing as one policy.
class Service {
 public:
  // The token is made once, here, and sent with each request, so one object serves one policy and
  // one lifetime. The port is read from the hub's printed line, so the hub must have been started
  // before.
  explicit Service(const hubtest::LocalHub& on, const std::string& policy = "iothubowner", long long expires_in_s = 3600)
      : client_("localhost", service_port(on)) {
    // The server's certificate has to lead to the hub's own CA and be valid for "localhost";
    // otherwise the handshake fails and a request returns a result without a response.
    client_.set_ca_cert_path(on.ca_file());
    client_.enable_server_certificate_verification(true);
    client_.set_connection_timeout(10);
    // Longer than the longest method timeout used below (30 s), so that the server's own answer, a
    // 504 included, arrives before the client gives up.
    client_.set_read_timeout(60);
    token_ = token_for(key_of_policy(on, policy), policy, expires_in_s);
  }

  // Takes its argument by value to add to it. httplib's Headers is a multimap, so emplace adds and
  // does not replace: an Authorization passed in by a caller would be sent beside this one.
  httplib::Headers headers(httplib::Headers more = {}) const {
    more.emplace("Authorization", token_);
    more.emplace("Request-Id", "0123abcd");
    return more;
  }
  httplib::Result get(const std::string& path) { return client_.Get(path, headers()); }
  httplib::Result post(const std::string& path, const std::string& body, httplib::Headers more = {}) {
    return client_.Post(path, headers(std::move(more)), body, "application/json; charset=utf-8");
  }
  httplib::Result patch(const std::string& path, const std::string& body, httplib::Headers more = {}) {
    return client_.Patch(path, headers(std::move(more)), body, "application/json; charset=utf-8");
  }
  httplib::Result del(const std::string& path, httplib::Headers more = {}) {
    return client_.Delete(path, headers(std::move(more)));
  }
  // For the table of error cases. Whatever is neither GET nor PATCH goes out as POST, so a DELETE
  // has to use del(). The body is dropped for GET.
  httplib::Result send(const std::string& method, const std::string& path, const std::string& body) {
    if (method == "GET") return get(path);
    if (method == "PATCH") return patch(path, body);
    return post(path, body);
  }

 private:
  httplib::SSLClient client_;
  std::string token_;
};

// Every answer says it is JSON with its charset, or service programs do not read it.
void expect_json_answer(const httplib::Result& result, int status, const std::string& what) {
  // ASSERT leaves only this function, not the test that called it, which is why several callers
  // check the result again before they read from it.
  ASSERT_TRUE(result) << what << ": " << httplib::to_string(result.error());
  EXPECT_EQ(result->status, status) << what << ": " << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json; charset=utf-8") << what;
  // Structured means object or array: twins and errors are objects, device lists and query pages
  // are arrays.
  EXPECT_TRUE(parse(result->body).is_structured()) << what << ": " << result->body;
}

// The cloud hub's error code, from {"Message": "ErrorCode:CODE;text", ...}.
std::string error_code_of(const std::string& body) {
  const json error = parse(body);
  // The checks run in this order because a const json may only be indexed by a key it holds.
  if (!error.is_object() || !error.contains("Message") || !error["Message"].is_string()) return "";
  const std::string message = error["Message"];
  if (!message.starts_with("ErrorCode:")) return "";
  // 10 is the length of "ErrorCode:". In "ErrorCode:DeviceNotFound;text" the semicolon is at 24,
  // so 14 characters are taken. Without a semicolon the count becomes huge and substr takes the
  // rest of the message.
  return message.substr(10, message.find(';') - 10);
}

TEST(ServiceApi, StartPrintsItsAddressAfterTheCaLines) {
  // As root the test runs in a network of its own, where 443 is its own; as another user the
  // shim moves 443 (and 8443) to this program's own port. Only where neither is possible (turns
  // on the machine's own ports) does an ordinary user get 8443, with what allows 443.
  const std::string& line = hub->service_line();
  if (geteuid() == 0 || std::getenv("HUB_TEST_PORT") != nullptr) {
    EXPECT_EQ(line, "Service API: https://localhost:443");
  } else {
    // Only the two ends are compared; what the line names between "on " and ", or sysctl" is left
    // open.
    EXPECT_TRUE(line.starts_with("Service API: https://localhost:8443 (port 443 needs root, setcap "
                                 "cap_net_bind_service=+ep on ")) << line;
    EXPECT_TRUE(line.ends_with(", or sysctl net.ipv4.ip_unprivileged_port_start=443)")) << line;
  }
}

TEST(ServiceApi, ReadsTwinsDevicesAndStatistics) {
  // Has to live to the end of the test: "Connected" and the connectedDeviceCount of 1 below are
  // this one connection.
  Device device(*hub, "svc-dev");
  ASSERT_EQ(device.connack(), 0);
  Service service(*hub);

  const httplib::Result twin = service.get("/twins/svc-dev" + version);
  expect_json_answer(twin, 200, "GET /twins");
  const json got = parse(twin->body);
  EXPECT_EQ(got["deviceId"], "svc-dev");
  EXPECT_EQ(got["modelId"], "");
  EXPECT_EQ(got["status"], "enabled");
  EXPECT_EQ(got["connectionState"], "Connected");
  EXPECT_TRUE(got["tags"].is_object());
  EXPECT_TRUE(got["version"].is_number_integer());
  ASSERT_TRUE(got["etag"].is_string());
  // The tag stands bare in the body and quoted in the header: abc there is "abc" here. Tests that
  // send a body's tag as If-Match therefore put the quotes on themselves.
  EXPECT_EQ(twin->get_header_value("ETag"), "\"" + got["etag"].get<std::string>() + "\"");
  for (const char* section : {"desired", "reported"}) {
    EXPECT_TRUE(got["properties"][section]["$version"].is_number_integer()) << section;
    EXPECT_TRUE(got["properties"][section]["$metadata"].is_object()) << section;
  }

  const httplib::Result one = service.get("/devices/svc-dev" + version);
  expect_json_answer(one, 200, "GET /devices/{id}");
  const json registered = parse(one->body);
  EXPECT_EQ(registered["deviceId"], "svc-dev");
  EXPECT_EQ(registered["connectionState"], "Connected");
  EXPECT_EQ(registered["authentication"]["type"], "sas");
  // Signed as iothubowner, which is shown the device's real key; the next test reads the same
  // field as registryRead and finds it empty.
  EXPECT_EQ(registered["authentication"]["symmetricKey"]["primaryKey"], hubtest::key_of_device(*hub, "svc-dev"));

  const httplib::Result list = service.get("/devices" + version + "&top=1");
  expect_json_answer(list, 200, "GET /devices?top=1");
  EXPECT_EQ(parse(list->body).size(), 1u) << list->body;
  // The trailing slash must reach the same list as "/devices", here without top and so with both
  // devices.
  const httplib::Result all = service.get("/devices/" + version);
  expect_json_answer(all, 200, "GET /devices/");
  EXPECT_EQ(parse(all->body).size(), 2u) << all->body;

  const httplib::Result devices = service.get("/statistics/devices" + version);
  expect_json_answer(devices, 200, "GET /statistics/devices");
  // Whole objects are compared, so an additional member fails too. Enabled does not mean
  // connected: both devices count here, while the route below counts one.
  EXPECT_EQ(parse(devices->body),
            json({{"totalDeviceCount", 2}, {"enabledDeviceCount", 2}, {"disabledDeviceCount", 0}}));
  const httplib::Result connected = service.get("/statistics/service" + version);
  expect_json_answer(connected, 200, "GET /statistics/service");
  EXPECT_EQ(parse(connected->body), json({{"connectedDeviceCount", 1}}));
}

// A key that may be handed to the room reads who is registered, never their keys.
TEST(ServiceApi, RegistryReadSeesNoDeviceKeys) {
  Service reader(*hub, "registryRead");
  const httplib::Result one = reader.get("/devices/svc-dev" + version);
  expect_json_answer(one, 200, "GET /devices/{id} as registryRead");
  // The field must be there and empty: a missing one would read as null, which is not equal to "".
  EXPECT_EQ(parse(one->body)["authentication"]["symmetricKey"]["primaryKey"], "");
}

TEST(ServiceApi, QueriesPageThroughContinuation) {
  Service service(*hub);
  const httplib::Result count = service.post("/devices/query" + version,
                                             R"({"query": "SELECT COUNT() AS n FROM devices WHERE status = 'enabled'"})");
  expect_json_answer(count, 200, "a count");
  EXPECT_EQ(parse(count->body), json::parse(R"([{"n": 2}])"));

  const std::string all = R"({"query": "SELECT * FROM devices"})";
  // One item a page over two devices makes exactly two pages.
  const httplib::Result first = service.post("/devices/query" + version, all, {{"x-ms-max-item-count", "1"}});
  expect_json_answer(first, 200, "the first page");
  EXPECT_EQ(first->get_header_value("x-ms-item-type"), "twin");
  ASSERT_EQ(parse(first->body).size(), 1u);
  EXPECT_EQ(parse(first->body)[0]["deviceId"], "svc-dev");
  // The test does not look into this value; it hands it back unchanged with the same query and
  // page size.
  const std::string continuation = first->get_header_value("x-ms-continuation");
  ASSERT_FALSE(continuation.empty());
  const httplib::Result second = service.post("/devices/query" + version, all,
                                              {{"x-ms-max-item-count", "1"}, {"x-ms-continuation", continuation}});
  expect_json_answer(second, 200, "the last page");
  ASSERT_EQ(parse(second->body).size(), 1u);
  EXPECT_EQ(parse(second->body)[0]["deviceId"], "svc-other");
  // The missing header marks the end. The last page is full (one item of one), so the server must
  // know that nothing follows and not offer an empty third page.
  EXPECT_FALSE(second->has_header("x-ms-continuation"));
}

TEST(ServiceApi, ErrorsInTheCloudHubsForm) {
  // One request and the answer it must get: who signs and for how long, what is sent, and the
  // status with its code. The field what names the row when an expectation fails.
  struct Case {
    const char* what;
    std::string policy;
    long long expires_in_s;
    std::string method, path, body;
    int status;
    std::string code;
  };
  // A query that is valid, so that in the row without an api-version the missing version is the
  // only thing to object to.
  const std::string query = R"({"query": "SELECT * FROM devices"})";
  const std::vector<Case> cases = {
      {"unknown device's twin", "iothubowner", 3600, "GET", "/twins/nobody" + version, "", 404, "DeviceNotFound"},
      {"unknown device", "iothubowner", 3600, "GET", "/devices/nobody" + version, "", 404, "DeviceNotFound"},
      {"unknown device's method", "service", 3600, "POST", "/twins/nobody/methods" + version,
       R"({"methodName": "m", "responseTimeoutInSeconds": 5})", 404, "DeviceNotFound"},
      {"a method of a device not connected", "service", 3600, "POST", "/twins/svc-other/methods" + version,
       R"({"methodName": "m", "responseTimeoutInSeconds": 5})", 404, "DeviceNotFound"},
      {"registryRead changes no twins", "registryRead", 3600, "PATCH", "/twins/svc-dev" + version,
       R"({"properties": {"desired": {"a": 1}}})", 401, "IotHubUnauthorizedAccess"},
      {"registryRead calls no methods", "registryRead", 3600, "POST", "/twins/svc-dev/methods" + version,
       R"({"methodName": "m"})", 401, "IotHubUnauthorizedAccess"},
      {"service reads no registry", "service", 3600, "GET", "/devices/svc-dev" + version, "", 401,
       "IotHubUnauthorizedAccess"},
      {"expired token", "iothubowner", -10, "GET", "/twins/svc-dev" + version, "", 401, "IotHubUnauthorizedAccess"},
      {"bad query", "iothubowner", 3600, "POST", "/devices/query" + version,
       R"({"query": "SELECT * FROM devices WHERE"})", 400, "ArgumentInvalid"},
      {"query that is no JSON", "iothubowner", 3600, "POST", "/devices/query" + version, "{", 400, "ArgumentInvalid"},
      {"wrong api-version", "iothubowner", 3600, "GET", "/twins/svc-dev?api-version=2020-03-13", "", 400,
       "ArgumentInvalid"},
      {"no api-version", "iothubowner", 3600, "POST", "/devices/query", query, 400, "ArgumentInvalid"},
      {"modules", "iothubowner", 3600, "GET", "/devices/svc-dev/modules" + version, "", 501, "NotImplemented"},
      {"configurations", "iothubowner", 3600, "GET", "/configurations" + version, "", 501, "NotImplemented"},
      {"jobs", "iothubowner", 3600, "GET", "/jobs/v2/query" + version, "", 501, "NotImplemented"},
      {"digital twins", "iothubowner", 3600, "GET", "/digitaltwins/svc-dev" + version, "", 501, "NotImplemented"},
      {"tags, which the local hub keeps none of", "iothubowner", 3600, "PATCH", "/twins/svc-dev" + version,
       R"({"tags": {"room": "3b"}})", 501, "NotImplemented"},
  };
  for (const Case& c : cases) {
    // Made anew for each row, because the policy and the lifetime are fixed when a Service is
    // constructed.
    Service service(*hub, c.policy, c.expires_in_s);
    const httplib::Result result = service.send(c.method, c.path, c.body);
    expect_json_answer(result, c.status, c.what);
    if (result) {
      EXPECT_EQ(error_code_of(result->body), c.code) << c.what << ": " << result->body;
    }
  }
  Service service(*hub);
  const httplib::Result bad = service.post("/devices/query" + version, R"({"query": "SELECT * FROM devices WHERE"})");
  ASSERT_TRUE(bad);
  // "SELECT * FROM devices WHERE" is 27 characters long, so position 27, counted from 0, is the
  // end of the text, where the condition should begin.
  EXPECT_NE(bad->body.find("position 27"), std::string::npos) << bad->body;
}

TEST(ServiceApi, AMethodIsAnsweredByTheDevice) {
  Device device(*hub, "svc-dev");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  Service service(*hub, "service");
  const std::string call = R"({"methodName": "reboot", "payload": {"delay": 3}, "responseTimeoutInSeconds": 30,
                               "connectTimeoutInSeconds": 5})";
  // Must come before the post, which holds this thread until the method has been answered or has
  // timed out.
  device.answer_methods(201, R"({"done": true})");
  const httplib::Result answered = service.post("/twins/svc-dev/methods" + version, call);
  expect_json_answer(answered, 200, "a method answered");
  // The device's 201 travels inside the body; the HTTP status stays 200, as the call itself
  // succeeded.
  EXPECT_EQ(parse(answered->body), json::parse(R"({"status": 201, "payload": {"done": true}})"));
  const std::optional<hubtest::Received> arrived = device.message_on("$iothub/methods/POST/reboot/");
  ASSERT_TRUE(arrived);
  // The device gets only the inner payload, without the method name and the timeouts around it.
  EXPECT_EQ(parse(arrived->payload), json::parse(R"({"delay": 3})"));
}

TEST(ServiceApi, AMethodNotAnsweredInTimeIs504) {
  Device device(*hub, "svc-dev");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();  // and never answers
  Service service(*hub, "service");
  // The 5 s asked for here are far below the client's read timeout of 60 s, so it is the server
  // that ends the wait, with an answer that can be checked.
  const httplib::Result late =
      service.post("/twins/svc-dev/methods" + version, R"({"methodName": "slow", "responseTimeoutInSeconds": 5})");
  expect_json_answer(late, 504, "a method not answered");
  if (late) {
    EXPECT_EQ(error_code_of(late->body), "GatewayTimeout") << late->body;
  }
}

TEST(ServiceApi, ADesiredPatchReachesTheDeviceAndChangesTheEtag) {
  Device device(*hub, "svc-dev");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  Service service(*hub, "service");
  const httplib::Result before = service.get("/twins/svc-dev" + version);
  ASSERT_TRUE(before);
  const json twin = parse(before->body);
  const std::string etag = twin["etag"];
  // Kept so that the check below can be relative: the hub is shared, and the number may already
  // have moved.
  const long long desired_version = twin["properties"]["desired"]["$version"];

  const std::string patch = R"({"properties": {"desired": {"interval": 7}}})";
  const httplib::Result changed = service.patch("/twins/svc-dev" + version, patch, {{"If-Match", "\"" + etag + "\""}});
  expect_json_answer(changed, 200, "a desired patch");
  const json after = parse(changed->body);
  EXPECT_EQ(after["properties"]["desired"]["interval"], 7);
  EXPECT_EQ(after["properties"]["desired"]["$version"], desired_version + 1);
  EXPECT_NE(after["etag"], etag);
  // The HTTP answer shows only that the hub stored the change; this shows that the connected
  // device was told of it.
  const std::optional<hubtest::Received> sent = device.message_on("$iothub/twin/PATCH/properties/desired/");
  ASSERT_TRUE(sent);
  EXPECT_EQ(parse(sent->payload)["interval"], 7);

  // The tag read before the change is stale now; "*" takes any.
  const httplib::Result stale = service.patch("/twins/svc-dev" + version, patch, {{"If-Match", "\"" + etag + "\""}});
  expect_json_answer(stale, 412, "a stale If-Match");
  if (stale) {
    EXPECT_EQ(error_code_of(stale->body), "PreconditionFailed");
  }
  // A null in a patch removes the member. This also takes back the interval set above, so the
  // shared twin is left without it.
  const httplib::Result any = service.patch("/twins/svc-dev" + version, R"({"properties": {"desired": {"interval": null}}})",
                                            {{"If-Match", "\"*\""}});
  expect_json_answer(any, 200, "If-Match \"*\"");
  if (any) {
    EXPECT_FALSE(parse(any->body)["properties"]["desired"].contains("interval"));
  }
}

// DELETE is the owner's `remove`, as remove-device.sh asks it: afterwards neither knows the device.
TEST(ServiceApi, DeleteRemovesTheDeviceAsRemoveDeviceDoes) {
  // A device of this test's own, since the other tests need the shared two to stay registered.
  hub->add_device("svc-gone");
  Service service(*hub);
  const httplib::Result read = service.get("/devices/svc-gone" + version);
  ASSERT_TRUE(read);
  // This tag comes from the device's registry entry and not from its twin, as the DELETE is made
  // on /devices.
  const std::string etag = parse(read->body)["etag"];

  // Takes If-Match as it goes on the wire, quotes included.
  const auto remove = [&service](const std::string& if_match) {
    return service.del("/devices/svc-gone" + version, {{"If-Match", if_match}});
  };
  // A refused DELETE must leave the device in place, or the one with the right tag below would not
  // get its 204.
  const httplib::Result stale = remove("\"not-its-tag\"");
  expect_json_answer(stale, 412, "DELETE with a stale If-Match");
  const httplib::Result removed = remove("\"" + etag + "\"");
  ASSERT_TRUE(removed);
  // Checked by hand because a 204 has no body, and expect_json_answer demands JSON.
  EXPECT_EQ(removed->status, 204) << removed->body;
  expect_json_answer(service.get("/devices/svc-gone" + version), 404, "GET after DELETE");
  // "*" matches whatever tag a device has, but there has to be a device: the answer is 404, not
  // 412 and not a second 204.
  expect_json_answer(remove("\"*\""), 404, "DELETE again");
  const hubtest::ScriptRun script = hub->run_script("remove-device.sh", {"svc-gone"});
  EXPECT_EQ(script.status, 1);
  EXPECT_EQ(script.err, "remove-device.sh: no device 'svc-gone' is registered");

  Service reader(*hub, "registryRead");
  hub->add_device("svc-kept");
  const httplib::Result refused = reader.del("/devices/svc-kept" + version, {{"If-Match", "\"*\""}});
  expect_json_answer(refused, 401, "DELETE as registryRead");
  // Status 0 shows that the refused DELETE left the device registered, and the script removes it,
  // which brings the hub back to its two devices.
  EXPECT_EQ(hub->run_script("remove-device.sh", {"svc-kept"}).status, 0);
}

// A body of exactly the bound is read; one byte more is refused before it is read.
TEST(ServiceApi, BodiesAreBoundedAt512KiB) {
  Service service(*hub);
  const std::string query = R"({"query": "SELECT COUNT() AS n FROM devices"})";
  constexpr std::size_t bound = 512 * 1024;
  // That is 524287, 524288 and 524289 bytes.
  for (const auto& [size, status] : {std::pair{bound - 1, 200}, std::pair{bound, 200}, std::pair{bound + 1, 413}}) {
    // Padded with blanks, which JSON allows after the value: the query stays valid and only the
    // size differs.
    const std::string body = query + std::string(size - query.size(), ' ');
    const httplib::Result result = service.post("/devices/query" + version, body);
    expect_json_answer(result, status, "a body of " + std::to_string(size) + " bytes");
  }
}

// A port that is held: nothing else binds it while the socket lives.
struct HeldPort {
  // port stays 0 when bind or getsockname fails, so a test checks that it is above 0 before using
  // it.
  int fd = -1;
  int port = 0;
  HeldPort() {
    // Closed on exec, so scripts started meanwhile do not inherit the socket and the port is free
    // once this object is gone.
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address still has port 0, which lets the system choose a free one; getsockname then
    // tells which.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
      port = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd); }
};

TEST(ServiceApi, AGivenServicePortIsUsedOrTheStartFails) {
  hubtest::clear_port();
  // A hub apart from the shared one, since this test starts it with an option of its own and stops
  // it halfway.
  hubtest::LocalHub own;
  int free_port = 0;
  {
    // Only the number is wanted. The socket must be closed again at the end of this block, or the
    // service API could not bind the port.
    const HeldPort probe;
    free_port = probe.port;
  }
  ASSERT_GT(free_port, 0);
  own.start({"--service-port", std::to_string(free_port)});
  EXPECT_EQ(own.service_line(), "Service API: https://localhost:" + std::to_string(free_port) +
                                    " (HostName=localhost:" + std::to_string(free_port) + ")");
  own.add_device("svc-own");
  {
    // Finds the given port through service_line(). The token is still signed for plain
    // "localhost", without the port.
    Service service(own);
    expect_json_answer(service.get("/twins/svc-own" + version), 200, "on the given port");
  }
  // The script itself is what is tested here, so it is run directly and its exit status and the
  // pid file are looked at.
  const hubtest::ScriptRun stopped = own.run_script("stop.sh", {});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_FALSE(std::filesystem::exists(own.path("service-api.pid")));
  {
    Service service(own);
    // No response at all is expected; even an error status would mean that something still
    // listens.
    EXPECT_FALSE(service.get("/twins/svc-own" + version)) << "the service API still answers after stop.sh";
  }

  // A port that something else holds: the start fails, and leaves no broker running.
  const HeldPort held;
  ASSERT_GT(held.port, 0);
  listen(held.fd, 1);
  // Runs start.sh directly, as the failure is what is wanted: its exit status and its error text
  // are checked. It gets the state directory of the hub stopped above.
  const hubtest::Finished taken = hubtest::run(
      hubtest::Command{.argv = {hubtest::hubsim_script("start.sh"), "--service-port", std::to_string(held.port),
                                own.state()}},
      60s);
  EXPECT_EQ(taken.exit_status, 1) << taken.out << taken.err;
  EXPECT_NE(taken.err.find("the service API cannot listen on port " + std::to_string(held.port)), std::string::npos)
      << taken.err;
  own.stop();
}

}  // namespace

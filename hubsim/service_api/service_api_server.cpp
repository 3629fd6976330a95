// The service side's REST API of a state folder's hub, over HTTPS: what service programs written
// for the cloud hub ask (twins, direct methods, queries, statistics, the registry read), answered
// through the hub's own requests as its owner (as the scripts and the view ask them) and from its
// registry file, so that the REST API is no second editor of either (a device is removed by the
// owner's `remove`, as remove-device.sh removes it). Started by start.sh with the
// hub's server certificate, ended by stop.sh (SIGTERM).
//
// usage: hubsim-service-api --state DIR --owner USER --hub-port N --port N --cert FILE --key FILE
//                           [--host NAME]... --listen ADDRESS...
// Each --host NAME (and localhost) is a name a token may be signed for, with or without ":PORT".
// Once every listener listens it writes STATE_DIR/service-api.pid and prints "listening".
//
//        hubsim-service-api --connection-string DIR POLICY HOST
// prints the service connection string of a policy (service-connection.sh), the state folder's
// policies made first if it has none yet.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <mosquitto.h>
#include <openssl/evp.h>

#include "address.h"
#include "hubcodec/base64.h"
#include "json_input.h"
#include "query.h"
#include "registry.h"
#include "service_auth.h"
#include "service_bodies.h"
#include "service_errors.h"
#include "service_requests.h"
#include "view_hub.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace api = hubsim::service_api;

constexpr std::string_view api_version = "2021-04-12";
using api::max_body;
constexpr int max_list_top = 1000;
// A time the cloud hub gives for "never".
constexpr const char* never = "0001-01-01T00:00:00Z";

struct Options {
  std::string state, owner_user, cert, key;
  int hub_port = 8883;
  int port = 443;
  std::vector<std::string> hosts{"localhost"};
  std::vector<std::string> listen;
};

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  return port > 0 && port <= 65535;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--state") options.state = value;
    else if (name == "--owner") options.owner_user = value;
    else if (name == "--cert") options.cert = value;
    else if (name == "--key") options.key = value;
    else if (name == "--host") options.hosts.push_back(value);
    else if (name == "--listen") options.listen.push_back(value);
    else if (name == "--hub-port") {
      if (!parse_port(value, options.hub_port)) return false;
    } else if (name == "--port") {
      if (!parse_port(value, options.port)) return false;
    } else {
      return false;
    }
  }
  return !options.state.empty() && !options.owner_user.empty() && !options.cert.empty() && !options.key.empty() &&
         !options.listen.empty();
}

std::int64_t now_s() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// An entity tag that changes whenever what it tags changes: the hub keeps none of its own, so it
// is made from the content (12 Base64 characters of its SHA-256), the same for every reader.
std::string content_tag(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
  return hubcodec::base64_encode(std::string(reinterpret_cast<const char*>(digest), 9)).substr(0, 12);
}

// ---- The hub as the routes see it ----

class Hub {
 public:
  explicit Hub(const Options& options)
      : registry_path_(options.state + "/registry.json"),
        link_({options.state, options.owner_user, "owner.password",
               options.owner_user + "-service-api-" + std::to_string(getpid()), options.hub_port, {}, false},
              [this](const std::string&, const std::string& payload) { requests_.reply(payload); },
              [this](bool connected, const std::string&) {
                if (!connected) requests_.connection_lost();
              }),
        requests_(link_) {}

  void stop() {
    requests_.stop();
    link_.stop();
  }

  // The owner logs in at the first request, not at the start: a hub that nobody asks sees no login.
  hubsim::view::Reply ask(const hubsim::ServiceRequest& request) {
    std::call_once(started_, [this] { link_.start(); });
    return requests_.request(request.request, std::chrono::seconds(request.wait_s));
  }

  // The registry as the file holds it now (written whole and renamed, so never half of it).
  std::map<std::string, hubsim::Device> devices() const {
    std::ifstream file(registry_path_);
    std::stringstream text;
    text << file.rdbuf();
    return hubsim::parse_registry(text.str());
  }

 private:
  std::string registry_path_;
  std::once_flag started_;
  hubsim::view::HubLink link_;
  hubsim::view::OwnerRequests requests_;
};

// ---- Answers ----

struct Call {
  const httplib::Request& request;
  httplib::Response& response;
  std::string tracking_id;
  std::string policy;  // whose token it carries, once admitted
};

void answer_json(Call& call, int status, const json& body) {
  call.response.status = status;
  call.response.set_content(dumped(body), std::string(api::json_content_type));
}

void answer_error(Call& call, api::ServiceError error, const std::string& text) {
  const api::ErrorAnswer answer = api::error_answer(error, text, call.tracking_id, now_s());
  call.response.status = answer.status;
  call.response.set_content(answer.body, std::string(api::json_content_type));
}

// The hub's refusal of an owner's request, in the cloud hub's words.
void answer_hub_error(Call& call, const hubsim::view::Reply& reply) {
  const std::string message = reply.body.is_object() ? hubsim::text_of(reply.body, "message", "") : "";
  switch (reply.status) {
    case 400: return answer_error(call, api::ServiceError::argument_invalid, message);
    case 403: return answer_error(call, api::ServiceError::throttled, message);
    case 404: return answer_error(call, api::ServiceError::device_not_found, message);
    case 413: return answer_error(call, api::ServiceError::too_large, message);
    case 504: return answer_error(call, api::ServiceError::gateway_timeout, message);
    default: {
      call.response.status = reply.status >= 500 && reply.status <= 599 ? reply.status : 502;
      const api::ErrorAnswer answer = api::error_answer(api::ServiceError::gateway_timeout, message, call.tracking_id,
                                                        now_s());
      json body = json::parse(answer.body, nullptr, false);
      body["Message"] = "ErrorCode:ServerError;" + message;
      call.response.set_content(dumped(body), std::string(api::json_content_type));
    }
  }
}

const std::string* header_of(const httplib::Request& request, const char* name, std::string& holder) {
  if (!request.has_header(name)) return nullptr;
  holder = request.get_header_value(name);
  return &holder;
}

void answer_refusal(Call& call, const api::Refusal& refusal) { answer_error(call, refusal.error, refusal.text); }

// ---- Documents ----

struct Presence {
  bool connected = false;
  std::string connected_since = never;
  std::string last_activity = never;
};

// Each registered device's presence, from the hub's status answer (nothing when it did not answer).
std::optional<std::map<std::string, Presence>> presences(Hub& hub) {
  const hubsim::view::Reply reply = hub.ask(hubsim::status_request());
  if (reply.status != 200 || !reply.body.contains("devices") || !reply.body["devices"].is_array()) return std::nullopt;
  std::map<std::string, Presence> found;
  for (const json& device : reply.body["devices"]) {
    if (!device.is_object() || !device.contains("deviceId") || !device["deviceId"].is_string()) continue;
    Presence presence;
    presence.connected = device.value("connected", false);
    if (device.contains("connectedSince") && device["connectedSince"].is_string())
      presence.connected_since = device["connectedSince"].get<std::string>();
    if (device.contains("lastMessageTime") && device["lastMessageTime"].is_string())
      presence.last_activity = device["lastMessageTime"].get<std::string>();
    found[device["deviceId"].get<std::string>()] = presence;
  }
  return found;
}

// The cloud hub's Device. Keys go only to a policy that may write the registry (the teacher's,
// from this machine): a key handed to the room reads who is registered, never their keys.
json device_document(const std::string& id, const hubsim::Device& device, const Presence& presence, bool with_keys) {
  const std::string key = with_keys ? device.key : "";
  return {{"deviceId", id},
          {"generationId", content_tag("generation\n" + id + "\n" + device.key)},
          {"etag", content_tag("device\n" + id + "\n" + device.key + "\n" + (device.enabled ? "1" : "0"))},
          {"connectionState", presence.connected ? "Connected" : "Disconnected"},
          {"status", device.enabled ? "enabled" : "disabled"},
          {"statusReason", nullptr},
          {"connectionStateUpdatedTime", presence.connected_since},
          {"statusUpdatedTime", never},
          {"lastActivityTime", presence.last_activity},
          {"cloudToDeviceMessageCount", 0},
          {"authentication", {{"symmetricKey", {{"primaryKey", key}, {"secondaryKey", ""}}},
                              {"x509Thumbprint", {{"primaryThumbprint", nullptr}, {"secondaryThumbprint", nullptr}}},
                              {"type", "sas"}}},
          {"capabilities", {{"iotEdge", false}}}};
}

// The metadata the cloud hub gives each section; the local hub keeps no times of its own there.
json with_metadata(json section) {
  if (!section.is_object()) section = json::object();
  section["$metadata"] = {{"$lastUpdated", never}};
  return section;
}

// The cloud hub's twin, from the hub's own twin answer ({"deviceId", "properties": {desired, reported}}).
json twin_document(const std::string& id, const hubsim::Device& device, const Presence& presence,
                   const json& hub_twin) {
  json properties = hub_twin.contains("properties") ? hub_twin["properties"] : json::object();
  const json desired = properties.contains("desired") ? properties["desired"] : json::object();
  const json reported = properties.contains("reported") ? properties["reported"] : json::object();
  const auto version_of = [](const json& section) -> std::int64_t {
    return section.is_object() && section.contains("$version") && section["$version"].is_number_integer()
               ? section["$version"].get<std::int64_t>()
               : 1;
  };
  return {{"deviceId", id},
          {"modelId", ""},
          {"etag", content_tag("twin\n" + id + "\n" + dumped(properties))},
          {"deviceEtag", content_tag("device\n" + id + "\n" + device.key + "\n" + (device.enabled ? "1" : "0"))},
          {"status", device.enabled ? "enabled" : "disabled"},
          {"statusUpdateTime", never},
          {"connectionState", presence.connected ? "Connected" : "Disconnected"},
          {"lastActivityTime", presence.last_activity},
          {"cloudToDeviceMessageCount", 0},
          {"authenticationType", "sas"},
          {"x509Thumbprint", {{"primaryThumbprint", nullptr}, {"secondaryThumbprint", nullptr}}},
          {"version", version_of(desired) + version_of(reported)},
          {"tags", json::object()},
          {"properties", {{"desired", with_metadata(desired)}, {"reported", with_metadata(reported)}}}};
}

// ---- The routes ----

class Routes {
 public:
  Routes(const Options& options, Hub& hub, std::vector<api::PolicyKeys> policies)
      : options_(options), hub_(hub), policies_(std::move(policies)) {}

  void install(httplib::Server& server) {
    // A feature the local hub lacks is named as such, to a client the hub admits.
    server.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
      const auto feature = api::missing_feature_of(request.path);
      if (!feature) return httplib::Server::HandlerResponse::Unhandled;
      Call call{request, response, tracking_id(request), ""};
      if (admit(call)) {
        const api::ErrorAnswer answer = api::missing_feature_answer(*feature, call.tracking_id, now_s());
        response.status = answer.status;
        response.set_content(answer.body, std::string(api::json_content_type));
      }
      return httplib::Server::HandlerResponse::Handled;
    });
    const auto route = [this](auto handler) {
      return [this, handler](const httplib::Request& request, httplib::Response& response) {
        Call call{request, response, tracking_id(request), ""};
        try {
          if (admit(call)) (this->*handler)(call);
        } catch (const std::exception& error) {
          answer_json(call, 500, {{"Message", std::string("ErrorCode:ServerError;") + error.what()}});
        }
      };
    };
    server.Get(R"(/twins/([^/]+))", route(&Routes::get_twin));
    server.Patch(R"(/twins/([^/]+))", route(&Routes::patch_twin));
    server.Post(R"(/twins/([^/]+)/methods/?)", route(&Routes::invoke_method));
    server.Get("/statistics/devices", route(&Routes::device_statistics));
    server.Get("/statistics/service", route(&Routes::service_statistics));
    server.Post("/devices/query", route(&Routes::query));
    server.Get(R"(/devices/?)", route(&Routes::list_devices));
    server.Get(R"(/devices/([^/]+))", route(&Routes::get_device));
    server.Delete(R"(/devices/([^/]+))", route(&Routes::delete_device));
    server.set_error_handler([this](const httplib::Request& request, httplib::Response& response) {
      if (!response.body.empty()) return;
      Call call{request, response, tracking_id(request), ""};
      const int status = response.status;
      if (status == 404 || status == 405)
        answer_error(call, api::ServiceError::argument_invalid, "the local hub has no route " + request.method + " " +
                                                                    request.path);
      else if (status == 413)
        answer_error(call, api::ServiceError::too_large, "the body is over " + std::to_string(max_body) + " bytes");
      else
        answer_error(call, api::ServiceError::argument_invalid, "the request is malformed");
      if (status != 404 && status != 405) response.status = status;
    });
  }

 private:
  static std::string tracking_id(const httplib::Request& request) {
    std::string id = request.get_header_value("Request-Id");
    if (id.empty() || id.size() > 64 || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos)
      id = "hubsim-" + std::to_string(now_s());
    return id;
  }

  // Every request: a token the hub takes, from where its policy may be used, and the api-version.
  // The right a route needs is its own check (may).
  bool admit(Call& call) {
    const httplib::Request& request = call.request;
    const std::string authorization = request.get_header_value("Authorization");
    api::TokenCheck check;
    check.reason = "no Authorization header";
    if (!authorization.empty()) {
      for (const std::string& host : options_.hosts) {
        for (const std::string& name : {host, host + ":" + std::to_string(options_.port)}) {
          check = api::check_service_token(authorization, name, policies_, now_s());
          if (check.refusal != api::TokenRefusal::other_hub) break;
        }
        if (check.refusal != api::TokenRefusal::other_hub) break;
      }
    }
    if (authorization.empty() || check.refusal != api::TokenRefusal::none) {
      answer_error(call, api::ServiceError::unauthorized, check.reason);
      return false;
    }
    if (!api::policy_accepted_from(check.policy, hubsim::is_loopback_address(request.remote_addr))) {
      answer_error(call, api::ServiceError::unauthorized,
                   "the policy '" + check.policy + "' is taken from this machine only");
      return false;
    }
    const std::string version = request.get_param_value("api-version");
    if (version != api_version) {
      answer_error(call, api::ServiceError::argument_invalid,
                   version.empty() ? "api-version is missing (the local hub serves " + std::string(api_version) + ")"
                                   : "api-version '" + version.substr(0, 40) + "' is not one the local hub serves (" +
                                         std::string(api_version) + ")");
      return false;
    }
    call.policy = check.policy;
    return true;
  }

  // Whether the request's policy has the route's right; refused with 401 when not.
  static bool may(Call& call, api::Operation operation) {
    if (api::policy_may(call.policy, operation)) return true;
    answer_error(call, api::ServiceError::unauthorized, "the policy '" + call.policy + "' has not the right for this");
    return false;
  }

  // The registered device of the path, with its presence; answered 404 (or 503) when there is none.
  bool registered(Call& call, const std::string& id, hubsim::Device& device, Presence& presence) {
    const auto devices = hub_.devices();
    const auto found = devices.find(id);
    if (found == devices.end()) {
      answer_error(call, api::ServiceError::device_not_found, "device '" + id + "' is not registered");
      return false;
    }
    device = found->second;
    const auto all = presences(hub_);
    if (!all) {
      answer_json(call, 503, {{"Message", "ErrorCode:ServerError;the hub does not answer"}});
      return false;
    }
    if (const auto seen = all->find(id); seen != all->end()) presence = seen->second;
    return true;
  }

  // The hub's twin of a registered device, as the cloud hub gives it.
  std::optional<json> twin_of(Call& call, const std::string& id) {
    hubsim::Device device;
    Presence presence;
    if (!registered(call, id, device, presence)) return std::nullopt;
    const hubsim::view::Reply reply = hub_.ask(hubsim::twin_request(id));
    if (reply.status != 200 || !reply.body.contains("twin")) {
      answer_hub_error(call, reply);
      return std::nullopt;
    }
    return twin_document(id, device, presence, reply.body["twin"]);
  }

  void answer_twin(Call& call, const json& twin) {
    call.response.set_header("ETag", api::quoted_etag(twin["etag"].get<std::string>()));
    answer_json(call, 200, twin);
  }

  void get_twin(Call& call) {
    if (!may(call, api::Operation::read_twins)) return;
    if (const auto twin = twin_of(call, call.request.matches[1].str())) answer_twin(call, *twin);
  }

  // Desired properties merged (service_bodies.h); answered with the whole twin and its new tag.
  void patch_twin(Call& call) {
    if (!may(call, api::Operation::write_twins)) return;
    const std::string id = call.request.matches[1].str();
    const api::TwinPatch read = api::read_twin_patch(call.request.body);
    if (read.refusal) return answer_refusal(call, *read.refusal);
    const json& desired = read.desired;
    const api::IfMatch if_match = api::parse_if_match(
        call.request.has_header("If-Match") ? std::optional<std::string_view>(call.request.get_header_value("If-Match"))
                                            : std::nullopt);
    if (if_match.kind == api::IfMatch::Kind::malformed)
      return answer_error(call, api::ServiceError::argument_invalid, "If-Match is malformed");
    const std::optional<json> current = twin_of(call, id);
    if (!current) return;
    if (!api::if_match_allows(if_match, (*current)["etag"].get<std::string>()))
      return answer_error(call, api::ServiceError::precondition_failed, "the twin has changed since that ETag");
    if (!desired.empty()) {
      const hubsim::ServiceRequest patch = hubsim::desired_request(id, dumped(desired));
      if (!patch.error.empty()) return answer_error(call, api::ServiceError::argument_invalid, patch.error);
      const hubsim::view::Reply reply = hub_.ask(patch);
      if (reply.status != 200) return answer_hub_error(call, reply);
    }
    if (const auto twin = twin_of(call, id)) answer_twin(call, *twin);
  }

  void invoke_method(Call& call) {
    if (!may(call, api::Operation::invoke_method)) return;
    const std::string id = call.request.matches[1].str();
    const api::MethodCall read = api::read_method_call(id, call.request.body);
    if (read.refusal) return answer_refusal(call, *read.refusal);
    const hubsim::ServiceRequest& method = read.request;
    const hubsim::view::Reply reply = hub_.ask(method);
    // The device's answer carries its payload; the hub's own refusals carry a message.
    if (reply.body.is_object() && reply.body.contains("payload"))
      return answer_json(call, 200, {{"status", reply.status}, {"payload", reply.body["payload"]}});
    if (reply.status == 404 && !reply.body.contains("registered"))
      return answer_error(call, api::ServiceError::device_not_found,
                          "device '" + id + "' is not online: " + hubsim::text_of(reply.body, "message", ""));
    answer_hub_error(call, reply);
  }

  void device_statistics(Call& call) {
    if (!may(call, api::Operation::read_devices)) return;
    int enabled = 0, disabled = 0;
    for (const auto& [id, device] : hub_.devices()) ++(device.enabled ? enabled : disabled);
    answer_json(call, 200, {{"totalDeviceCount", enabled + disabled},
                            {"enabledDeviceCount", enabled},
                            {"disabledDeviceCount", disabled}});
  }

  void service_statistics(Call& call) {
    if (!may(call, api::Operation::service_statistics)) return;
    const auto all = presences(hub_);
    if (!all) return answer_json(call, 503, {{"Message", "ErrorCode:ServerError;the hub does not answer"}});
    int connected = 0;
    for (const auto& [id, presence] : *all) connected += presence.connected ? 1 : 0;
    answer_json(call, 200, {{"connectedDeviceCount", connected}});
  }

  // Every registered device's twin, in the order of their ids, a page at a time: the continuation is
  // where the next page starts.
  void query(Call& call) {
    if (!may(call, api::Operation::query_devices)) return;
    std::string page_header, continuation_header;
    const api::QueryCall read = api::read_query_call(
        call.request.body, header_of(call.request, "x-ms-max-item-count", page_header),
        header_of(call.request, "x-ms-continuation", continuation_header));
    if (read.refusal) return answer_refusal(call, *read.refusal);
    const auto devices = hub_.devices();
    const auto all = presences(hub_);
    if (!all) return answer_json(call, 503, {{"Message", "ErrorCode:ServerError;the hub does not answer"}});
    std::vector<json> twins;
    for (const auto& [id, device] : devices) {
      const hubsim::view::Reply reply = hub_.ask(hubsim::twin_request(id));
      // A device removed between the two reads is left out.
      if (reply.status == 404) continue;
      if (reply.status != 200 || !reply.body.contains("twin")) return answer_hub_error(call, reply);
      const auto seen = all->find(id);
      twins.push_back(twin_document(id, device, seen != all->end() ? seen->second : Presence{}, reply.body["twin"]));
    }
    const std::vector<json> items = api::run_query(*read.query, twins);
    json answer = json::array();
    const std::size_t first = static_cast<std::size_t>(read.start);
    const std::size_t end = std::min(items.size(), first + static_cast<std::size_t>(read.page_items));
    for (std::size_t at = first; at < end; ++at) answer.push_back(items[at]);
    call.response.set_header("x-ms-item-type", "twin");
    if (end < items.size()) call.response.set_header("x-ms-continuation", std::to_string(end));
    answer_json(call, 200, answer);
  }

  void get_device(Call& call) {
    if (!may(call, api::Operation::read_devices)) return;
    const std::string id = call.request.matches[1].str();
    hubsim::Device device;
    Presence presence;
    if (!registered(call, id, device, presence)) return;
    const json document = device_document(id, device, presence, api::policy_may(call.policy, api::Operation::write_devices));
    call.response.set_header("ETag", api::quoted_etag(document["etag"].get<std::string>()));
    answer_json(call, 200, document);
  }

  // The one removal there is: the owner's `remove`, as remove-device.sh asks it of a running hub
  // (its registry entry, connection, twin and waiting messages, each durably, with its log line).
  void delete_device(Call& call) {
    if (!may(call, api::Operation::write_devices)) return;
    const std::string id = call.request.matches[1].str();
    const api::IfMatch if_match = api::parse_if_match(
        call.request.has_header("If-Match") ? std::optional<std::string_view>(call.request.get_header_value("If-Match"))
                                            : std::nullopt);
    if (if_match.kind == api::IfMatch::Kind::malformed)
      return answer_error(call, api::ServiceError::argument_invalid, "If-Match is malformed");
    const auto devices = hub_.devices();
    const auto found = devices.find(id);
    if (found == devices.end())
      return answer_error(call, api::ServiceError::device_not_found, "device '" + id + "' is not registered");
    const std::string etag = device_document(id, found->second, Presence{}, false)["etag"];
    if (!api::if_match_allows(if_match, etag))
      return answer_error(call, api::ServiceError::precondition_failed, "the device has changed since that ETag");
    const hubsim::view::Reply reply = hub_.ask(hubsim::remove_request(id));
    if (reply.status != 200) return answer_hub_error(call, reply);
    call.response.status = 204;
  }

  void list_devices(Call& call) {
    if (!may(call, api::Operation::read_devices)) return;
    int top = max_list_top;
    if (call.request.has_param("top")) {
      const std::string text = call.request.get_param_value("top");
      if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(text) < 1 || std::stoi(text) > max_list_top)
        return answer_error(call, api::ServiceError::argument_invalid,
                            "top must be 1 to " + std::to_string(max_list_top));
      top = std::stoi(text);
    }
    const auto all = presences(hub_);
    if (!all) return answer_json(call, 503, {{"Message", "ErrorCode:ServerError;the hub does not answer"}});
    const bool with_keys = api::policy_may(call.policy, api::Operation::write_devices);
    json answer = json::array();
    for (const auto& [id, device] : hub_.devices()) {
      if (static_cast<int>(answer.size()) == top) break;
      const auto seen = all->find(id);
      answer.push_back(device_document(id, device, seen != all->end() ? seen->second : Presence{}, with_keys));
    }
    answer_json(call, 200, answer);
  }

  const Options& options_;
  Hub& hub_;
  std::vector<api::PolicyKeys> policies_;
};

std::unique_ptr<httplib::SSLServer> make_server(const Options& options) {
  auto server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
  if (!server->is_valid()) return nullptr;
  // TLS 1.2 at the least, as the broker's listeners.
  SSL_CTX_set_min_proto_version(server->ssl_context(), TLS1_2_VERSION);
  server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Slow and idle clients are let go, as the view lets them go.
  server->set_keep_alive_timeout(2);
  server->set_read_timeout(10, 0);
  server->set_write_timeout(10, 0);
  server->set_payload_max_length(max_body);
  server->set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  });
  return server;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "hubsim-service-api: %s\n", message.c_str());
  return 1;
}

}  // namespace

// The policy's connection string on standard output, where the script that asked for it reads it.
int print_connection_string(const std::string& state, const std::string& policy, const std::string& host) {
  const api::PoliciesRead policies = api::load_or_make_policies(state);
  if (!policies.error.empty()) return fail(policies.error);
  for (const api::PolicyKeys& keys : policies.policies) {
    if (keys.name != policy) continue;
    std::printf("HostName=%s;SharedAccessKeyName=%s;SharedAccessKey=%s\n", host.c_str(), policy.c_str(),
                keys.primary_key.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::string names;
  for (const std::string_view name : api::policy_names) names += (names.empty() ? "" : ", ") + std::string(name);
  return fail("no policy '" + policy + "' (the hub's are " + names + ")");
}

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--connection-string")
    return print_connection_string(argv[2], argv[3], argv[4]);
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: hubsim-service-api --state DIR --owner USER --hub-port N --port N --cert FILE --key FILE "
                 "[--host NAME]... --listen ADDRESS...\n");
    return 2;
  }
  sigset_t ending;
  sigemptyset(&ending);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, number);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const api::PoliciesRead policies = api::load_or_make_policies(options.state);
  if (!policies.error.empty()) return fail(policies.error);

  mosquitto_lib_init();
  int status = 0;
  {
    std::unique_ptr<Hub> hub;
    try {
      hub = std::make_unique<Hub>(options);
    } catch (const std::exception& error) {
      mosquitto_lib_cleanup();
      return fail(error.what());
    }
    Routes routes(options, *hub, policies.policies);
    // cpp-httplib makes every IPv6 socket dual-stack, whatever its options ask: one on :: also takes
    // every IPv4 address, and an IPv4 listener beside it would find its port in use. With :: the
    // IPv4 listeners are left to it (the teacher's keys are still taken from the loopback only).
    std::vector<std::string> addresses = options.listen;
    if (std::find(addresses.begin(), addresses.end(), "::") != addresses.end())
      std::erase_if(addresses, [](const std::string& address) { return address.find(':') == std::string::npos; });
    std::vector<std::unique_ptr<httplib::SSLServer>> servers;
    for (const std::string& address : addresses) {
      auto server = make_server(options);
      if (!server) return fail("cannot serve HTTPS with " + options.cert + " and " + options.key);
      routes.install(*server);
      if (!server->bind_to_port(address, options.port))
        return fail("cannot listen on port " + std::to_string(options.port) + " of " + address);
      servers.push_back(std::move(server));
    }
    std::vector<std::thread> serving;
    for (auto& server : servers) serving.emplace_back([&server] { server->listen_after_bind(); });
    for (auto& server : servers) {
      while (!server->is_running()) std::this_thread::sleep_for(1ms);
    }
    const std::string pid_file = options.state + "/service-api.pid";
    std::FILE* pid = std::fopen(pid_file.c_str(), "w");
    if (pid == nullptr || std::fprintf(pid, "%d\n", static_cast<int>(getpid())) < 0 || std::fclose(pid) != 0) {
      status = fail("cannot write " + pid_file);
    } else {
      std::puts("listening");
      std::fflush(stdout);
      int number = 0;
      sigwait(&ending, &number);
    }
    hub->stop();
    for (auto& server : servers) server->stop();
    for (auto& thread : serving) thread.join();
    unlink(pid_file.c_str());
  }
  mosquitto_lib_cleanup();
  return status;
}

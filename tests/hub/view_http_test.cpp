// The hub's view (hubsim/view.sh) over HTTP, without a browser: the token every request needs,
// the headers of every answer, the class and its events as a device connects and sends, the
// forms' requests through the hub's owner, a hub lost and found again, HTTPS beyond the loopback,
// the script's usage and failures, and stop.sh ending it. The view runs on the program's shared
// hub; a device of the tests' own (test_device.h) plays the student's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "local_hub.h"
#include "process.h"
#include "room_network.h"
#include "table.h"
#include "test_device.h"
#include "text_helpers.h"

namespace {

using hubtest::Command;
using hubtest::Device;
using hubtest::Process;
using hubtest::read_file;
using nlohmann::json;
using namespace std::chrono_literals;

// One hub serves all the tests here, and what one test registers can still be there for the next.
// So the tests use device ids of their own, and a view may find devices in its class that earlier
// tests left.
hubtest::SharedHub<> hub;

constexpr auto limit = 20s;

// The false turns exceptions off: text that is not JSON gives a discarded value, for which
// is_object() is false, so a test can fail with the answer's body in its message.
json parse(const std::string& text) { return json::parse(text, nullptr, false); }

// A view started with view.sh on a hub's state folder, ended with SIGTERM at the end.
class View {
 public:
  explicit View(const hubtest::LocalHub& on, std::vector<std::string> options = {},
                std::map<std::string, std::string> env = {})
      : state_(on.state()) {
    hubtest::use_built_plugin();
    Command command{.argv = {hubtest::hubsim_script("view.sh"), "--port", "0"}, .env = std::move(env)};
    command.argv.insert(command.argv.end(), options.begin(), options.end());
    command.argv.push_back(state_);
    process_ = std::make_unique<Process>(command);
    if (!process_->wait_for("View: ", limit)) {
      ADD_FAILURE() << "the view did not start: " << process_->out() << process_->err();
      return;
    }
    // The addresses with their token, from the private file (never from a command line).
    urls_ = hubtest::lines_of(read_file(state_ + "/view.url"));
    if (urls_.empty()) return;
    const std::string& first = urls_.front();
    base_ = first.substr(0, first.find("/?token="));
    token_ = first.substr(first.find("/?token=") + 8);
  }
  ~View() { stop(); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  bool started() const { return !token_.empty(); }
  const std::string& token() const { return token_; }
  const std::string& base() const { return base_; }
  const std::vector<std::string>& urls() const { return urls_; }
  Process& process() { return *process_; }

  // Each call makes a new client, so requests share no connection. In a chain like
  // client()->Get(...) it lives until the statement ends, after the result has been returned by
  // value.
  std::unique_ptr<httplib::Client> client(const std::string& base = "") const {
    auto made = std::make_unique<httplib::Client>(base.empty() ? base_ : base);
    made->set_connection_timeout(10);
    made->set_read_timeout(60);
    if ((base.empty() ? base_ : base).starts_with("https://")) {
      // Naming the hub's CA file with verification on means that an HTTPS request which gets an
      // answer also shows that the listener's certificate was issued by that CA.
      made->set_ca_cert_path(state_ + "/ca.crt");
      made->enable_server_certificate_verification(true);
    }
    return made;
  }
  httplib::Headers with_token() const { return {{"X-Hubsim-Token", token_}}; }

  httplib::Result get(const std::string& path) const { return client()->Get(path, with_token()); }
  httplib::Result post(const std::string& path, const json& body) const {
    return client()->Post(path, with_token(), body.dump(), "application/json");
  }
  // A failed request or a status other than 200 gives null. device_in answers nullptr for it, so a
  // poll that looks for a device goes on after one missed answer.
  json class_now() const {
    const httplib::Result result = get("/api/class");
    return result && result->status == 200 ? parse(result->body) : json();
  }
  // The class once `done` holds for it (its last state otherwise).
  json class_once(const std::function<bool(const json&)>& done) const {
    json last;
    // The assignment inside the condition keeps the very snapshot that done judged, not a later
    // one. After a timeout the caller still gets the last snapshot, which need not satisfy done,
    // so tests check their condition again on the result.
    hubtest::wait_until([&] { return done(last = class_now()); }, limit, {}, 100ms);
    return last;
  }

  // Ended by SIGTERM, it exits 0 (a sanitizer's report at its end would make it fail).
  void stop() {
    // A view already ended, by stop.sh or by an earlier stop(), is left alone here, so the
    // destructor can call this in any case.
    if (process_ && process_->running()) {
      process_->signal(SIGTERM);
      EXPECT_TRUE(process_->wait(limit)) << "the view did not end on SIGTERM";
      // Having exited is asked for as well as status 0: the view has to catch the signal and
      // finish by itself, and dying of it would not count.
      EXPECT_TRUE(process_->exited() && process_->exit_status() == 0)
          << "exit " << process_->exit_status() << ", signal " << process_->end_signal() << ": " << process_->err();
    }
  }

 private:
  std::string state_;
  std::unique_ptr<Process> process_;
  std::vector<std::string> urls_;
  std::string base_, token_;
};

// The pointer leads into the snapshot and is valid only as long as that object lives, so tests
// keep the snapshot in a variable. A null snapshot, as class_now gives on failure, has no devices.
const json* device_in(const json& snapshot, const std::string& id) {
  if (!snapshot.is_object() || !snapshot["devices"].is_array()) return nullptr;
  for (const json& device : snapshot["devices"])
    if (device.value("deviceId", "") == id) return &device;
  return nullptr;
}

// The events of one stream, read on a thread of its own until the end (with another token, or
// from another of the view's addresses, where given).
class EventStream {
 public:
  explicit EventStream(const View& view, const std::string& token = "", const std::string& base = "")
      : client_(view.client(base)) {
    client_->set_read_timeout(60);
    reader_ = std::thread([this, path = "/events?token=" + (token.empty() ? view.token() : token)] {
      const httplib::Result result = client_->Get(path, [this](const char* data, std::size_t size) {
        std::lock_guard lock(mutex_);
        text_.append(data, size);
        return !stopping_;
      });
      status_ = result ? result->status : 0;
      ended_ = true;
    });
  }
  ~EventStream() {
    stopping_ = true;
    client_->stop();
    reader_.join();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  // The data of every event of this name so far.
  std::vector<json> events(const std::string& name) {
    std::vector<json> found;
    const std::string text = this->text();
    const std::string head = "event: " + name + "\ndata: ";
    for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
      at += head.size();
      const std::size_t end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      found.push_back(parse(text.substr(at, end - at)));
    }
    return found;
  }
  bool ended() const { return ended_; }
  // The answer's status once ended (0: no answer).
  int status() const { return status_; }

 private:
  std::unique_ptr<httplib::Client> client_;
  std::mutex mutex_;
  std::string text_;
  std::atomic<bool> stopping_{false}, ended_{false};
  std::atomic<int> status_{0};
  std::thread reader_;
};

// ---- The token ----

enum class Given { none, right, wrong };

struct RefusalCase : harness::Row {
  std::string method, path;
  Given header, query;
};

const std::vector<RefusalCase> refusal_cases = {
    {{"page_wrong_header"}, "GET", "/", Given::wrong, Given::none},
    {{"page_wrong_query"}, "GET", "/", Given::none, Given::wrong},
    {{"script_wrong_query"}, "GET", "/view.js", Given::none, Given::wrong},
    {{"page_posted_without"}, "POST", "/", Given::none, Given::none},
    {{"style_wrong_header"}, "GET", "/view.css", Given::wrong, Given::none},
    {{"class_without"}, "GET", "/api/class", Given::none, Given::none},
    {{"class_wrong_header"}, "GET", "/api/class", Given::wrong, Given::none},
    {{"class_file_without"}, "GET", "/api/class.csv", Given::none, Given::none},
    {{"class_file_wrong_header"}, "GET", "/api/class.csv", Given::wrong, Given::none},
    {{"connect_without"}, "GET", "/api/connect", Given::none, Given::none},
    {{"device_wrong_query"}, "GET", "/api/device?id=view-token", Given::none, Given::wrong},
    {{"twin_without"}, "GET", "/api/twin?id=view-token", Given::none, Given::none},
    {{"events_without"}, "GET", "/events", Given::none, Given::none},
    {{"unknown_path_without"}, "GET", "/secret", Given::none, Given::none},
    {{"change_with_query_only"}, "POST", "/api/enabled", Given::none, Given::right},
    {{"change_wrong_header"}, "POST", "/api/c2d", Given::wrong, Given::right},
    {{"change_without"}, "POST", "/api/method", Given::none, Given::none},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, IsA401WithNoData) {
  const RefusalCase& row = GetParam();
  View view(*hub);
  ASSERT_TRUE(view.started());
  const std::string wrong = std::string(view.token().size(), '0');
  std::string path = row.path;
  if (row.query != Given::none)
    path += std::string(path.find('?') == std::string::npos ? "?" : "&") +
            "token=" + (row.query == Given::right ? view.token() : wrong);
  httplib::Headers headers;
  if (row.header != Given::none) headers.emplace("X-Hubsim-Token", row.header == Given::right ? view.token() : wrong);
  const json disable = {{"deviceId", "view-token"}, {"enabled", false}};
  const httplib::Result result = row.method == "GET"
                                     ? view.client()->Get(path, headers)
                                     : view.client()->Post(path, headers, disable.dump(), "application/json");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 401);
  // Words on where the current address is, and nothing of the hub.
  EXPECT_EQ(result->body,
            "This address's token is not the view's token now: the view has been restarted, or its token "
            "replaced. Open the address that view.sh printed; STATE_DIR/view.url (in the hub's state folder) "
            "holds the current one.\n");
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(result->has_header("Content-Security-Policy"));
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(refusal_cases), harness::RowName());

TEST(ViewChanges, WithTheTokenOnlyInTheQueryChangeNothing) {
  hubtest::key_of_device(*hub, "view-query-only");
  View view(*hub);
  ASSERT_TRUE(view.started());
  const httplib::Result refused =
      view.client()->Post("/api/enabled?token=" + view.token(),
                          json{{"deviceId", "view-query-only"}, {"enabled", false}}.dump(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  // A 401 alone would not show that nothing happened, so the flag is read back through the class,
  // once the view has heard of the device from the hub.
  const json snapshot = view.class_once([](const json& now) { return device_in(now, "view-query-only") != nullptr; });
  ASSERT_TRUE(device_in(snapshot, "view-query-only")) << snapshot.dump();
  EXPECT_EQ((*device_in(snapshot, "view-query-only"))["enabled"], true);
}

// ---- The page ----

TEST(ViewPage, ComesWithItsPolicyAndNeedsNothingFromOutside) {
  View view(*hub);
  ASSERT_TRUE(view.started());
  EXPECT_TRUE(view.urls().front().starts_with("http://127.0.0.1:")) << view.urls().front();
  const httplib::Result page = view.client()->Get("/?token=" + view.token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("src=\"view.js\""), std::string::npos);
  for (const char* id : {"id=\"class\"", "id=\"device\"", "id=\"telemetry\"", "id=\"twin\"", "id=\"device-enabled\"",
                         "id=\"hub-state\"", "id=\"method-send\"", "id=\"c2d-properties\""})
    EXPECT_NE(page->body.find(id), std::string::npos) << id;
  EXPECT_EQ(page->body.find("http://"), std::string::npos);
  EXPECT_EQ(page->body.find("https://"), std::string::npos);

  for (const auto& [path, type, part] : {std::tuple{"/view.js", "text/javascript", "EventSource"},
                                         std::tuple{"/view.css", "text/css", "#class"}}) {
    const httplib::Result asset = view.get(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->status, 200) << path;
    EXPECT_TRUE(asset->get_header_value("Content-Type").starts_with(type)) << path;
    EXPECT_TRUE(asset->has_header("Content-Security-Policy")) << path;
    EXPECT_NE(asset->body.find(part), std::string::npos) << path;
  }
  // Data from devices reaches the page as text only.
  const httplib::Result script = view.get("/view.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);
  EXPECT_EQ(script->body.find("insertAdjacentHTML"), std::string::npos);
}

// Without a token at all the page, its script and its style sheet are served, so that a reload
// works once the page has taken the token out of the address bar: they are the same in every view
// and hold no token and nothing of the hub (what does is behind the token, see Refusal).
TEST(ViewPage, WithoutATokenIsTheSameInEveryViewAndHoldsNothingOfTheHub) {
  hubtest::key_of_device(*hub, "view-public");
  View view(*hub);
  ASSERT_TRUE(view.started());
  view.class_once([](const json& now) { return device_in(now, "view-public") != nullptr; });
  for (const char* path : {"/", "/view.js", "/view.css"}) {
    const httplib::Result bare = view.client()->Get(path);
    const httplib::Result with_token = view.get(path);
    ASSERT_TRUE(bare && with_token) << path;
    EXPECT_EQ(bare->status, 200) << path;
    EXPECT_EQ(bare->body, with_token->body) << path;
    EXPECT_EQ(bare->get_header_value("Content-Security-Policy"), with_token->get_header_value("Content-Security-Policy"))
        << path;
    EXPECT_EQ(bare->body.find(view.token()), std::string::npos) << path;
    EXPECT_EQ(bare->body.find("view-public"), std::string::npos) << path;
  }
}

// view.sh --new-token: a token that leaked (the projector, a screen share) is replaced while the view
// runs; every request and event stream of the old one ends at once, freeing the streams it held.
std::string new_token(const hubtest::LocalHub& on, std::vector<std::string>& printed) {
  const hubtest::Finished run =
      hubtest::run(Command{.argv = {hubtest::hubsim_script("view.sh"), "--new-token", on.state()}}, limit);
  EXPECT_TRUE(run.exited && run.exit_status == 0) << run.out << run.err;
  printed = hubtest::lines_of(run.out);
  const std::vector<std::string> written = hubtest::lines_of(read_file(on.path("view.url")));
  EXPECT_EQ(printed.size(), written.size()) << run.out;
  for (std::size_t i = 0; i < printed.size() && i < written.size(); ++i) EXPECT_EQ(printed[i], "View: " + written[i]);
  if (written.empty()) return "";
  return written.front().substr(written.front().find("/?token=") + 8);
}

constexpr std::size_t stream_places = 16;  // the view's event streams at once

TEST(ViewToken, ANewTokenEndsEveryRequestAndStreamOfTheOldAtOnce) {
  const std::string id = "view-new-token";
  Device device(*hub, id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();  // and answers no method call
  View view(*hub);
  ASSERT_TRUE(view.started());
  const std::string old_token = view.token();

  std::vector<std::unique_ptr<EventStream>> old_streams;
  for (std::size_t i = 0; i < stream_places; ++i) old_streams.push_back(std::make_unique<EventStream>(view));
  for (const auto& stream : old_streams)
    ASSERT_TRUE(hubtest::wait_until([&] { return !stream->events("class").empty(); }, limit, {}, 50ms));
  const httplib::Result full = view.get("/events");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 503);

  // A method call that waits two minutes for its device.
  std::atomic<int> call_status{0};
  std::thread call([&] {
    const httplib::Result result =
        view.post("/api/method", {{"deviceId", id}, {"method", "wait"}, {"payload", "null"}, {"timeout", "120"}});
    call_status = result ? result->status : -1;
  });
  const std::optional<hubtest::Received> arrived = device.message_on("$iothub/methods/POST/wait/");
  EXPECT_TRUE(arrived);

  std::vector<std::string> printed;
  const std::string fresh = new_token(*hub, printed);
  ASSERT_EQ(fresh.size(), old_token.size());
  EXPECT_NE(fresh, old_token);
  for (const std::string& line : printed) EXPECT_TRUE(line.ends_with("/?token=" + fresh)) << line;

  // At once: long before the call's two minutes, and the streams would otherwise never end.
  EXPECT_TRUE(hubtest::wait_until([&] { return call_status != 0; }, limit, {}, 50ms));
  call.join();
  EXPECT_EQ(call_status, 401);
  for (const auto& stream : old_streams)
    EXPECT_TRUE(hubtest::wait_until([&] { return stream->ended(); }, limit, {}, 50ms));

  // The old token opens nothing more; the new one everything, every stream place included.
  httplib::Headers old_header{{"X-Hubsim-Token", old_token}}, new_header{{"X-Hubsim-Token", fresh}};
  for (const std::string& path : {std::string("/api/class"), "/?token=" + old_token, "/events?token=" + old_token}) {
    const httplib::Result refused = view.client()->Get(path, path.starts_with("/api") ? old_header : httplib::Headers{});
    ASSERT_TRUE(refused) << path;
    EXPECT_EQ(refused->status, 401) << path;
  }
  const httplib::Result page = view.client()->Get("/?token=" + fresh);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  std::vector<std::unique_ptr<EventStream>> new_streams;
  for (std::size_t i = 0; i < stream_places; ++i) new_streams.push_back(std::make_unique<EventStream>(view, fresh));
  for (const auto& stream : new_streams)
    EXPECT_TRUE(hubtest::wait_until([&] { return !stream->events("class").empty() || stream->ended(); }, limit, {},
                                    50ms));
  for (const auto& stream : new_streams) EXPECT_FALSE(stream->ended()) << stream->status() << " " << stream->text();
}

TEST(ViewToken, NewTokenWithoutARunningViewFails) {
  const hubtest::Finished run =
      hubtest::run(Command{.argv = {hubtest::hubsim_script("view.sh"), "--new-token", hub->state()}}, limit);
  EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("view.sh: no view of '"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

// From a student's machine on the room's network (room_network.h): a student who read the address
// off the projector takes every event stream, so that the teacher's page gets 503; a new token ends
// the student's streams at once and the teacher's page gets its stream.
TEST(ViewRoom, ANewTokenTakesBackTheStreamsALeakedTokenHeld) {
  std::string why;
  const std::unique_ptr<hubtest::Room> room = hubtest::Room::make(why);
  if (!room) GTEST_SKIP() << "no room's network: " << why;
  View view(*hub, {"--listen", hubtest::Room::hub_address});
  ASSERT_TRUE(view.started());
  std::string room_base;
  for (const std::string& url : view.urls())
    if (url.starts_with("https://" + std::string(hubtest::Room::hub_address) + ":"))
      room_base = url.substr(0, url.find("/?token="));
  ASSERT_FALSE(room_base.empty()) << read_file(hub->path("view.url"));
  const std::string leaked = view.token();

  std::vector<std::unique_ptr<EventStream>> students;
  room->on_students_network([&] {
    for (std::size_t i = 0; i < stream_places; ++i)
      students.push_back(std::make_unique<EventStream>(view, leaked, room_base));
  });
  for (const auto& stream : students)
    ASSERT_TRUE(hubtest::wait_until([&] { return !stream->events("class").empty(); }, limit, {}, 50ms))
        << stream->status() << " " << stream->text();
  const httplib::Result teachers = view.get("/events");
  ASSERT_TRUE(teachers);
  EXPECT_EQ(teachers->status, 503);

  std::vector<std::string> printed;
  const std::string fresh = new_token(*hub, printed);
  ASSERT_FALSE(fresh.empty());
  for (const auto& stream : students)
    EXPECT_TRUE(hubtest::wait_until([&] { return stream->ended(); }, limit, {}, 50ms));
  EventStream teacher(view, fresh);
  EXPECT_TRUE(hubtest::wait_until([&] { return !teacher.events("class").empty() || teacher.ended(); }, limit, {},
                                  50ms));
  EXPECT_FALSE(teacher.ended()) << teacher.status() << " " << teacher.text();

  // The student, again with the address read off the projector, is refused.
  std::unique_ptr<EventStream> again;
  room->on_students_network([&] { again = std::make_unique<EventStream>(view, leaked, room_base); });
  EXPECT_TRUE(hubtest::wait_until([&] { return again->ended(); }, limit, {}, 50ms));
  EXPECT_EQ(again->status(), 401);
}

// ---- The view's bounds: what a client without the token can make it read, hold and keep ----

// A client of the test's own: a TCP connection (with TLS over it where given a CA file) that sends
// bytes as they are, whatever HTTP would make of them, and reads what comes back.
class RawClient {
 public:
  RawClient(const std::string& address, int port, const std::string& ca_file = "") {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close_all();
      return;
    }
    if (ca_file.empty()) return;
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(context_, ca_file.c_str(), nullptr);
    tls_ = SSL_new(context_);
    SSL_set_fd(tls_, fd_);
    if (SSL_connect(tls_) != 1) close_all();
  }
  ~RawClient() { close_all(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends it all, or as much as the other end takes before it closes: the bytes sent.
  std::size_t send(std::string_view bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
      const std::size_t part = std::min<std::size_t>(bytes.size() - sent, 64 * 1024);
      const long n = tls_ != nullptr ? SSL_write(tls_, bytes.data() + sent, static_cast<int>(part))
                                     : ::send(fd_, bytes.data() + sent, part, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return sent;
  }
  // `size` bytes of `fill`, sent as they are made: no test holds a gigabyte to send it.
  std::size_t send_filled(char fill, std::size_t size) {
    const std::string block(1024 * 1024, fill);
    std::size_t sent = 0;
    while (sent < size) {
      const std::size_t part = std::min(block.size(), size - sent);
      const std::size_t n = send(std::string_view(block).substr(0, part));
      sent += n;
      if (n < part) break;
    }
    return sent;
  }
  // What comes back until the other end closes, or `limit` passes.
  std::string answer(std::chrono::milliseconds limit = limit_for_answers) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16 * 1024];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < deadline) {
      if (tls_ == nullptr || SSL_pending(tls_) == 0) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, 100) == 0) continue;
      }
      const long n = tls_ != nullptr ? SSL_read(tls_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Whether the other end has closed (or reset) the connection, without waiting.
  bool closed_by_peer() {
    pollfd ready{fd_, POLLIN, 0};
    if (fd_ < 0) return true;
    if (poll(&ready, 1, 0) == 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  static constexpr std::chrono::milliseconds limit_for_answers{10000};

 private:
  void close_all() {
    if (tls_ != nullptr) SSL_free(tls_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    tls_ = nullptr;
    context_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* tls_ = nullptr;
};

// The status of an answer's first line; 0 for none.
int status_of(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

int view_port(const View& view) { return std::stoi(view.base().substr(view.base().rfind(':') + 1)); }

constexpr std::size_t target_bound = 8 * 1024, head_bound = 32 * 1024, body_bound = 4 * 1024 * 1024;

// A request of exactly `size` bytes from its first to its blank line, with the token: its last
// header is padded to make up the size. Each request here asks for its connection to close after
// the answer, which then ends where the answer does.
std::string head_of_size(std::size_t size, const std::string& token) {
  const std::string start =
      "GET /nothing-here HTTP/1.1\r\nHost: view\r\nConnection: close\r\nX-Hubsim-Token: " + token + "\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

std::string with_target_of(std::size_t size, const std::string& token) {
  return "GET /" + std::string(size - 1, 'a') + " HTTP/1.1\r\nHost: view\r\nConnection: close\r\nX-Hubsim-Token: " +
         token + "\r\n\r\n";
}

std::string post_head(std::size_t length, const std::string& token, bool close = true) {
  return "POST /api/enabled HTTP/1.1\r\nHost: view\r\n" + std::string(close ? "Connection: close\r\n" : "") +
         (token.empty() ? "" : "X-Hubsim-Token: " + token + "\r\n") +
         "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct BoundCase : harness::Row {
  std::function<std::string(const std::string& token)> request;
  std::size_t body = 0;  // bytes of 'x' sent after the request, unless the answer came first
  int status;
};

class Bound : public ::testing::TestWithParam<BoundCase> {};

// Each bound at its value, one under and one over: within it the request is read and answered
// (404 for a path the view does not serve, 400 for a body that is not a form); past it, the answer
// says which bound, at once, before what is past it is sent.
TEST_P(Bound, IsKeptToTheByte) {
  const BoundCase& row = GetParam();
  View view(*hub);
  ASSERT_TRUE(view.started());
  RawClient client("127.0.0.1", view_port(view));
  ASSERT_TRUE(client.connected());
  client.send(row.request(view.token()));
  if (row.status == 413 || row.status == 414 || row.status == 431) {
    // At once: the answer is there before anything more is sent.
    const std::string answer = client.answer(5s);
    EXPECT_EQ(status_of(answer), row.status) << answer.substr(0, 200);
    return;
  }
  if (row.body > 0) client.send_filled('x', row.body);
  const std::string answer = client.answer();
  EXPECT_EQ(status_of(answer), row.status) << answer.substr(0, 200);
}

INSTANTIATE_TEST_SUITE_P(
    View, Bound,
    ::testing::Values(
        BoundCase{{"target_one_under"}, [](const std::string& t) { return with_target_of(target_bound - 1, t); }, 0, 404},
        BoundCase{{"target_at_the_bound"}, [](const std::string& t) { return with_target_of(target_bound, t); }, 0, 404},
        BoundCase{{"target_one_over"}, [](const std::string& t) { return with_target_of(target_bound + 1, t); }, 0, 414},
        BoundCase{{"line_that_never_ends"}, [](const std::string&) { return "GET /" + std::string(1024 * 1024, 'a'); },
                  0, 414},
        BoundCase{{"head_one_under"}, [](const std::string& t) { return head_of_size(head_bound - 1, t); }, 0, 404},
        BoundCase{{"head_at_the_bound"}, [](const std::string& t) { return head_of_size(head_bound, t); }, 0, 404},
        BoundCase{{"head_one_over"}, [](const std::string& t) { return head_of_size(head_bound + 1, t); }, 0, 431},
        BoundCase{{"two_hundred_headers_of_8_kb"},
                  [](const std::string& t) {
                    std::string request = "GET / HTTP/1.1\r\nHost: view\r\nX-Hubsim-Token: " + t + "\r\n";
                    for (int i = 0; i < 200; ++i) request += "X-" + std::to_string(i) + ": " + std::string(8192, 'h') + "\r\n";
                    return request + "\r\n";
                  },
                  0, 431},
        BoundCase{{"body_one_under"}, [](const std::string& t) { return post_head(body_bound - 1, t); }, body_bound - 1,
                  400},
        BoundCase{{"body_at_the_bound"}, [](const std::string& t) { return post_head(body_bound, t); }, body_bound, 400},
        BoundCase{{"body_one_over"}, [](const std::string& t) { return post_head(body_bound + 1, t); }, 0, 413},
        BoundCase{{"chunked_body_past_the_bound"},
                  [](const std::string& t) {
                    std::string request = "POST /api/enabled HTTP/1.1\r\nHost: view\r\nX-Hubsim-Token: " + t +
                                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
                    const std::string chunk = std::string(1024 * 1024, 'x');
                    for (int i = 0; i < 5; ++i) request += "100000\r\n" + chunk + "\r\n";
                    return request + "0\r\n\r\n";
                  },
                  0, 413},
        BoundCase{{"body_over_the_bound_without_the_token"}, [](const std::string&) { return post_head(body_bound + 1, ""); },
                  0, 401}),
    harness::RowName());

// A request refused for its token is answered before its body is read and its connection closed: a
// request hidden in the body is never answered.
TEST(ViewBounds, ARefusedRequestsBodyIsNeverReadAsTheNextRequest) {
  hubtest::key_of_device(*hub, "view-smuggled");
  View view(*hub);
  ASSERT_TRUE(view.started());
  view.class_once([](const json& now) { return device_in(now, "view-smuggled") != nullptr; });
  const std::string hidden =
      "GET /api/class HTTP/1.1\r\nHost: view\r\nX-Hubsim-Token: " + view.token() + "\r\n\r\n";
  RawClient client("127.0.0.1", view_port(view));
  ASSERT_TRUE(client.connected());
  // Kept alive, as a browser's connection is: the hidden request would be the next one on it.
  client.send(post_head(hidden.size(), "", false) + hidden);
  const std::string answer = client.answer();
  EXPECT_EQ(status_of(answer), 401) << answer;
  EXPECT_EQ(hubtest::count_of(answer, "HTTP/1.1 "), 1u) << answer;
  EXPECT_EQ(answer.find("view-smuggled"), std::string::npos) << answer;
}

// The view's peak memory (VmHWM) in KB.
long peak_memory_kb(pid_t pid) {
  for (const std::string& line : hubtest::lines_of(read_file("/proc/" + std::to_string(pid) + "/status")))
    if (line.starts_with("VmHWM:")) return std::atol(line.substr(6).c_str());
  return -1;
}

// The room on the view's HTTPS listener: the student's machine holds connections that send slowly
// or nothing, sends a 1000 MB request line and ten 100 MB bodies, none with the token.
struct ViewedRoom {
  std::unique_ptr<hubtest::Room> room;
  std::string why;
  std::unique_ptr<View> view;
  std::string room_base;  // https://10.77.0.1:PORT
  int port = 0;
};

void make_viewed_room(ViewedRoom& made, std::map<std::string, std::string> env = {}) {
  made.room = hubtest::Room::make(made.why);
  if (!made.room) return;
  made.view =
      std::make_unique<View>(*hub, std::vector<std::string>{"--listen", hubtest::Room::hub_address}, std::move(env));
  for (const std::string& url : made.view->urls())
    if (url.starts_with("https://" + std::string(hubtest::Room::hub_address) + ":"))
      made.room_base = url.substr(0, url.find("/?token="));
  made.port = made.room_base.empty() ? 0 : std::stoi(made.room_base.substr(made.room_base.rfind(':') + 1));
}

// The teacher's page asks for the class, on the loopback and on the room's listener: the answer
// must come within `within` (not a measure of speed: the view answered nothing at all, for as long
// as such connections were held, before it kept its bounds).
void teacher_is_answered(const View& view, const std::string& room_base, std::chrono::seconds within) {
  for (const std::string& base : {view.base(), room_base}) {
    std::unique_ptr<httplib::Client> client = view.client(base);
    client->set_connection_timeout(within);
    client->set_read_timeout(within);
    const httplib::Result answer = client->Get("/api/class", view.with_token());
    ASSERT_TRUE(answer) << base << ": " << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200) << base;
  }
}

TEST(ViewRoom, SlowAndIdleConnectionsFromAStudentLeaveTheTeacherServedAndEndOnTheirDeadline) {
  ViewedRoom r;
  make_viewed_room(r);
  if (!r.room) GTEST_SKIP() << "no room's network: " << r.why;
  ASSERT_TRUE(r.view->started());
  ASSERT_NE(r.port, 0);
  constexpr std::size_t attackers = 100, per_address = 16;
  std::vector<std::unique_ptr<RawClient>> held;
  r.room->on_students_network([&] {
    for (std::size_t i = 0; i < attackers; ++i)
      held.push_back(std::make_unique<RawClient>(hubtest::Room::hub_address, r.port));
  });
  for (const auto& client : held) ASSERT_TRUE(client->connected());
  // Past its share the address is refused at once; its share stays, until its deadline.
  std::size_t open = attackers;
  EXPECT_TRUE(hubtest::wait_until(
      [&] {
        open = 0;
        for (const auto& client : held) open += client->closed_by_peer() ? 0 : 1;
        return open == per_address;
      },
      limit, {}, 50ms))
      << open << " open";
  // Half of those held send a byte of a TLS handshake that never ends every half second; the others
  // nothing. The teacher is served all the while, on both listeners.
  const std::string record_start = {'\x16', '\x03', '\x01', '\x40', '\x00'};
  const auto started = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (std::chrono::steady_clock::now() - started < 6s) {
    for (std::size_t i = 0; i < held.size(); i += 2)
      if (!held[i]->closed_by_peer()) held[i]->send(sent < record_start.size() ? record_start.substr(sent, 1) : "\x01");
    ++sent;
    ASSERT_NO_FATAL_FAILURE(teacher_is_answered(*r.view, r.room_base, 3s));
    std::this_thread::sleep_for(500ms);  // the attacker's pace
  }
  // The deadline runs from the accept, whatever bytes come: every one ends.
  EXPECT_TRUE(hubtest::wait_until(
      [&] {
        open = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
          if (i % 2 == 0 && !held[i]->closed_by_peer()) held[i]->send("\x01");
          open += held[i]->closed_by_peer() ? 0 : 1;
        }
        return open == 0;
      },
      30s, {}, 500ms))
      << open << " still open";
  ASSERT_NO_FATAL_FAILURE(teacher_is_answered(*r.view, r.room_base, 3s));
}

TEST(ViewRoom, AHugeRequestLineAndHugeBodiesLeaveTheViewsMemoryBounded) {
  // Under AddressSanitizer the view's freed memory would wait in its quarantine rather than be used
  // again, and count as peak memory: the view here reuses it as it does without.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  ViewedRoom r;
  make_viewed_room(r, {{"ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=0"}});
  if (!r.room) GTEST_SKIP() << "no room's network: " << r.why;
  ASSERT_TRUE(r.view->started());
  ASSERT_NE(r.port, 0);
  const pid_t pid = r.view->process().pid();
  teacher_is_answered(*r.view, r.room_base, 10s);
  const long before = peak_memory_kb(pid);
  ASSERT_GT(before, 0);
  std::vector<std::thread> attacks;
  std::vector<int> statuses(11, 0);
  std::vector<std::size_t> sent(11, 0);
  r.room->on_students_network([&] {
    attacks.emplace_back([&] {
      RawClient client(hubtest::Room::hub_address, r.port, hub->ca_file());
      sent[0] = client.send("GET /") + client.send_filled('a', 1000ull * 1024 * 1024);
      statuses[0] = status_of(client.answer());
    });
    for (std::size_t i = 1; i <= 10; ++i)
      attacks.emplace_back([&, i] {
        RawClient client(hubtest::Room::hub_address, r.port, hub->ca_file());
        sent[i] = client.send(post_head(100 * 1024 * 1024, "")) + client.send_filled('x', 100 * 1024 * 1024);
        statuses[i] = status_of(client.answer());
      });
  });
  for (std::thread& attack : attacks) attack.join();
  EXPECT_EQ(statuses[0], 414) << sent[0] << " bytes sent";
  for (std::size_t i = 1; i <= 10; ++i) EXPECT_EQ(statuses[i], 401) << sent[i] << " bytes sent";
  const long after = peak_memory_kb(pid);
  // What the view read of them at most: its bounded buffers, a few times over. The sanitizers'
  // allocator keeps more of it, by an amount that differs from one compiler's runtime to the next:
  // there the bound is the room's whole allowance of 64 MB, still far below what an unbounded read
  // of these requests (over 1 GB) takes.
  const long allowed_kb = (sanitizer != nullptr ? 64 : 16) * 1024;
  EXPECT_LT(after - before, allowed_kb) << "VmHWM " << before << " kB before, " << after << " kB after";
  teacher_is_answered(*r.view, r.room_base, 10s);
}

// ---- The class and its events ----

TEST(ViewClass, ListsARegisteredDeviceAndShowsItConnect) {
  hubtest::key_of_device(*hub, "view-class-1");
  View view(*hub);
  ASSERT_TRUE(view.started());
  json snapshot = view.class_once([](const json& now) { return device_in(now, "view-class-1") != nullptr; });
  ASSERT_TRUE(device_in(snapshot, "view-class-1")) << snapshot.dump();
  EXPECT_EQ(snapshot["hub"]["connected"], true) << snapshot.dump();
  EXPECT_EQ((*device_in(snapshot, "view-class-1"))["connected"], false);
  // Sixty steps of ten seconds, the ten minutes of RateHistory; the array has its full length even
  // for a device that has sent nothing.
  EXPECT_EQ((*device_in(snapshot, "view-class-1"))["rate"].size(), 60u);

  Device device(*hub, "view-class-1");
  ASSERT_EQ(device.connack(), 0);
  snapshot = view.class_once([](const json& now) {
    const json* device = device_in(now, "view-class-1");
    return device && (*device)["connected"] == true;
  });
  ASSERT_TRUE(device_in(snapshot, "view-class-1"));
  EXPECT_EQ((*device_in(snapshot, "view-class-1"))["connected"], true) << snapshot.dump();
  EXPECT_TRUE((*device_in(snapshot, "view-class-1"))["connectedSince"].is_string());
}

TEST(ViewEvents, CarryTheClassAndEachMessageAsSent) {
  hubtest::key_of_device(*hub, "view-events-1");
  View view(*hub);
  ASSERT_TRUE(view.started());
  EventStream stream(view);
  // The view sees what devices send once it has logged in and subscribed, which its class says.
  ASSERT_TRUE(hubtest::wait_until(
      [&] {
        const std::vector<json> classes = stream.events("class");
        return !classes.empty() && classes.back()["hub"]["connected"] == true;
      },
      limit, {}, 50ms))
      << stream.text();
  EXPECT_TRUE(stream.events("class").front()["devices"].is_array());

  Device device(*hub, "view-events-1");
  ASSERT_EQ(device.connack(), 0);
  const std::string body = "<script>alert(1)</script> reading 7";
  // The last part of the topic is a URL-encoded property list: kind=%3Cb%3E is the application
  // property kind, a b in angle brackets, and %24.ct=text%2Fplain is $.ct, a system property,
  // which the view shows as contentType with the value text/plain.
  ASSERT_TRUE(device.publish("devices/view-events-1/messages/events/kind=%3Cb%3E&%24.ct=text%2Fplain", body));
  json message;
  ASSERT_TRUE(hubtest::wait_until(
      [&] {
        for (const json& event : stream.events("telemetry"))
          if (event.value("deviceId", "") == "view-events-1") message = event;
        return !message.is_null();
      },
      limit, {}, 50ms))
      << stream.text();
  EXPECT_EQ(message["body"], body);
  EXPECT_EQ(message["applicationProperties"], (json{{"kind", "<b>"}}));
  EXPECT_EQ(message["systemProperties"], (json{{"contentType", "text/plain"}}));
  EXPECT_TRUE(message["receivedTime"].is_string());

  // The class counts it, and the device's window holds it.
  const json snapshot = view.class_once([](const json& now) {
    const json* device = device_in(now, "view-events-1");
    // The count begins with this view, so exactly 1 is right whatever the hub has counted for the
    // device before.
    return device && (*device)["messagesSinceView"] == 1;
  });
  ASSERT_TRUE(device_in(snapshot, "view-events-1"));
  EXPECT_EQ((*device_in(snapshot, "view-events-1"))["messagesSinceView"], 1) << snapshot.dump();
  const httplib::Result recent = view.get("/api/device?id=view-events-1");
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->status, 200);
  const json window = parse(recent->body);
  ASSERT_EQ(window["messages"].size(), 1u) << recent->body;
  EXPECT_EQ(window["messages"][0]["body"], body);
  const httplib::Result unknown = view.get("/api/device?id=nobody-here");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// ---- The forms ----

struct FormCase : harness::Row {
  std::string route;
  json form;  // its deviceId is the test's device
  int status;
  std::string answer_part;  // in the answer's JSON text
  std::string device_topic;  // the device receives a message on a topic starting with this (empty: none)
  std::string device_part;   // in that message's payload
};

// Patch, payload and timeout are texts, as typed into a form, and the view has to parse them. Each
// row with 400 fails on one field: "[1, 2]" is JSON but not an object, and 301 is one above the
// highest timeout. The 504 row gives the device one second, in which it does not answer.
const std::vector<FormCase> form_cases = {
    {{"desired"}, "desired", {{"patch", R"({"interval": 5})"}}, 200, "\"version\"",
     "$iothub/twin/PATCH/properties/desired/", "\"interval\":5"},
    {{"method"}, "method", {{"method", "reboot"}, {"payload", R"({"delay": 1})"}, {"timeout", "10"}}, 200,
     R"("payload":{"done":true})", "$iothub/methods/POST/reboot/", "\"delay\":1"},
    {{"c2d"}, "c2d", {{"body", "<b>hello</b>"}, {"properties", json::array({json::array({"priority", "high"})})}}, 200, "\"messageId\"",
     "devices/view-forms-1/messages/devicebound/", "<b>hello</b>"},
    {{"patch_not_an_object"}, "desired", {{"patch", "[1, 2]"}}, 400, "not a JSON object", "", ""},
    {{"payload_not_json"}, "method", {{"method", "reboot"}, {"payload", "{nope"}}, 400, "not JSON", "", ""},
    {{"timeout_out_of_range"}, "method", {{"method", "reboot"}, {"timeout", "301"}}, 400, "1 to 300", "", ""},
    {{"property_without_a_name"}, "c2d", {{"body", "x"}, {"properties", json::array({json::array({"", "v"})})}}, 400, "NAME=VALUE", "", ""},
    {{"method_not_answered_in_time"}, "method", {{"method", "silent"}, {"timeout", "1"}}, 504, "did not answer", "",
     ""},
};

class Forms : public ::testing::TestWithParam<FormCase> {};

TEST_P(Forms, GoThroughTheOwnersRequests) {
  const FormCase& row = GetParam();
  View view(*hub);
  ASSERT_TRUE(view.started());
  Device device(*hub, "view-forms-1");
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  if (row.name != "method_not_answered_in_time") device.answer_methods(200, R"({"done": true})");
  json form = row.form;
  form["deviceId"] = "view-forms-1";
  const httplib::Result result = view.post("/api/" + row.route, form);
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, row.status) << result->body;
  EXPECT_NE(result->body.find(row.answer_part), std::string::npos) << result->body;
  const json answer = parse(result->body);
  ASSERT_TRUE(answer.is_object()) << result->body;
  EXPECT_EQ(answer["status"], row.status);
  if (row.status != 200) {
    EXPECT_TRUE(answer["message"].is_string()) << result->body;
  }
  if (!row.device_topic.empty()) {
    const std::optional<hubtest::Received> got = device.message_on(row.device_topic);
    ASSERT_TRUE(got) << row.device_topic;
    EXPECT_NE(got->payload.find(row.device_part), std::string::npos) << got->payload;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Forms, ::testing::ValuesIn(form_cases), harness::RowName());

TEST(ViewForms, TwinShowsWhatWasPatchedAndAnUnknownDeviceIs404) {
  hubtest::key_of_device(*hub, "view-twin-1");
  View view(*hub);
  ASSERT_TRUE(view.started());
  const httplib::Result patched = view.post("/api/desired", {{"deviceId", "view-twin-1"}, {"patch", R"({"mode": "eco"})"}});
  ASSERT_TRUE(patched);
  EXPECT_EQ(patched->status, 200) << patched->body;
  const httplib::Result twin = view.get("/api/twin?id=view-twin-1");
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->status, 200);
  const json shown = parse(twin->body);
  EXPECT_EQ(shown["twin"]["properties"]["desired"]["mode"], "eco") << twin->body;
  const httplib::Result unknown = view.post("/api/c2d", {{"deviceId", "view-never-registered"}, {"body", "x"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404) << unknown->body;
  EXPECT_NE(parse(unknown->body).value("message", "").find("not registered"), std::string::npos) << unknown->body;
}

TEST(ViewForms, DisablingCutsTheDeviceOffAndEnablingLetsItBackIn) {
  View view(*hub);
  ASSERT_TRUE(view.started());
  {
    // The inner block ends this device's life before the same id logs in again below, so the
    // refused login cannot be confused with two clients sharing one id.
    Device device(*hub, "view-switch-1");
    ASSERT_EQ(device.connack(), 0);
    const httplib::Result off = view.post("/api/enabled", {{"deviceId", "view-switch-1"}, {"enabled", false}});
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 200) << off->body;
    EXPECT_EQ(parse(off->body)["enabled"], false);
    EXPECT_TRUE(device.wait_until_disconnected(limit));
  }
  // Both fields are awaited, because the class may show the new flag while it still holds the
  // connection as open.
  const json snapshot = view.class_once([](const json& now) {
    const json* device = device_in(now, "view-switch-1");
    return device && (*device)["enabled"] == false && (*device)["connected"] == false;
  });
  ASSERT_TRUE(device_in(snapshot, "view-switch-1"));
  EXPECT_EQ((*device_in(snapshot, "view-switch-1"))["enabled"], false) << snapshot.dump();
  EXPECT_NE(Device(*hub, "view-switch-1").connack(), 0);
  const httplib::Result on = view.post("/api/enabled", {{"deviceId", "view-switch-1"}, {"enabled", true}});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200) << on->body;
  EXPECT_EQ(Device(*hub, "view-switch-1").connack(), 0);
}

// ---- The hub lost and found ----

TEST(ViewHub, ALostHubIsShownAndFoundAgainWithItsNewPasswords) {
  hubtest::key_of_device(*hub, "view-lost-1");
  View view(*hub);
  ASSERT_TRUE(view.started());
  hubtest::LocalHub& local = *hub;
  const json before = view.class_once([](const json& now) { return now["hub"]["connected"] == true; });
  ASSERT_EQ(before["hub"]["connected"], true) << before.dump();
  const std::string old_password = read_file(local.path("owner.password"));

  local.kill_broker();
  // Waits for the broker to be gone before the class is judged, so that one still ending is not
  // taken for a view that missed the loss.
  ASSERT_TRUE(hubtest::wait_until([&] { return !local.broker_running(); }, limit, {}, 20ms));
  const json lost = view.class_once([](const json& now) { return now["hub"]["connected"] == false; });
  EXPECT_EQ(lost["hub"]["connected"], false) << lost.dump();
  EXPECT_FALSE(lost["hub"]["reason"].get<std::string>().empty()) << lost.dump();
  const httplib::Result refused = view.post("/api/c2d", {{"deviceId", "view-lost-1"}, {"body", "x"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503) << refused->body;

  local.start();
  // A precondition, not a result: with an unchanged password the reconnection would not show that
  // the view picks up the new one.
  ASSERT_NE(read_file(local.path("owner.password")), old_password);
  // The connected flag alone could be true while the class still carries the old hub's data; the
  // changed start time shows that an answer of the new one has come in.
  const json found = view.class_once([&](const json& now) {
    return now["hub"]["connected"] == true && now["hubStarted"] != before["hubStarted"];
  });
  EXPECT_EQ(found["hub"]["connected"], true) << found.dump();
  EXPECT_NE(found["hubStarted"], before["hubStarted"]) << found.dump();
  EXPECT_TRUE(device_in(found, "view-lost-1")) << found.dump();
}

// ---- HTTPS beyond the loopback ----

// An address of this test's own network namespace (own_network.cpp), on one end of a virtual
// Ethernet pair that stays inside it: only root can make one, and only where the namespace is the
// test's own.
bool own_address(const std::string& cidr, std::string& why) {
  if (geteuid() != 0) {
    why = "not root: no address of the test's own to listen on";
    return false;
  }
  // The program moved into a namespace of its own before main (own_network.cpp); whoever started
  // it is still in the machine's.
  struct stat own{}, starter{};
  const std::string starters = "/proc/" + std::to_string(getppid()) + "/ns/net";
  // Two processes are in the same network namespace when these files have the same inode number. A
  // failed stat counts as shared too, so in doubt the machine's links are left untouched.
  if (stat("/proc/self/ns/net", &own) != 0 || stat(starters.c_str(), &starter) != 0 || own.st_ino == starter.st_ino) {
    why = "no network namespace of the test's own: the machine's own links stay as they are";
    return false;
  }
  // Joined with && so that the first failure ends the sequence. The link is not removed
  // afterwards, so a second call in the same namespace would fail on the existing name.
  const hubtest::Finished made = hubtest::run(
      Command{.argv = {"sh", "-c",
                       "ip link add viewtest0 type veth peer name viewtest1 && ip addr add " + cidr +
                           " dev viewtest0 && ip link set viewtest1 up && ip link set viewtest0 up"},
              .errors_with_output = true});
  if (!made.exited || made.exit_status != 0) {
    why = "cannot make a link of the test's own: " + made.out;
    return false;
  }
  return true;
}

TEST(ViewHttps, BeyondTheLoopbackEveryListenerServesTheCAsCertificate) {
  std::string why;
  static const bool have_address = own_address("10.78.0.1/24", why);
  if (!have_address) GTEST_SKIP() << why;
  View view(*hub, {"--listen", "10.78.0.1"});
  ASSERT_TRUE(view.started());
  // HTTPS to the room; the loopback stays plain HTTP, for the teacher's own browser.
  std::string beyond;
  for (const std::string& url : view.urls()) {
    const bool loopback = url.find("://127.0.0.1:") != std::string::npos || url.find("://[::1]:") != std::string::npos;
    EXPECT_TRUE(url.starts_with(loopback ? "http://" : "https://")) << url;
    if (url.starts_with("https://10.78.0.1:")) beyond = url.substr(0, url.find("/?token="));
  }
  EXPECT_TRUE(view.base().starts_with("http://127.0.0.1:")) << view.base();
  ASSERT_FALSE(beyond.empty()) << read_file(hub->path("view.url"));
  for (const std::string& base : {beyond, view.base()}) {
    const httplib::Result page = view.client(base)->Get("/?token=" + view.token());
    ASSERT_TRUE(page) << base << ": " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200) << base;
    const httplib::Result refused = view.client(base)->Get("/api/class");
    ASSERT_TRUE(refused) << base;
    EXPECT_EQ(refused->status, 401) << base;
  }
  // Plain HTTP gets nothing.
  httplib::Client plain("http://" + beyond.substr(8));
  plain.set_connection_timeout(5);
  plain.set_read_timeout(5);
  const httplib::Result over_http = plain.Get("/?token=" + view.token());
  EXPECT_TRUE(!over_http || over_http->status != 200);
  struct stat key{};
  ASSERT_EQ(stat(hub->path("view.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
}

// A wildcard takes the place of its family's loopback listener, and still serves it: the address
// given for it is that loopback address, which a browser of this machine reaches; the other
// family's loopback listener stays beside it on the same port.
TEST(ViewHttps, WildcardListenerServesTheLoopbackAddressItIsGivenAs) {
  View view(*hub, {"--listen", "0.0.0.0"});
  ASSERT_TRUE(view.started());
  const std::string port = view.base().substr(view.base().rfind(':') + 1);
  // Its loopback address is served plain HTTP, as every loopback peer is, for the teacher's browser.
  EXPECT_EQ(view.urls(), (std::vector<std::string>{"http://127.0.0.1:" + port + "/?token=" + view.token(),
                                                   "http://[::1]:" + port + "/?token=" + view.token()}));
  for (const std::string& url : view.urls()) {
    const std::string base = url.substr(0, url.find("/?token="));
    const httplib::Result page = view.client(base)->Get("/?token=" + view.token());
    ASSERT_TRUE(page) << base << ": " << httplib::to_string(page.error());
    EXPECT_EQ(page->status, 200) << base;
    const httplib::Result refused = view.client(base)->Get("/api/class");
    ASSERT_TRUE(refused) << base;
    EXPECT_EQ(refused->status, 401) << base;
  }
  // The loopback speaks no TLS: a client that asks for it there gets no page.
  httplib::Client over_tls("https://127.0.0.1:" + port);
  over_tls.set_connection_timeout(5);
  over_tls.set_read_timeout(5);
  const httplib::Result page = over_tls.Get("/?token=" + view.token());
  EXPECT_TRUE(!page || page->status != 200);
}

// ---- view.sh ----

struct ScriptCase : harness::Row {
  std::vector<std::string> args;  // "STATE" is the hub's state folder, "FRESH" a folder without a hub
  // 2 for a command line that is wrong in itself, 1 for a correct one that cannot be served.
  int status;
  std::string message;
};

const std::vector<ScriptCase> script_cases = {
    {{"no_state"}, {}, 2, "usage: hubsim/view.sh"},
    {{"two_states"}, {"STATE", "STATE"}, 2, "usage: hubsim/view.sh"},
    {{"port_not_a_number"}, {"--port", "http", "STATE"}, 2, "--port: must be 0 to 65535, not 'http'"},
    {{"port_too_high"}, {"--port", "65536", "STATE"}, 2, "--port: must be 0 to 65535"},
    {{"listen_not_an_address"}, {"--listen", "my-laptop", "STATE"}, 2, "--listen: 'my-laptop' is not an IPv4"},
    {{"listen_not_this_machines"}, {"--listen", "192.0.2.1", "STATE"}, 1,
     "view.sh: 192.0.2.1 is not an IPv4 address of this machine"},
    {{"state_missing"}, {"/nonexistent/view-state"}, 1, "view.sh: state folder '/nonexistent/view-state' does not exist"},
    {{"no_hub_started"}, {"FRESH"}, 1, "view.sh: no hub has been started in"},
};

class Script : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Script, RefusesWhatItCannotServe) {
  const ScriptCase& row = GetParam();
  hubtest::LocalHub fresh;  // a state folder of its own, never started
  Command command{.argv = {hubtest::hubsim_script("view.sh")}};
  for (const std::string& arg : row.args)
    command.argv.push_back(arg == "STATE" ? hub->state() : arg == "FRESH" ? fresh.state() : arg);
  // A view that started here after all would not end by itself; the limit keeps that from hanging
  // the test.
  const hubtest::Finished run = hubtest::run(command, limit);
  ASSERT_TRUE(run.exited) << run.out << run.err;
  EXPECT_EQ(run.exit_status, row.status) << run.err;
  EXPECT_NE(run.err.find(row.message), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("View: "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, Script, ::testing::ValuesIn(script_cases), harness::RowName());

TEST(ViewScript, OneViewAStateFolderAndAPortInUseIsAFailure) {
  View view(*hub);
  ASSERT_TRUE(view.started());
  const hubtest::Finished second = hubtest::run(Command{.argv = {hubtest::hubsim_script("view.sh"), hub->state()}}, limit);
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_NE(second.err.find("view.sh: the view of '" + hub->state() + "' is already running"), std::string::npos)
      << second.err;
  // A state folder of its own with the running hub's files, whose view wants the same port.
  const std::string port = view.base().substr(view.base().rfind(':') + 1);
  hubtest::LocalHub other;
  // With these files the folder passes for one whose hub has been started, so the script gets past
  // that check and fails where it is meant to, on the port.
  for (const char* name : {"ca.crt", "owner.password", "monitor.password"}) {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the script comes to read it.
    std::ofstream(other.path(name)) << read_file(hub->path(name));
    std::filesystem::permissions(other.path(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const hubtest::Finished taken =
      hubtest::run(Command{.argv = {hubtest::hubsim_script("view.sh"), "--port", port, other.state()}}, limit);
  EXPECT_EQ(taken.exit_status, 1) << taken.out;
  EXPECT_NE(taken.err.find("view.sh: cannot listen on port " + port), std::string::npos) << taken.err;
  EXPECT_EQ(taken.out.find("View: "), std::string::npos);
}

TEST(ViewScript, PrivateFilesAndStopShEndsItWithAStreamOpen) {
  auto view = std::make_unique<View>(*hub);
  ASSERT_TRUE(view->started());
  const std::string url_file = hub->path("view.url"), pid_file = hub->path("view.pid");
  struct stat url{};
  ASSERT_EQ(stat(url_file.c_str(), &url), 0);
  EXPECT_EQ(url.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(pid_file), std::to_string(view->process().pid()) + "\n");
  for (const std::string& line : hubtest::lines_of(view->process().out()))
    EXPECT_TRUE(line.starts_with("View: http://")) << line;
  {
    EventStream stream(*view);
    // Makes sure the stream is open and has delivered before stop.sh runs; otherwise the test
    // would not show that an open stream does not keep the view from ending.
    ASSERT_TRUE(hubtest::wait_until([&] { return !stream.events("class").empty(); }, limit, {}, 50ms));
    hub.make_way();  // stop.sh
    ASSERT_TRUE(view->process().wait(limit));
    // Ended by its SIGTERM, within stop.sh's patience (which then kills).
    EXPECT_TRUE(view->process().exited());
    EXPECT_EQ(view->process().exit_status(), 0) << view->process().err();
    EXPECT_EQ(view->process().end_signal(), 0);
    // Nothing here has cancelled the stream yet, since its destructor runs at the end of the
    // block, so its end has to come from the view's.
    EXPECT_TRUE(hubtest::wait_until([&] { return stream.ended(); }, limit, {}, 50ms));
  }
  EXPECT_FALSE(std::filesystem::exists(pid_file));
  EXPECT_FALSE(std::filesystem::exists(url_file));
}

}  // namespace

// The hub's view in a browser: logs in to the hub of a state folder as its owner and its monitor,
// keeps the class's state (view_state.h) and serves it to the teacher's browser (view_http.h),
// behind a token made at each start. Started by view.sh, which documents it and checks its
// addresses; runs until SIGTERM or SIGINT. SIGUSR1 (view.sh --new-token) replaces the token: the
// addresses are written anew, and every request and event stream of the old token ends at once.
//
// usage: hubsim-view --script NAME --state DIR --owner USER --monitor USER --hub-port N --port N
//                    [--cert FILE --key FILE] [--url-host NAME] --listen ADDRESS...
// With --cert and --key every listener serves HTTPS to the machines beyond the loopback; this
// machine's own browser (a loopback peer) is served plain HTTP. --url-host names the host of the address
// printed for a wildcard listener (0.0.0.0, ::). The addresses are written to STATE_DIR/view.url
// (mode 0600, one a line) and printed as "View: URL"; the program's pid goes to STATE_DIR/view.pid.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "json_input.h"
#include "service_requests.h"
#include "telemetry_line.h"
#include "view_events.h"
#include "view_http.h"
#include "view_hub.h"
#include "view_server.h"
#include "view_state.h"
#include "wall_time.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

// The machines that failed before a login, as hubsim-log keeps them in the state folder (newest
// first): read with the hub's limits for outside JSON, none where the file is missing or is not
// the writer's array.
json login_failures_of(const std::string& state_dir) {
  const int fd = ::open((state_dir + "/login-failures").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return json::array();
  std::string text;
  char buffer[16 * 1024];
  constexpr std::size_t most = 256 * 1024;
  for (ssize_t n; text.size() <= most && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const hubsim::JsonInput read = hubsim::parse_json(text, {most, 4, false});
  return read.value && read.value->is_array() ? *read.value : json::array();
}

using hubsim::view::SteadyClock;

struct Options {
  std::string script = "hubsim-view";
  std::string state, owner_user, monitor_user, cert, key, url_host;
  int hub_port = 8883;
  int port = 8080;
  std::vector<std::string> listen;
};

std::string script = "hubsim-view";

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", script.c_str(), message.c_str());
  return 1;
}

bool parse_port(const std::string& text, int& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(text);
  return port <= 65535;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--script") options.script = value;
    else if (name == "--state") options.state = value;
    else if (name == "--owner") options.owner_user = value;
    else if (name == "--monitor") options.monitor_user = value;
    else if (name == "--cert") options.cert = value;
    else if (name == "--key") options.key = value;
    else if (name == "--url-host") options.url_host = value;
    else if (name == "--listen") options.listen.push_back(value);
    else if (name == "--hub-port") {
      if (!parse_port(value, options.hub_port)) return false;
    } else if (name == "--port") {
      if (!parse_port(value, options.port)) return false;
    } else {
      return false;
    }
  }
  return !options.state.empty() && !options.owner_user.empty() && !options.monitor_user.empty() &&
         !options.listen.empty() && options.cert.empty() == options.key.empty();
}

std::string utc_now() {
  return hubsim::utc_text(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
}

// The view: its state, its events and its two connections to the hub.
class View : public hubsim::view::ViewBackend {
 public:
  // The hub sends the owner its replies unasked (on "$hubsim/reply", to that client alone): the
  // owner subscribes to nothing.
  explicit View(const Options& options)
      : state_dir_(options.state), hub_port_(options.hub_port), state_(hubsim::view::Limits{}, utc_now()),
        feed_(16, 4000, 8 * 1024 * 1024),
        owner_({options.state, options.owner_user, "owner.password",
                options.owner_user + "-view-" + std::to_string(getpid()), options.hub_port, {}},
               [this](const std::string&, const std::string& payload) { requests_.reply(payload); },
               [this](bool connected, const std::string&) {
                 if (!connected) requests_.connection_lost();
                 hub_changed();
               }),
        monitor_({options.state, options.monitor_user, "monitor.password",
                  options.monitor_user + "-view-" + std::to_string(getpid()), options.hub_port,
                  {"devices/+/messages/events/#"}},
                 [this](const std::string& topic, const std::string& payload) { telemetry(topic, payload); },
                 [this](bool, const std::string&) { hub_changed(); }),
        requests_(owner_) {}

  void start() {
    owner_.start();
    monitor_.start();
    poller_ = std::thread([this] { poll(); });
  }

  void stop() {
    feed_.stop();
    requests_.stop();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stopping_changed_.notify_all();
    if (poller_.joinable()) poller_.join();
    owner_.stop();
    monitor_.stop();
  }

  std::pair<std::string, std::uint64_t> class_json() override {
    std::lock_guard lock(mutex_);
    if (snapshot_version_ != state_.version() || snapshot_.empty()) {
      snapshot_ = state_.snapshot(SteadyClock::now()).dump(-1, ' ', false, json::error_handler_t::replace);
      snapshot_version_ = state_.version();
    }
    return {snapshot_, snapshot_version_};
  }

  std::optional<std::string> recent_json(const std::string& device_id) override {
    std::optional<json> recent;
    {
      std::lock_guard lock(mutex_);
      recent = state_.recent(device_id);
    }
    if (!recent) return std::nullopt;
    return recent->dump(-1, ' ', false, json::error_handler_t::replace);
  }

  hubsim::view::Reply request(const hubsim::ServiceRequest& request) override {
    return requests_.request(request.request, std::chrono::seconds(request.wait_s));
  }

  hubsim::view::EventFeed& feed() override { return feed_; }

  std::string connect_json() override { return hubsim::view::connect_json(state_dir_, hub_port_).dump(); }

  // The token was replaced: what the old one holds ends now, its event streams' places freed.
  void token_replaced() {
    feed_.end_streams();
    requests_.end_waiting();
  }

 private:
  void telemetry(const std::string& topic, std::string payload) {
    const std::string received = utc_now();
    const hubsim::Telemetry message = hubsim::parse_telemetry(topic, std::move(payload));
    std::string frame;
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      const hubsim::view::ShownMessage shown = state_.telemetry(message, received, SteadyClock::now());
      version = state_.version();
      frame = hubsim::view::event_frame("telemetry",
                                        shown.json().dump(-1, ' ', false, json::error_handler_t::replace));
    }
    feed_.publish(frame);
    feed_.class_changed(version);
  }

  void hub_changed() {
    hubsim::view::HubState hub{true, ""};
    if (!owner_.connected()) hub = {false, owner_.reason()};
    else if (!monitor_.connected()) hub = {false, monitor_.reason()};
    std::uint64_t version = 0;
    {
      std::lock_guard lock(mutex_);
      state_.set_hub(hub);
      version = state_.version();
    }
    feed_.class_changed(version);
  }

  // The hub's status every half second: a device that connects shows within a second.
  void poll() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      const auto started = SteadyClock::now();
      std::optional<hubsim::view::Reply> reply;
      if (owner_.connected()) reply = requests_.request(hubsim::status_request().request, 2s);
      lock.lock();
      if (reply && reply->status == 200) {
        reply->body["loginFailures"] = login_failures_of(state_dir_);
        state_.apply_status(reply->body);
      }
      state_.tick(SteadyClock::now());
      const std::uint64_t version = state_.version();
      lock.unlock();
      feed_.class_changed(version);
      lock.lock();
      stopping_changed_.wait_until(lock, started + 500ms, [this] { return stopping_; });
    }
  }

  std::mutex mutex_;  // the state, the snapshot and stopping_
  const std::string state_dir_;
  const int hub_port_;
  hubsim::view::ViewState state_;
  std::string snapshot_;
  std::uint64_t snapshot_version_ = 0;
  hubsim::view::EventFeed feed_;
  hubsim::view::HubLink owner_;
  hubsim::view::HubLink monitor_;
  hubsim::view::OwnerRequests requests_;
  std::thread poller_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
};

bool is_ipv6(const std::string& address) { return address.find(':') != std::string::npos; }

// The address a browser opens for a listener.
std::string url_of(const Options& options, const std::string& address, int port) {
  std::string host = address;
  if (address == "0.0.0.0" || address == "::") {
    host = !options.url_host.empty() ? options.url_host : address == "::" ? "::1" : "127.0.0.1";
  }
  // The loopback is served plain HTTP, whatever the other listeners serve (view_server.h).
  const bool loopback = host == "127.0.0.1" || host == "::1" || host == "localhost";
  if (is_ipv6(host)) host = "[" + host + "]";
  return (options.cert.empty() || loopback ? "http://" : "https://") + host + ":" + std::to_string(port) + "/?token=";
}

// A private file written whole: a new file (mode 0600) renamed over the old one.
bool write_private(const std::string& path, const std::string& text) {
  const std::string fresh = path + ".new";
  unlink(fresh.c_str());
  const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return (close(fd) == 0) && written && rename(fresh.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: hubsim-view --script NAME --state DIR --owner USER --monitor USER --hub-port N --port N "
                 "[--cert FILE --key FILE] [--url-host NAME] --listen ADDRESS...\n");
    return 2;
  }
  script = options.script;

  // The signals that end the view, and the one that replaces its token, are taken by this thread
  // alone (sigwait), whatever thread runs.
  sigset_t taken;
  sigemptyset(&taken);
  for (const int number : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&taken, number);
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  signal(SIGPIPE, SIG_IGN);

  hubsim::view::Token token(hubsim::view::make_token());
  if (token.value().empty()) return fail("cannot make a token");

  int port = options.port;
  mosquitto_lib_init();
  std::unique_ptr<View> view;
  try {
    view = std::make_unique<View>(options);
  } catch (const std::exception& error) {
    mosquitto_lib_cleanup();
    return fail(error.what());
  }
  // One server for every listener: the bounds on connections hold for them together.
  auto server = std::make_unique<hubsim::view::Server>(token, *view, hubsim::view::ServerLimits{}, options.cert,
                                                       options.key);
  if (!server->valid()) return fail("cannot serve HTTPS with " + options.cert + " and " + options.key);
  for (const std::string& address : options.listen) {
    std::string error;
    const int bound = server->listen(address, port, error);
    if (bound == 0 && port == 0) return fail("cannot listen on " + address + " (any port)");
    if (bound == 0) return fail("cannot listen on port " + std::to_string(port) + " of " + address + " (in use?)");
    port = bound;
  }

  view->start();
  server->start();

  const auto urls = [&] {
    std::string text;
    for (const std::string& address : options.listen) text += url_of(options, address, port) + token.value() + "\n";
    return text;
  };
  const auto print_urls = [](const std::string& text) {
    std::string printed;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      printed += "View: " + text.substr(at, end - at) + "\n";
      at = end + 1;
    }
    std::fputs(printed.c_str(), stdout);
    std::fflush(stdout);
  };
  const std::string url_file = options.state + "/view.url", pid_file = options.state + "/view.pid";
  int status = 0;
  if (!write_private(url_file, urls()) || !write_private(pid_file, std::to_string(getpid()) + "\n")) {
    status = fail("cannot write " + url_file + " and " + pid_file);
  } else {
    print_urls(urls());
    int number = 0;
    while (sigwait(&taken, &number) == 0 && number == SIGUSR1) {
      // The new addresses are written once the new token is in force and the old one's requests
      // and streams have ended, so that view.sh --new-token prints an address that works.
      const std::string fresh = hubsim::view::make_token();
      if (fresh.empty()) {
        fail("cannot make a new token; the old one stays");
        continue;
      }
      token.replace(fresh);
      view->token_replaced();
      if (!write_private(url_file, urls())) fail("cannot write " + url_file);
      print_urls(urls());
    }
  }

  view->stop();
  server.reset();
  view.reset();
  unlink(url_file.c_str());
  unlink(pid_file.c_str());
  mosquitto_lib_cleanup();
  return status;
}

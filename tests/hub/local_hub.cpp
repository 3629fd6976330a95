#include "local_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "process.h"
#include "text_helpers.h"

namespace hubtest {

using namespace std::chrono_literals;

std::string hubsim_script(const std::string& name) { return std::string(HUBSIM_DIR) + "/" + name; }

// COURSE_HUBSIM_PLUGIN names another build's plugin (and so its monitor, which the scripts take from
// next to the plugin): the release build's tests run the sanitizer build's so.
void use_built_plugin() {
  const char* other = std::getenv("COURSE_HUBSIM_PLUGIN");
  setenv("HUBSIM_PLUGIN", other != nullptr && *other != '\0' ? other : HUBSIM_PLUGIN_FILE, 1);
}

namespace {

std::string without_trailing_line_ends(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// How long a script may take before it counts as hung (invoke-method.sh waits up to its time-out).
constexpr auto script_limit = 120s;

// Whether something accepts connections on port 8883 of this loopback address.
bool port_taken(int family, const char* address) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage where{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(8883);
    inet_pton(AF_INET, address, &v4->sin_addr);
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(8883);
    inet_pton(AF_INET6, address, &v6->sin6_addr);
    size = sizeof *v6;
  }
  const bool taken = connect(fd, reinterpret_cast<sockaddr*>(&where), size) == 0;
  close(fd);
  return taken;
}

bool port_free() { return !port_taken(AF_INET, "127.0.0.1") && !port_taken(AF_INET6, "::1"); }

// The program's shared hub, if it has one.
SharedHubBase* shared_hub = nullptr;
// The hub it runs now (not to be made way for by its own start).
const LocalHub* shared_hub_running = nullptr;

}  // namespace

std::string script_token(const std::string& connection_string, long long expiry) {
  const Finished run = hubtest::run(
      Command{.argv = {hubsim_script("sas-token.sh"), std::to_string(expiry)},
              .env = {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string}}},
      script_limit);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return without_trailing_line_ends(run.out);
}

LocalHub::LocalHub() {
  char pattern[] = "/tmp/hubtest-XXXXXX";  // mode 0700, as the scripts require
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "cannot make a state folder";
    return;
  }
  state_ = pattern;
}

LocalHub::~LocalHub() {
  if (started_) stop();
  monitors_.clear();
  if (shared_hub_running == this) shared_hub_running = nullptr;
  if (!state_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
}

// Debian's PATH for an ordinary user, without /usr/sbin where the broker lives: every hub of the
// tests starts as such a user starts one, whoever runs the tests.
const std::string user_path = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

void LocalHub::start() { start(start_options_); }

void LocalHub::start(const std::vector<std::string>& options) {
  if (shared_hub_running != this) clear_port();
  use_built_plugin();
  started_ = true;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  std::string said;
  for (;;) {
    Command command{.argv = {hubsim_script("start.sh")}, .env = {{"PATH", user_path}}, .errors_with_output = true};
    command.argv.insert(command.argv.end(), options.begin(), options.end());
    command.argv.push_back(state_);
    const Finished run = hubtest::run(command, script_limit);
    said = without_trailing_line_ends(run.out);
    if (said.find("already in use") == std::string::npos || std::chrono::steady_clock::now() >= deadline) break;
    // Another test program's hub holds the port (no network namespace of our own): once it lets
    // go, this one tries again.
    wait_until(port_free, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
               {}, 50ms);
  }
  // First two lines: the CA file, and its fingerprint as 32 upper-case hex pairs joined by colons;
  // then what it serves (each listener, the host names, the HostName the files carry).
  const std::string fingerprint_line = "\nCA fingerprint (SHA-256): ";
  const std::size_t at = said.find(fingerprint_line);
  ASSERT_EQ(said.substr(0, at), "CA file: " + ca_file()) << said;
  // Then the service API's address, on a line of its own, and what the hub serves.
  const std::size_t fingerprint_at = at + fingerprint_line.size();
  const std::size_t fingerprint_end = said.find('\n', fingerprint_at);
  ca_fingerprint_ = said.substr(fingerprint_at, fingerprint_end - fingerprint_at);
  const std::size_t service_end =
      fingerprint_end == std::string::npos ? std::string::npos : said.find('\n', fingerprint_end + 1);
  service_line_ =
      fingerprint_end == std::string::npos ? "" : said.substr(fingerprint_end + 1, service_end - fingerprint_end - 1);
  ASSERT_TRUE(service_line_.starts_with("Service API: https://")) << said;
  ASSERT_TRUE(std::regex_match(ca_fingerprint_, std::regex("[0-9A-F]{2}(:[0-9A-F]{2}){31}"))) << said;
  served_ = service_end == std::string::npos ? "" : said.substr(service_end + 1);
  ASSERT_TRUE(std::regex_search(served_, std::regex("^Listening: "))) << said;
}

void LocalHub::stop() {
  hubtest::run(Command{.argv = {hubsim_script("stop.sh"), state_}, .errors_with_output = true}, script_limit);
  // stop.sh has ended them; reaped here.
  monitors_.clear();
  started_ = false;
}

pid_t LocalHub::broker_pid() const { return std::stoi(read_file(path("broker.pid"))); }

bool LocalHub::broker_running() const {
  const std::string pid = read_file(path("broker.pid"));
  const std::string stat = read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
  const std::size_t name_end = stat.rfind(") ");
  return !pid.empty() && name_end != std::string::npos && stat.find("(mosquitto)") != std::string::npos &&
         stat.compare(name_end + 2, 1, "Z") != 0;
}

void LocalHub::freeze() const { kill(broker_pid(), SIGSTOP); }
void LocalHub::thaw() const { kill(broker_pid(), SIGCONT); }
void LocalHub::kill_broker() const { kill(broker_pid(), SIGKILL); }

std::string LocalHub::add_device(const std::string& id) const {
  const ScriptRun run = run_script("add-device.sh", {id});
  EXPECT_EQ(run.status, 0) << id << ": " << run.err;
  return run.out;
}

void LocalHub::set_device_enabled(const std::string& id, bool enabled) const {
  const ScriptRun run = run_script("set-device-enabled.sh", {id, enabled ? "true" : "false"});
  EXPECT_EQ(run.status, 0) << id << ": " << run.err;
}

ScriptRun LocalHub::run_script(const std::string& script, const std::vector<std::string>& args,
                               const std::string& input) const {
  Command command{.argv = {hubsim_script(script), state_}, .input = input};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  const Finished run = hubtest::run(command, script_limit);
  EXPECT_TRUE(run.exited) << script << " still ran after " << script_limit.count() << " s";
  return ScriptRun{without_trailing_line_ends(run.out), without_trailing_line_ends(run.err),
                   run.exited ? run.exit_status : -1};
}

std::string LocalHub::watch(const std::string& name, const std::string& options) {
  const std::string output = path(name);
  const std::string ready = path("watch.ready");
  std::filesystem::remove(ready);
  Command command{.argv = {hubsim_script("watch.sh")}, .out_file = output, .errors_with_output = true};
  std::istringstream words(options);
  for (std::string word; words >> word;) command.argv.push_back(word);
  command.argv.push_back(state_);
  monitors_.push_back(std::make_unique<Process>(command));
  EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(ready); }, 10s, {state_})) << read_file(output);
  if (options.find("--json") == std::string::npos) text_outputs_.push_back(output);
  return output;
}

std::string LocalHub::log_with(const std::string& part, std::chrono::milliseconds limit) const {
  std::string log;
  wait_until(
      [&] {
        log = read_file(path("broker.log"));
        return log.find(part) != std::string::npos;
      },
      limit, {state_});
  return log;
}

std::string LocalHub::seen() const {
  std::string all;
  for (const std::string& output : text_outputs_) all += read_file(output);
  return all;
}

std::string LocalHub::seen_once_it_holds(const std::string& text, std::chrono::milliseconds limit) const {
  std::string all;
  wait_until(
      [&] {
        all = seen();
        return all.find(text) != std::string::npos;
      },
      limit, {state_});
  return all;
}

// ---- The shared hub ----

namespace {

// Before the first test: what every program that talks to a hub needs. After the last: the hub
// stopped and its folder removed.
class SharedHubEnvironment : public ::testing::Environment {
 public:
  explicit SharedHubEnvironment(SharedHubBase& hub) : hub_(hub) {}
  void SetUp() override {
    // The tests' own clients write to connections that the hub closes on purpose: a write there
    // must fail, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    mosquitto_lib_init();
  }
  void TearDown() override {
    hub_.end();
    mosquitto_lib_cleanup();
  }

 private:
  SharedHubBase& hub_;
};

}  // namespace

SharedHubBase::SharedHubBase(std::function<std::unique_ptr<LocalHub>()> make, std::function<void(LocalHub&)> on_start)
    : make_(std::move(make)), on_start_(std::move(on_start)) {
  if (shared_hub != nullptr) std::fprintf(stderr, "hub tests: a second shared hub in one program; the first one is left alone\n");
  shared_hub = this;
  ::testing::AddGlobalTestEnvironment(new SharedHubEnvironment(*this));
}

SharedHubBase::~SharedHubBase() {
  if (shared_hub == this) shared_hub = nullptr;
}

void SharedHubBase::start() {
  if (!hub_) hub_ = make_();
  shared_hub_running = hub_.get();
  hub_->start();
  if (on_start_ && hub_->started() && !::testing::Test::HasFatalFailure()) on_start_(*hub_);
}

LocalHub& SharedHubBase::running() {
  if (hub_ && hub_->started() && !hub_->broker_running()) {
    std::fprintf(stderr, "the shared hub's broker has ended (a test before brought it down); starting it again\n");
    hub_->stop();
  }
  if (!hub_ || !hub_->started()) start();
  return *hub_;
}

void SharedHubBase::restart() {
  if (hub_ && hub_->started()) hub_->stop();
  start();
}

void SharedHubBase::make_way() {
  if (hub_ && hub_->started()) hub_->stop();
}

void SharedHubBase::end() { hub_.reset(); }

void clear_port() {
  if (shared_hub != nullptr) shared_hub->make_way();
}

}  // namespace hubtest

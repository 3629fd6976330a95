#include "local_hub.h"

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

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

std::string script_token(const std::string& connection_string, long long expiry) {
  setenv("IOTHUB_DEVICE_CONNECTION_STRING", connection_string.c_str(), 1);
  std::string token = shell(hubsim_script("sas-token.sh") + " " + std::to_string(expiry));
  unsetenv("IOTHUB_DEVICE_CONNECTION_STRING");
  return token;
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
  if (!state_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
}

// Debian's PATH for an ordinary user, without /usr/sbin where the broker lives: every hub of the
// tests starts as such a user starts one, whoever runs the tests.
const std::string user_path = "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games";

void LocalHub::start() {
  use_built_plugin();
  started_ = true;
  std::string said;
  for (int i = 0; i < 120; ++i) {
    said = shell("PATH=" + user_path + " " + hubsim_script("start.sh") + " " + state_ + " 2>&1");
    if (said.find("already in use") == std::string::npos) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(said, "CA file: " + ca_file());
}

void LocalHub::stop() { shell(hubsim_script("stop.sh") + " " + state_ + " 2>&1"); }

pid_t LocalHub::broker_pid() const { return std::stoi(read_file(path("broker.pid"))); }

void LocalHub::freeze() const { kill(broker_pid(), SIGSTOP); }
void LocalHub::thaw() const { kill(broker_pid(), SIGCONT); }
void LocalHub::kill_broker() const { kill(broker_pid(), SIGKILL); }

std::string LocalHub::add_device(const std::string& id) const {
  return shell(hubsim_script("add-device.sh") + " " + state_ + " " + id);
}

void LocalHub::set_device_enabled(const std::string& id, bool enabled) const {
  const std::string said = shell(hubsim_script("set-device-enabled.sh") + " " + state_ + " " + id + " " +
                                 (enabled ? "true" : "false") + " 2>&1; echo \"status $?\"");
  EXPECT_EQ(said, "status 0") << id;
}

namespace {

// A shell word that stands for exactly this text.
std::string quoted(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

}  // namespace

ScriptRun LocalHub::run_script(const std::string& script, const std::vector<std::string>& args,
                               const std::string& input) const {
  std::string command = hubsim_script(script) + " " + quoted(state_);
  for (const std::string& arg : args) command += " " + quoted(arg);
  static std::atomic<int> runs{0};
  const int number = ++runs;
  const std::string err_file = path("script." + std::to_string(number) + ".err");
  const std::string in_file = path("script." + std::to_string(number) + ".in");
  std::ofstream(in_file, std::ios::binary) << input;
  ScriptRun run;
  const std::string out = shell(command + " <" + quoted(in_file) + " 2>" + quoted(err_file) + "; echo \"status $?\"");
  std::filesystem::remove(in_file);
  const std::size_t at = out.rfind("status ");
  run.status = at == std::string::npos ? -1 : std::stoi(out.substr(at + 7));
  run.out = at == std::string::npos ? out : out.substr(0, at);
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  run.err = read_file(err_file);
  std::filesystem::remove(err_file);
  while (!run.err.empty() && run.err.back() == '\n') run.err.pop_back();
  return run;
}

std::string LocalHub::watch(const std::string& name, const std::string& options) {
  const std::string output = path(name);
  std::filesystem::remove(path("watch.ready"));
  std::system((hubsim_script("watch.sh") + " " + options + " " + state_ + " > " + output + " 2>&1 &").c_str());
  for (int i = 0; i < 200 && !std::filesystem::exists(path("watch.ready")); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(std::filesystem::exists(path("watch.ready"))) << read_file(output);
  if (options.find("--json") == std::string::npos) text_outputs_.push_back(output);
  return output;
}

std::string LocalHub::log_with(const std::string& part, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string log = read_file(path("broker.log"));
  while (log.find(part) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    log = read_file(path("broker.log"));
  }
  return log;
}

std::string LocalHub::seen() const {
  std::string all;
  for (const std::string& output : text_outputs_) all += read_file(output);
  return all;
}

}  // namespace hubtest

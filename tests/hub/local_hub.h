// The one way a hub test starts, stops, restarts, freezes or edits a local hub (hubsim): a fresh
// state folder for the fixture's lifetime, the hub started and stopped in it through hubsim's own
// scripts, devices registered, disabled and enabled through them, and monitors writing what they
// receive to files in the folder. Every script runs through process.h.
//
// A test program whose tests need not be apart shares one hub (SharedHub): started at its first
// use, stopped after the last test. A test that needs port 8883 for itself (a LocalHub of its own,
// a scripted peer) has it: the shared hub makes way and starts again at its next use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hubtest {

class Process;

// The path of one of hubsim's scripts (start.sh, add-device.sh, demo.sh, ...).
std::string hubsim_script(const std::string& name);

// Points the scripts at this build's plugin and monitor ($HUBSIM_PLUGIN), for scripts that start a
// hub of their own (demo.sh) as well as for LocalHub.
void use_built_plugin();

// The device password hubsim/sas-token.sh makes for a connection string and an expiry (seconds
// since 1970), independently of the client and the plugin. The connection string reaches the
// script through its environment, never a command line.
std::string script_token(const std::string& connection_string, long long expiry);

// What one of hubsim's scripts printed and how it ended.
struct ScriptRun {
  std::string out;  // standard output without its trailing line ends
  std::string err;  // standard error without its trailing line ends
  int status = -1;
};

class LocalHub {
 public:
  LocalHub();           // makes the state folder; starts nothing
  virtual ~LocalHub();  // stops whatever was started and removes the folder
  LocalHub(const LocalHub&) = delete;
  LocalHub& operator=(const LocalHub&) = delete;

  const std::string& state() const { return state_; }
  std::string path(const std::string& name) const { return state_ + "/" + name; }
  std::string ca_file() const { return path("ca.crt"); }

  // Starts the hub (gtest failure if it does not start); the program's shared hub, if another,
  // makes way first. Without a network namespace of its own (see own_network.cpp) another hub test
  // program may hold the port for a while: then it waits until the port is free and tries again.
  void start();
  // The same with these options of start.sh (given before the state folder: --host NAME, ...).
  void start(const std::vector<std::string>& options);
  // The CA's fingerprint that the last start printed ("XX:XX:...", SHA-256).
  const std::string& ca_fingerprint() const { return ca_fingerprint_; }
  // The line after it: "Service API: https://NAME:PORT", perhaps with a note.
  const std::string& service_line() const { return service_line_; }
  // The lines after the fingerprint that the last start printed (what it serves).
  const std::string& served() const { return served_; }
  // Options for start.sh that every later start() (without options of its own) gives; none by
  // default. For a shared hub, which its program starts again as it needs.
  void set_start_options(std::vector<std::string> options) { start_options_ = std::move(options); }
  // Stops the broker and the monitors; harmless when nothing runs. start() again restarts it.
  void stop();
  // Started and not stopped since.
  bool started() const { return started_; }
  // Whether the broker of this state folder runs (and has not ended unreaped).
  bool broker_running() const;
  // The broker process: paused, let go on, or killed outright (as a crash would).
  void freeze() const;
  void thaw() const;
  void kill_broker() const;

  // Registers a device and gives its connection string.
  std::string add_device(const std::string& id) const;
  // Lets a registered device in or keeps it out (hubsim/set-device-enabled.sh).
  void set_device_enabled(const std::string& id, bool enabled) const;

  // Runs one of hubsim's scripts on this hub's state folder: `script` STATE_DIR ARGS... (each
  // argument passed as it is, whatever it holds), with this standard input.
  ScriptRun run_script(const std::string& script, const std::vector<std::string>& args,
                       const std::string& input = "") const;

  // Starts a monitor (watch.sh with these options) writing to the file `name` in the state folder
  // and waits until it has subscribed (gtest failure otherwise). Gives the file's path.
  std::string watch(const std::string& name, const std::string& options = "");
  // The broker's log once it holds `part` (its lines pass through the log writer, a moment after
  // the broker acted), or as it is when `limit` has passed.
  std::string log_with(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // Everything the text monitors started so far have printed.
  std::string seen() const;
  // Waits until the text monitors together have printed `text` (woken by every write); gives all
  // they have printed then, or when the limit has passed.
  std::string seen_once_it_holds(const std::string& text,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  pid_t broker_pid() const;

  std::string state_;
  std::string ca_fingerprint_;
  std::string service_line_;
  std::string served_;
  std::vector<std::string> start_options_;
  bool started_ = false;
  std::vector<std::string> text_outputs_;
  std::vector<std::unique_ptr<Process>> monitors_;
};

// The hub the tests of one program share. `on_start` runs each time it has started (monitors,
// devices). A hub whose broker has ended (a test brought it down; that test fails for it) is started
// again at its next use, so that the tests after it still say what they are about.
class SharedHubBase {
 public:
  SharedHubBase(std::function<std::unique_ptr<LocalHub>()> make, std::function<void(LocalHub&)> on_start);
  ~SharedHubBase();
  SharedHubBase(const SharedHubBase&) = delete;
  SharedHubBase& operator=(const SharedHubBase&) = delete;

  // The hub, running: started now if it does not run.
  LocalHub& running();
  // Stopped and started again (on_start with it).
  void restart();
  // Stops it, so that a test can have port 8883 for itself; its next use starts it again.
  void make_way();
  // After the last test.
  void end();

 private:
  void start();
  std::function<std::unique_ptr<LocalHub>()> make_;
  std::function<void(LocalHub&)> on_start_;
  std::unique_ptr<LocalHub> hub_;
};

template <typename Hub = LocalHub>
class SharedHub : public SharedHubBase {
 public:
  explicit SharedHub(std::function<void(Hub&)> on_start = {})
      : SharedHubBase([] { return std::make_unique<Hub>(); },
                      [on_start](LocalHub& hub) {
                        if (on_start) on_start(static_cast<Hub&>(hub));
                      }) {}
  Hub& operator*() { return static_cast<Hub&>(running()); }
  Hub* operator->() { return &**this; }
};

// Frees port 8883 for the caller (a hub of its own, a scripted peer): the program's shared hub, if
// it runs, makes way.
void clear_port();

}  // namespace hubtest

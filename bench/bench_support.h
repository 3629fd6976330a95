// What the hub's benchmarks share: statistics, private files, child processes with deadlines, a
// broker's processor time and memory, and the two brokers they compare (the hub as start.sh starts
// it, and the same mosquitto binary with the hub's configuration less its plugin, logins from a
// password file).
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Every failure is thrown as std::runtime_error with this message; main reports it.
[[noreturn]] void fail(const std::string& message);

double us_since(Clock::time_point start, Clock::time_point end = Clock::now());
double median(std::vector<double> values);
// The value below which `share` (0 to 1) of the values lie (nearest rank).
double percentile(std::vector<double> values, double share);

std::string read_text(const std::string& path);
std::string first_line(const std::string& path);
// A file only its owner may read, made so from the start (never widened and then narrowed).
void write_private(const std::string& path, const std::string& text);
std::string random_hex(int bytes);

// ---------------------------------------------------------------------------------------------
// Processes. Arguments and environment are prepared before fork, so that the child (of a program
// with client threads running) does nothing but redirect and exec.

struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE added to (or replacing) this program's environment
  std::string out = "/dev/null";
  std::string err = "/dev/null";  // "" keeps this program's standard error
};

struct Finished {
  int status = -1;  // exit status, or -1 when killed
  double wall_us = 0;
  std::string output;  // standard output, when captured
};

// Waits for a child with a deadline (then kills it and gives false).
bool wait_child(pid_t pid, int& status, int timeout_s, rusage* usage = nullptr);
Finished run(Command command, int timeout_s = 600, bool capture = false);
// Starts the command and leaves it running: its pid, for wait_child.
pid_t spawn(Command command);
// As run, and fails unless the command ends with status 0.
Finished run_ok(const Command& command, int timeout_s = 600, bool capture = false);
// A program on PATH, or in the system folders an ordinary user's PATH leaves out (Debian's broker).
std::string find_program(const std::string& name);

// ---------------------------------------------------------------------------------------------
// A process's processor time (utime + stime of /proc/PID/stat: all its threads, a broker's plugin
// included), in microseconds; of one thread of this process with thread_cpu_us.
double broker_cpu_us(pid_t pid);
double thread_cpu_us(pid_t tid);
std::string comm_of(pid_t pid);
// A field of /proc/PID/status in KB (VmRSS, VmHWM); -1 when it is not there.
long status_kb(pid_t pid, const std::string& field);

// Brings up the loopback interface of a new network namespace (false: not possible).
bool bring_loopback_up();

// ---------------------------------------------------------------------------------------------
// The two brokers. Their pids are kept here for kill_brokers, which a signal handler may call.

extern pid_t hub_broker;
extern pid_t bare_broker;
// Sends SIGTERM to the brokers still running (async-signal-safe).
void kill_brokers();

// Runs START_SCRIPT ARGS... (start.sh with its options and the state folder) and gives the pid in
// STATE_DIR/broker.pid once it is a running mosquitto.
pid_t start_hub(const std::string& start_script, const std::vector<std::string>& args, const std::string& state,
                const std::vector<std::string>& env);
void stop_hub(const std::string& stop_script, const std::string& state, const std::vector<std::string>& env);
// The broker binary a process runs (/proc/PID/exe), so that the bare broker is the same one.
std::string program_of(pid_t pid);

// Writes a password file of these users (in clear text first, then hashed in place by
// mosquitto_passwd: no password ever appears on a command line).
void write_password_file(const std::string& path, const std::vector<std::pair<std::string, std::string>>& users);
// The hub's configuration as start.sh wrote it last (STATE_DIR/mosquitto.conf), less its plugin
// lines, with logins from PASSWORD_FILE, written to CONFIG.
void write_bare_config(const std::string& state, const std::string& password_file, const std::string& config);
// Starts MOSQUITTO -c CONFIG, its output in LOG, and waits until it runs (at most 10 s).
pid_t start_bare(const std::string& mosquitto, const std::string& config, const std::string& log);
void stop_bare();

}  // namespace bench

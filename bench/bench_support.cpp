/*
 * Starts child processes, times and reaps them, reads processor and memory figures from /proc, and
 * controls the two brokers. A command passes through start_child, which forks and execs, then
 * wait_child, which collects it; run joins the two, and run_ok turns a nonzero status into an
 * exception. The pids hub_broker and bare_broker are shared state: the start functions set them,
 * the stop functions clear them, and kill_brokers reads them. write_bare_config derives its text
 * from the mosquitto.conf in the state folder, so the hub's start script has to have run there
 * first.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

void fail(const std::string& message) { throw std::runtime_error(message); }

double us_since(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::micro>(end - start).count();
}

// Sorts its own copy, so the caller's order stays as it was. An even count averages the middle
// two: 1, 2, 4, 9 gives 3. No values give NaN, which fails every ordered comparison.
double median(std::vector<double> values) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return std::nan("");
  std::sort(values.begin(), values.end());
  // With 10 values, a share of 0.99 gives ceil(9.9) = 10, the largest value at index 9; 0.5 gives
  // rank 5, index 4. The clamp lifts the rank 0 of a zero share to 1, so that subtracting 1 cannot
  // wrap.
  const auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string first_line(const std::string& path) {
  std::string text = read_text(path);
  // Without a line break find_first_of gives npos, and substr then returns the whole text; an
  // empty file gives an empty string.
  return text.substr(0, text.find_first_of("\r\n"));
}

void write_private(const std::string& path, const std::string& text) {
  // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link, so the text
  // cannot land in a file elsewhere.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail("cannot write " + path + ": " + std::strerror(errno));
  // One write has to take the whole text: a short count is treated as a failure, not continued.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) fail("cannot write " + path);
}

// Two lowercase digits for each byte, so 24 bytes give 48 characters.
std::string random_hex(int bytes) {
  std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
  if (RAND_bytes(raw.data(), bytes) != 1) fail("no random bytes");
  std::string out;
  for (const unsigned char b : raw) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    out += pair;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Drops the inherited entries whose name occurs in `extra`, then appends `extra`. The child thus
// never gets both an old and a new value for one name, where which one counts would depend on how
// it looks them up.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(extra.begin(), extra.end(),
                                      [&](const std::string& x) { return x.substr(0, x.find('=')) == name; });
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings' own buffers: `texts` must outlive the result and stay
// unchanged until exec. The closing null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The utime and stime fields of a /proc stat file, in microseconds.
double stat_cpu_us(const std::string& path) {
  const std::string stat = read_text(path);
  // The command name, field 2, may hold spaces: the fields are counted from its closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  // The split starts at field 3, so f[11] is field 14 and f[12] field 15; 13 entries are the least
  // that hold both.
  if (f.size() < 13) fail("unreadable " + path);
  const double ticks = std::stod(f[11]) + std::stod(f[12]);  // utime, stime (fields 14 and 15)
  // At 100 ticks a second one tick is 10,000 microseconds, which is then the finest step these
  // figures can show.
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

// A pidfd wakes this thread the moment the child ends, so that the wall time of a short command
// is not rounded up to a polling interval.
bool wait_child(pid_t pid, int& status, int timeout_s, rusage* usage) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, timeout_s * 1000);
    close(pidfd);
    // Zero from poll means the deadline passed with the child still running. It is killed and then
    // reaped, so no zombie stays behind, and `status` tells of the SIGKILL.
    if (ready == 0) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, usage);
      return false;
    }
  }
  // Collects the exit status and resource usage, which the pidfd's wake-up does not carry; a
  // signal arriving meanwhile just repeats the call.
  while (wait4(pid, &status, 0, usage) < 0 && errno == EINTR) {
  }
  return true;
}

namespace {

// Forks a child that runs the command, its standard output to `out_fd` when that is not -1 (else to
// the command's file); the pid.
pid_t start_child(Command& command, int out_fd) {
  // A named local, because envp points into its strings and they have to last until the child's
  // execve.
  std::vector<std::string> env = environment_with(command.env);
  std::vector<char*> argv = pointers(command.argv);
  std::vector<char*> envp = pointers(env);
  const pid_t pid = fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (out_fd >= 0) {
      // The copy made by dup2 lacks the close-on-exec flag, so it survives execve although the
      // pipe's own descriptors do not.
      dup2(out_fd, 1);
    } else {
      const int out = open(command.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(out, 1);
    }
    if (!command.err.empty()) {
      const int err = open(command.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(err, 2);
    }
    // execve does not search PATH, so argv[0] must already be a path, such as find_program gives.
    execve(argv[0], argv.data(), envp.data());
    // Reached when execve fails. _exit skips the exit handlers and stdio buffers copied from the
    // parent, which would otherwise be run or flushed twice; run reports the 127 as an ordinary
    // exit status.
    _exit(127);
  }
  return pid;
}

}  // namespace

// When capturing, the pipe is read to its end before the wait: a child with more output than the
// pipe holds would otherwise block in its write and never exit. The wall time covers fork, output
// and exit.
Finished run(Command command, int timeout_s, bool capture) {
  int pipe_fds[2] = {-1, -1};
  if (capture && pipe2(pipe_fds, O_CLOEXEC) != 0) fail("no pipe");
  const Clock::time_point start = Clock::now();
  const pid_t pid = start_child(command, capture ? pipe_fds[1] : -1);
  Finished done;
  if (capture) {
    // While this process held the write end open, the read loop would never see the end of the
    // output.
    close(pipe_fds[1]);
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0) done.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_fds[0]);
  }
  int status = 0;
  const bool in_time = wait_child(pid, status, timeout_s);
  done.wall_us = us_since(start);
  // An exit with 3 gives 3; a missed deadline or death by a signal gives -1, which run_ok rejects
  // as well.
  done.status = in_time && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return done;
}

pid_t spawn(Command command) { return start_child(command, -1); }

std::string find_program(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // The system folders come last, so a program found on the user's own PATH wins.
  std::istringstream folders(path + ":/usr/local/sbin:/usr/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + name;
    // An empty PATH entry, which shells take as the current folder, is skipped.
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  fail(name + " not found (Debian package mosquitto-clients or mosquitto)");
}

Finished run_ok(const Command& command, int timeout_s, bool capture) {
  Finished done = run(command, timeout_s, capture);
  if (done.status != 0) fail(command.argv[0] + " failed (status " + std::to_string(done.status) + ")");
  return done;
}

// ---------------------------------------------------------------------------------------------

double broker_cpu_us(pid_t pid) { return stat_cpu_us("/proc/" + std::to_string(pid) + "/stat"); }

double thread_cpu_us(pid_t tid) { return stat_cpu_us("/proc/self/task/" + std::to_string(tid) + "/stat"); }

// A process that is gone leaves the name empty, so start_hub's comparison fails as it does for a
// wrong program.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a field from matching a longer name that begins the same. atol skips the
    // blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

bool bring_loopback_up() {
  // The socket carries no traffic; the interface ioctls just need a descriptor.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so that setting the two below keeps the others.
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  }
  close(fd);
  return up;
}

// ---------------------------------------------------------------------------------------------

pid_t hub_broker = 0;
pid_t bare_broker = 0;

void kill_brokers() {
  // The test also matters for zero: kill(0, ...) would signal this program's own process group.
  if (hub_broker > 0) kill(hub_broker, SIGTERM);
  if (bare_broker > 0) kill(bare_broker, SIGTERM);
}

pid_t start_hub(const std::string& start_script, const std::vector<std::string>& args, const std::string& state,
                const std::vector<std::string>& env) {
  std::vector<std::string> argv{start_script};
  argv.insert(argv.end(), args.begin(), args.end());
  const Finished started = run({argv, env, "/dev/null", ""}, 60);
  if (started.status != 0) fail("start.sh failed");
  const pid_t pid = static_cast<pid_t>(std::stol(first_line(state + "/broker.pid")));
  // The number comes from a file and could belong to another process, so it is checked before
  // hub_broker takes it and kill_brokers may signal it.
  if (comm_of(pid) != "mosquitto") fail("the hub's broker.pid is not a mosquitto process");
  hub_broker = pid;
  return pid;
}

void stop_hub(const std::string& stop_script, const std::string& state, const std::vector<std::string>& env) {
  run({{stop_script, state}, env, "/dev/null", ""}, 60);
  // Forgotten once the script has run, since the kernel may give the number to another process.
  hub_broker = 0;
}

std::string program_of(pid_t pid) {
  std::error_code error;
  const std::string path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
  if (error) fail("cannot see which program process " + std::to_string(pid) + " runs");
  return path;
}

void write_password_file(const std::string& path, const std::vector<std::pair<std::string, std::string>>& users) {
  std::string text;
  for (const auto& [user, password] : users) text += user + ":" + password + "\n";
  write_private(path, text);
  run_ok({{find_program("mosquitto_passwd"), "-U", path}, {}, "/dev/null", ""}, 60);
  const std::string hashed = read_text(path);
  // Searches for each password anywhere in the rewritten file. An empty password would match at
  // once, and so fails too.
  for (const auto& user : users)
    if (hashed.find(user.second) != std::string::npos) fail("mosquitto_passwd left a clear password");
}

void write_bare_config(const std::string& state, const std::string& password_file, const std::string& config) {
  std::istringstream hub(read_text(state + "/mosquitto.conf"));
  std::string text = "# The hub's configuration (start.sh) without its plugin, for the hub's benchmarks.\n";
  bool anonymous_refused = false;
  for (std::string line; std::getline(hub, line);) {
    // The prefix covers longer directives too, such as plugin_opt_ lines, which belong to the
    // plugin left out.
    if (line.rfind("plugin", 0) == 0) continue;
    anonymous_refused = anonymous_refused || line == "allow_anonymous false";
    text += line + "\n";
  }
  // Added unless the copied lines already hold exactly this text, so that the password file cannot
  // be bypassed by a login without a name.
  if (!anonymous_refused) text += "allow_anonymous false\n";
  text += "password_file " + password_file + "\n";
  write_private(config, text);
}

pid_t start_bare(const std::string& mosquitto, const std::string& config, const std::string& log) {
  // A log from an earlier run may hold the line awaited below, and the new broker would be taken
  // as ready too early.
  fs::remove(log);
  std::vector<std::string> argv{mosquitto, "-c", config};
  std::vector<char*> args = pointers(argv);
  const pid_t pid = fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // Noted before the wait for readiness, so that kill_brokers and stop_bare can end a broker that
  // is still starting or never gets ready.
  bare_broker = pid;
  // As start.sh does: the broker logs that it runs once every listener is open.
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      // " running" is 8 characters long; the length test keeps size() - 8 from wrapping on a
      // shorter line.
      if (line.find(": mosquitto version ") != std::string::npos && line.size() > 8 &&
          line.compare(line.size() - 8, 8, " running") == 0)
        return pid;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // waitpid has already reaped it, so stop_bare must not signal or wait for this pid any more.
      bare_broker = 0;
      fail("the bare broker stopped (see " + log + ")");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fail("the bare broker did not start within 10 seconds (see " + log + ")");
}

// Does nothing when no bare broker is noted, so it can be called again during cleanup. After
// SIGTERM the broker has 10 seconds to end before wait_child kills it.
void stop_bare() {
  if (bare_broker == 0) return;
  kill(bare_broker, SIGTERM);
  int status = 0;
  wait_child(bare_broker, status, 10);
  bare_broker = 0;
}

}  // namespace bench

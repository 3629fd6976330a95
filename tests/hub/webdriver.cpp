#include "webdriver.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>

#include "process.h"

namespace hubtest {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where Debian's packages chromium and chromium-driver put them.
const char* const chromium_path = "/usr/bin/chromium";
const char* const chromedriver_path = "/usr/bin/chromedriver";
// The helper a sandbox without user namespaces runs through (setuid root), next to the browser's
// own program.
const char* const setuid_sandbox_path = "/usr/lib/chromium/chrome-sandbox";

// The protocol's name of the key that carries an element's reference.
const char* const element_key = "element-6066-11e4-a52e-4f735466cecf";

// Whether this process may make a user namespace: tried in a child of its own (a process with
// threads may not), which ends at once.
bool user_namespaces_allowed() {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Why the browser must run without its sandbox here, or empty when it can have one. The pages it
// opens are the tests' own, served on the loopback; the sandbox guards against hostile sites.
std::string no_sandbox_reason() {
  // Chromium refuses to start as root with its sandbox.
  if (::geteuid() == 0) return "running as root";
  // An ordinary user's sandbox needs a user namespace, or else the setuid helper (in Debian 12's
  // chromium at first, later in the package chromium-sandbox, which the tests do not install).
  // The kernel refuses user namespaces to a process in a chroot (as the fresh-system checks run),
  // and the helper may be missing there: then the browser could not start at all.
  static const bool namespaces = user_namespaces_allowed();
  if (namespaces) return "";
  struct stat helper {};
  if (::stat(setuid_sandbox_path, &helper) == 0 && helper.st_uid == 0 && (helper.st_mode & S_ISUID) != 0) return "";
  return "no user namespace may be made here (in a chroot, say) and there is no setuid sandbox helper";
}

std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hub-browser.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw WebDriverError("setup", "cannot make a temporary folder: " + std::string(std::strerror(errno)));
  }
  return pattern;
}

std::string base64_decoded(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) throw WebDriverError("screenshot", "not Base64");
  // EVP_DecodeBlock counts the padding's bytes as data.
  std::size_t padding = 0;
  for (auto at = text.rbegin(); at != text.rend() && *at == '='; ++at) ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

}  // namespace

Browser::Browser() {
  if (::access(chromium_path, X_OK) != 0 || ::access(chromedriver_path, X_OK) != 0) {
    throw WebDriverError("setup", std::string("no ") + chromium_path + " or " + chromedriver_path +
                                      ": the packages chromium and chromium-driver (packages/tests.txt) are missing");
  }
  folder_ = temporary_folder();
  try {
    start_driver();
    start_session();
  } catch (...) {
    shut_down();
    throw;
  }
}

Browser::~Browser() { shut_down(); }

void Browser::shut_down() {
  if (!session_.empty()) {
    try {
      command("DELETE", "/session/" + session_);
    } catch (const std::exception&) {
      // The driver's end below ends the browser with it.
    }
    session_.clear();
  }
  if (driver_) {
    // chromedriver and the browser it started are one process group, which the Process ends whole.
    driver_->signal(SIGTERM);
    if (!driver_->wait(5s)) driver_->end();
    driver_.reset();
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    folder_.clear();
  }
}

void Browser::start_driver() {
  // Port 0: chromedriver takes a free port and names it, so that no other program can take it
  // between our choice and its start.
  Command run;
  run.argv = {chromedriver_path, "--port=0"};
  // The browser keeps its settings, caches and crash reports in the test's folder, not the user's.
  run.env = {{"XDG_CONFIG_HOME", folder_ + "/config"}, {"XDG_CACHE_HOME", folder_ + "/cache"}};
  run.errors_with_output = true;
  driver_ = std::make_unique<Process>(run);
  const std::string started = "started successfully on port ";
  if (!driver_->started() || !driver_->wait_for(started, 30s)) {
    throw WebDriverError("setup", "chromedriver did not start: " + driver_->out());
  }
  const std::string out = driver_->out();
  port_ = std::atoi(out.c_str() + out.find(started) + started.size());
  if (port_ <= 0) throw WebDriverError("setup", "chromedriver named no port: " + out);
  // Ready for sessions, asked until it says so.
  const bool ready = wait_until(
      [&] {
        try {
          return command("GET", "/status").value("ready", false);
        } catch (const WebDriverError&) {
          return false;
        }
      },
      30s);
  if (!ready) throw WebDriverError("setup", "chromedriver never said it was ready: " + driver_->out());
}

void Browser::start_session() {
  no_sandbox_reason_ = no_sandbox_reason();
  nlohmann::json args = {"--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=1400,900",
                         "--user-data-dir=" + folder_ + "/profile", "--no-first-run",
                         "--no-default-browser-check"};
  if (!no_sandbox_reason_.empty()) args.push_back("--no-sandbox");
  const nlohmann::json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", "chrome"},
          // A dialog a page opens stays open, so that a test sees it (and every command fails
          // meanwhile with "unexpected alert open").
          {"unhandledPromptBehavior", "ignore"},
          {"goog:chromeOptions", {{"binary", chromium_path}, {"args", args}}}}}}}};
  const nlohmann::json value = command("POST", "/session", capabilities);
  session_ = value.value("sessionId", "");
  if (session_.empty()) throw WebDriverError("session not created", value.dump());
}

nlohmann::json Browser::command(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client client("127.0.0.1", port_);
  // A page's load, or the browser's start on a busy machine, may take a while; a command that
  // hangs longer than this fails the test instead of stopping it.
  client.set_connection_timeout(10, 0);
  client.set_read_timeout(120, 0);
  client.set_write_timeout(10, 0);
  httplib::Result result = method == "GET"      ? client.Get(path.c_str())
                           : method == "DELETE" ? client.Delete(path.c_str())
                                                : client.Post(path.c_str(), body.dump(), "application/json");
  if (!result) {
    throw WebDriverError("connection", method + " " + path + ": " + httplib::to_string(result.error()));
  }
  const nlohmann::json answer = nlohmann::json::parse(result->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("value")) {
    throw WebDriverError("unknown error", method + " " + path + ": not a protocol answer: " + result->body);
  }
  const nlohmann::json& value = answer["value"];
  if (result->status != 200) {
    const std::string error = value.is_object() ? value.value("error", "unknown error") : "unknown error";
    const std::string message = value.is_object() ? value.value("message", "") : value.dump();
    throw WebDriverError(error, method + " " + path + ": " + message);
  }
  return value;
}

nlohmann::json Browser::session_command(const std::string& method, const std::string& path,
                                        const nlohmann::json& body) {
  return command(method, "/session/" + session_ + path, body);
}

void Browser::navigate(const std::string& url) { session_command("POST", "/url", {{"url", url}}); }

void Browser::refresh() { session_command("POST", "/refresh"); }

std::string Browser::current_url() { return session_command("GET", "/url").get<std::string>(); }

std::optional<Element> Browser::find(const std::string& css) {
  try {
    const nlohmann::json value = session_command("POST", "/element", {{"using", "css selector"}, {"value", css}});
    return Element{value.at(element_key).get<std::string>()};
  } catch (const WebDriverError& error) {
    if (error.error == "no such element") return std::nullopt;
    throw;
  }
}

std::optional<Element> Browser::find_in(const Element& scope, const std::string& css) {
  try {
    const nlohmann::json value =
        session_command("POST", "/element/" + scope.id + "/element", {{"using", "css selector"}, {"value", css}});
    return Element{value.at(element_key).get<std::string>()};
  } catch (const WebDriverError& error) {
    if (error.error == "no such element") return std::nullopt;
    throw;
  }
}

std::vector<Element> Browser::find_all(const std::string& css) {
  const nlohmann::json value = session_command("POST", "/elements", {{"using", "css selector"}, {"value", css}});
  std::vector<Element> elements;
  for (const nlohmann::json& element : value) elements.push_back(Element{element.at(element_key).get<std::string>()});
  return elements;
}

std::string Browser::text(const Element& element) {
  return session_command("GET", "/element/" + element.id + "/text").get<std::string>();
}

std::string Browser::attribute(const Element& element, const std::string& name) {
  const nlohmann::json value = session_command("GET", "/element/" + element.id + "/attribute/" + name);
  return value.is_string() ? value.get<std::string>() : "";
}

nlohmann::json Browser::property(const Element& element, const std::string& name) {
  return session_command("GET", "/element/" + element.id + "/property/" + name);
}

void Browser::click(const Element& element) { session_command("POST", "/element/" + element.id + "/click"); }

void Browser::clear(const Element& element) { session_command("POST", "/element/" + element.id + "/clear"); }

void Browser::send_keys(const Element& element, const std::string& text) {
  session_command("POST", "/element/" + element.id + "/value", {{"text", text}});
}

nlohmann::json Browser::execute(const std::string& script, const std::vector<nlohmann::json>& args) {
  nlohmann::json list = nlohmann::json::array();
  for (const nlohmann::json& arg : args) list.push_back(arg);
  return session_command("POST", "/execute/sync", {{"script", script}, {"args", list}});
}

nlohmann::json Browser::as_argument(const Element& element) { return {{element_key, element.id}}; }

std::optional<Element> Browser::element_of(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains(element_key) || !value[element_key].is_string()) return std::nullopt;
  return Element{value[element_key].get<std::string>()};
}

std::optional<std::string> Browser::dialog_text() {
  try {
    return session_command("GET", "/alert/text").get<std::string>();
  } catch (const WebDriverError& error) {
    if (error.error == "no such alert") return std::nullopt;
    throw;
  }
}

void Browser::dismiss_dialog() { session_command("POST", "/alert/dismiss"); }

void Browser::set_window_size(int width, int height) {
  session_command("POST", "/window/rect", {{"width", width}, {"height", height}});
}

void Browser::screenshot(const std::string& path) {
  const std::string png = base64_decoded(session_command("GET", "/screenshot").get<std::string>());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << png;
  file.close();
  if (!file) throw WebDriverError("screenshot", "cannot write " + path);
}

bool Browser::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                         std::chrono::milliseconds every) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    try {
      if (done()) return true;
    } catch (const WebDriverError& error) {
      if (error.error != "stale element reference" && error.error != "no such element") throw;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

Element Browser::wait_for(const std::string& css, std::chrono::milliseconds limit) {
  std::optional<Element> found;
  if (!wait_until([&] { return (found = find(css)).has_value(); }, limit)) {
    throw WebDriverError("timeout", "no element '" + css + "' within " + std::to_string(limit.count()) + " ms");
  }
  return *found;
}

std::string Browser::driver_output() { return driver_ ? driver_->out() : ""; }

}  // namespace hubtest

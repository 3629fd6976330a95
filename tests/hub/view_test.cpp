// The hub's view (hubsim/view.sh) in a real browser: headless chromium driven through WebDriver
// (webdriver.h). First the client itself against a page of the test's own; then the view of the
// shared hub, with the tests' own device and skypost on the device side.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <cstdint>
#include <cmath>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "local_hub.h"
#include "process.h"
#include "table.h"
#include "test_device.h"
#include "text_helpers.h"
#include "visible.h"
#include "webdriver.h"

namespace {

using namespace std::chrono_literals;
using hubtest::Browser;
using hubtest::Element;
using nlohmann::json;

// A text no one could guess, for the secrets the tests hand over.
std::string random_hex(std::size_t bytes) {
  std::random_device source;
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes; ++i) out << std::hex << ((source() >> 4) & 0xf) << (source() & 0xf);
  return out.str();
}

// The command lines of every process this test can see that holds the text.
std::vector<std::string> command_lines_with(const std::string& text) {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = hubtest::read_file("/proc/" + name + "/cmdline");
    for (char& c : line) {
      if (c == '\0') c = ' ';
    }
    if (line.find(text) != std::string::npos) found.push_back(name + ": " + line);
  }
  ::closedir(proc);
  return found;
}

// The width and height a PNG file's header gives; zero when the file is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(png[at + i]);
    return value;
  };
  return {word(16), word(20)};
}

// One browser for the whole program (its start costs a second or so), ended after the last test.
std::unique_ptr<Browser>& browser_slot() {
  static std::unique_ptr<Browser> browser;
  return browser;
}
Browser& browser() {
  std::unique_ptr<Browser>& slot = browser_slot();
  if (!slot) {
    slot = std::make_unique<Browser>();
    if (!slot->without_sandbox_because().empty()) {
      std::cout << "chromium runs without its sandbox: " << slot->without_sandbox_because() << "\n";
    }
  }
  return *slot;
}
struct BrowserEnd : ::testing::Environment {
  void TearDown() override { browser_slot().reset(); }
};
[[maybe_unused]] const ::testing::Environment* const browser_end = ::testing::AddGlobalTestEnvironment(new BrowserEnd);

// ---- The client against a page of the test's own ----

// A page served on the loopback by the test: an input copied into a paragraph after a click, once
// the page's request for /release is answered, which the test lets happen (so that reading the
// paragraph before then finds it empty, however busy the machine), and a button that opens an
// alert.
class OwnSite {
 public:
  OwnSite() {
    server_.Get("/", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard lock(mutex_);
        tokens_.push_back(request.get_param_value("token"));
      }
      response.set_content(
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Own page</title></head><body>"
          "<h1 id=\"heading\">A page of the test's own</h1>"
          "<input id=\"name\"><button id=\"copy\">Copy</button><p id=\"out\"></p>"
          "<button id=\"warn\">Warn</button>"
          "<script src=\"/page.js\"></script></body></html>",
          "text/html; charset=utf-8");
    });
    server_.Get("/page.js", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(
          "document.getElementById('copy').addEventListener('click', () => fetch('/release').then(() => {\n"
          "  document.getElementById('out').textContent = 'typed: ' + document.getElementById('name').value;\n"
          "}));\n"
          "document.getElementById('warn').addEventListener('click', () => alert('warned'));\n",
          "text/javascript");
    });
    server_.Get("/release", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      released_changed_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      response.set_content("released", "text/plain");
    });
    // One request a connection: no connection kept open by the browser holds up the server's end.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound: connections wait in the backlog until the loop takes them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OwnSite() {
    release();
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }
  // Answers the page's request for /release, now and from now on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> tokens_;
  bool released_ = false;
  std::condition_variable released_changed_;
};

TEST(WebDriverClient, DrivesAPageOfItsOwn) {
  OwnSite site;
  ASSERT_GT(site.port(), 0);
  Browser& b = browser();

  // The address carries a secret, which reaches the page and stands in no process's command line.
  const std::string token = random_hex(16);
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/?token=" + token;
  b.navigate(url);
  EXPECT_EQ(b.current_url(), url);
  EXPECT_EQ(site.tokens(), std::vector<std::string>{token});
  EXPECT_EQ(command_lines_with(token), std::vector<std::string>{});

  // Finding: one, none, all.
  const std::optional<Element> heading = b.find("#heading");
  ASSERT_TRUE(heading);
  EXPECT_EQ(b.text(*heading), "A page of the test's own");
  EXPECT_FALSE(b.find("#nothing-of-the-kind"));
  EXPECT_EQ(b.find_all("button").size(), 2u);
  const std::optional<Element> body = b.find("body");
  ASSERT_TRUE(body);
  EXPECT_TRUE(b.find_in(*body, "#copy"));
  EXPECT_FALSE(b.find_in(*heading, "#copy"));

  // Typing and clicking: the copy shows once the site lets it, and the wait sees it come.
  const Element name = b.wait_for("#name");
  const std::string typed = "h\xC3\xA9llo <b>x</b> & 'y'";
  b.send_keys(name, typed);
  EXPECT_EQ(b.property(name, "value"), typed);
  b.click(b.wait_for("#copy"));
  const Element out = b.wait_for("#out");
  EXPECT_EQ(b.text(out), "") << "the copy came before the site let it";
  site.release();
  EXPECT_TRUE(Browser::wait_until([&] { return b.text(out) == "typed: " + typed; }))
      << harness::visible(b.text(out));
  b.clear(name);
  EXPECT_EQ(b.property(name, "value"), "");
  EXPECT_EQ(b.attribute(name, "id"), "name");

  // Scripts, with plain and element arguments.
  EXPECT_EQ(b.execute("return document.title + arguments[0];", {" here"}), "Own page here");
  EXPECT_EQ(b.execute("return arguments[0].tagName;", {Browser::as_argument(*heading)}), "H1");

  // A screenshot as wide and high as the window's inside.
  const std::string shot = ::testing::TempDir() + "webdriver-own-page.png";
  b.screenshot(shot);
  const json inner = b.execute("return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];");
  const auto [width, height] = png_size(hubtest::read_file(shot));
  EXPECT_EQ(width, inner[0].get<std::uint32_t>());
  EXPECT_EQ(height, inner[1].get<std::uint32_t>());
  std::remove(shot.c_str());

  // A dialog the page opens is seen, and stays until dismissed.
  EXPECT_EQ(b.dialog_text(), std::nullopt);
  b.click(b.wait_for("#warn"));
  std::optional<std::string> dialog;
  EXPECT_TRUE(Browser::wait_until([&] { return (dialog = b.dialog_text()).has_value(); }));
  EXPECT_EQ(dialog, "warned");
  b.dismiss_dialog();
  EXPECT_EQ(b.dialog_text(), std::nullopt);
}

// ---- The view of the shared hub ----

// The program's hub, with its view (view.sh --port 0), started again at each start of the hub,
// since stop.sh ends it with the hub.
struct ViewedHub : hubtest::LocalHub {
  std::unique_ptr<hubtest::Process> view;  // ended before the hub's folder goes
  std::string url;                         // the page's address with its token, as view.url has it
};

void start_view(ViewedHub& hub) {
  hub.view.reset();
  hub.url.clear();
  hubtest::Command command;
  command.argv = {hubtest::hubsim_script("view.sh"), "--port", "0", hub.state()};
  command.errors_with_output = true;
  hub.view = std::make_unique<hubtest::Process>(command);
  // Up once it has written its address and printed it.
  std::string line;
  bool up = false;
  hubtest::wait_until(
      [&] {
        const std::string written = hubtest::read_file(hub.path("view.url"));
        if (written.find('\n') != std::string::npos) {
          line = written.substr(0, written.find('\n'));
          up = hub.view->out().find("View: " + line + "\n") != std::string::npos;
        }
        return up || !hub.view->running();
      },
      30s, {hub.state()});
  ASSERT_TRUE(up) << "view.sh: " << harness::visible(hub.view->out());
  hub.url = line;
}

hubtest::SharedHub<ViewedHub> hub(start_view);

// The view's address in parts: the loopback, a free port, 32 random bytes in hex.
struct ViewAddress {
  std::string host;
  int port = 0;
  std::string token;
};
ViewAddress view_address() {
  const std::string url = hub->url;
  static const std::regex form(R"(^http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{64})$)");
  std::smatch parts;
  EXPECT_TRUE(std::regex_match(url, parts, form)) << url;
  if (parts.empty()) return {};
  return {"127.0.0.1", std::stoi(parts[1]), parts[2]};
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A device id as encodeURIComponent gives it, for the address's fragment.
std::string uri_component(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || std::string("-_.!~*'()").find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      static const char* const digits = "0123456789ABCDEF";
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Opens the view's page anew (after a blank page, so that an address that differs only in its
// fragment loads it again) and waits until it says it is connected to the hub.
void open_view(const std::string& fragment = "") {
  ASSERT_FALSE(hub->url.empty()) << "the view did not start";
  Browser& b = browser();
  b.navigate("about:blank");
  b.navigate(hub->url + fragment);
  std::string state;
  const bool connected = Browser::wait_until([&] {
    const json text = b.execute("const e = document.getElementById('hub-state'); return e ? e.textContent : null;");
    state = text.is_string() ? trimmed(text.get<std::string>()) : "(no #hub-state)";
    return state == "connected";
  });
  ASSERT_TRUE(connected) << "hub state: " << state;
}

// The textContent of the first element the selector matches; none when there is none.
std::optional<std::string> text_of(const std::string& css) {
  const json text = browser().execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                                      {css});
  if (!text.is_string()) return std::nullopt;
  return text.get<std::string>();
}

// The class table's row of a device: each cell's textContent under its class, and whether its rate
// cell holds an SVG plot; none while it has no row. The row is found by its attribute's value as the
// page set it, whatever the id holds.
const char* const row_script = R"(
  const row = [...document.querySelectorAll('#class tr[data-device-id]')]
                  .find(r => r.getAttribute('data-device-id') === arguments[0]);
  if (!row) return null;
  const cells = {};
  for (const cell of row.querySelectorAll('td')) for (const name of cell.classList) cells[name] = cell.textContent;
  cells.plot = row.querySelector('td.rate svg') !== null;
  cells.since = row.querySelector('td.connected span.since') !== null;
  return cells;)";
std::optional<json> row_of(const std::string& id) {
  const json row = browser().execute(row_script, {id});
  if (row.is_null()) return std::nullopt;
  return row;
}
std::string cell(const json& row, const std::string& name) {
  return row.contains(name) && row[name].is_string() ? trimmed(row[name].get<std::string>()) : "(no cell " + name + ")";
}

// Waits until the device's row satisfies the condition; gives the last row seen (null: none).
json wait_for_row(const std::string& id, const std::function<bool(const json&)>& holds,
                  std::chrono::milliseconds limit = 10s) {
  json last;
  Browser::wait_until(
      [&] {
        const std::optional<json> row = row_of(id);
        last = row ? *row : json();
        return row && holds(*row);
      },
      limit);
  return last;
}

// The ids of the class table's rows, top to bottom.
std::vector<std::string> row_order() {
  return browser()
      .execute("return [...document.querySelectorAll('#class tr[data-device-id]')]"
               ".map(r => r.getAttribute('data-device-id'));")
      .get<std::vector<std::string>>();
}

// Waits until the element is shown and enabled, so that it takes keys and clicks.
Element usable(const std::string& css) {
  Browser& b = browser();
  const bool ready = Browser::wait_until([&] {
    return b.execute("const e = document.querySelector(arguments[0]);"
                     "return !!e && !e.disabled && e.getClientRects().length > 0;",
                     {css}) == true;
  });
  EXPECT_TRUE(ready) << css << " is not shown, or disabled";
  return b.wait_for(css);
}

// Types into a field of a form, in place of what it held.
void fill(const std::string& css, const std::string& text) {
  Browser& b = browser();
  const Element field = usable(css);
  b.clear(field);
  if (!text.empty()) b.send_keys(field, text);
}

// A result element's answer as "STATUS JSON" (the HTTP status it keeps, the hub's JSON it folds
// away); empty until it has one.
std::string answer_text(const std::string& result) {
  const json shown = browser().execute(R"(
    const e = document.querySelector(arguments[0]);
    if (!e || !e.dataset.status) return null;
    const pre = e.querySelector('details pre');
    return e.dataset.status + ' ' + (pre ? pre.textContent : '');)",
                                       {result});
  return shown.is_string() ? shown.get<std::string>() : "";
}

// The words a result element says first.
std::string words_of(const std::string& result) { return trimmed(text_of(result + " .words").value_or("")); }

// Clicks the button and waits until the result element shows an answer; gives it as
// answer_text() does.
std::string submit(const std::string& button, const std::string& result) {
  Browser& b = browser();
  b.click(usable(button));
  std::string text;
  Browser::wait_until([&] { return !(text = answer_text(result)).empty(); }, 20s);
  return text;
}

// The JSON after a result's status; null when the rest is no JSON.
json answer_of(const std::string& result) {
  const std::size_t blank = result.find(' ');
  if (blank == std::string::npos) return nullptr;
  const json answer = json::parse(result.substr(blank + 1), nullptr, false);
  return answer.is_discarded() ? json() : answer;
}

// skypost as the tests run it, sending its five messages for this device and ending at once.
void run_skypost(const std::string& connection_string) {
  hubtest::Command command = hubtest::course_program("skypost");
  command.input = "\n";
  command.env = {{"IOTHUB_DEVICE_CONNECTION_STRING", connection_string}, {"SSL_CERT_FILE", hub->ca_file()}};
  command.unset = {"SSL_CERT_DIR"};
  const hubtest::Finished run = hubtest::run(command, 30s);
  EXPECT_TRUE(run.exited && run.exit_status == 0) << harness::visible(run.out) << harness::visible(run.err);
  EXPECT_EQ(hubtest::count_of(run.out, "Confirmation callback received for message"), 5u) << harness::visible(run.out);
}

// The address with the token is for opening the page only: once loaded, neither the address bar
// (history, a projector, a screen share) nor a cookie holds the token, and a reload in the same tab
// still shows the class, from the tab's own keeping.
TEST(ViewPage, TheAddressHoldsNoTokenOnceLoadedAndAReloadStillWorks) {
  const std::string id = "view-reloaded";
  hubtest::key_of_device(*hub, id);
  const ViewAddress address = view_address();
  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  Browser& b = browser();
  const std::string shown_at = b.execute("return location.href;").get<std::string>();
  EXPECT_EQ(shown_at.find(address.token), std::string::npos) << shown_at;
  EXPECT_EQ(shown_at.find("token"), std::string::npos) << shown_at;
  EXPECT_EQ(shown_at, "http://127.0.0.1:" + std::to_string(address.port) + "/#device=" + uri_component(id));
  EXPECT_EQ(b.current_url(), shown_at);
  EXPECT_EQ(b.execute("return document.cookie;"), "");

  b.execute("window.viewTestMark = 'before the reload';");
  b.refresh();
  std::string state;
  EXPECT_TRUE(Browser::wait_until([&] {
    const json text = b.execute(
        "if (window.viewTestMark) return 'not reloaded';"
        "const e = document.getElementById('hub-state'); return e ? e.textContent : null;");
    state = text.is_string() ? trimmed(text.get<std::string>()) : "(no #hub-state)";
    return state == "connected";
  })) << "after the reload: " << state;
  const json row = wait_for_row(id, [](const json&) { return true; });
  EXPECT_EQ(cell(row, "device-id"), id) << row.dump();
  EXPECT_TRUE(Browser::wait_until([&] { return text_of("#device-title") == id; }))
      << "the device's view after the reload: " << text_of("#device-title").value_or("none");
  EXPECT_EQ(b.execute("return location.href;"), shown_at);
}

TEST(ViewClass, ShowsADeviceConnectAndItsCountRiseAsSkypostSends) {
  const std::string sender = "view-sender";
  const std::string connection_string = hub->add_device(sender);
  ASSERT_NO_FATAL_FAILURE(open_view());
  Browser& b = browser();
  // A mark that a reload would take away: every change below comes without one.
  b.execute("window.viewTestMark = 'not reloaded';");

  // Registered, not connected, nothing sent yet.
  json row = wait_for_row(sender, [](const json& r) { return cell(r, "connected").starts_with("no"); });
  EXPECT_EQ(cell(row, "connected"), "no") << row.dump();
  EXPECT_EQ(cell(row, "device-id"), sender) << row.dump();
  EXPECT_EQ(cell(row, "enabled"), "yes") << row.dump();
  EXPECT_EQ(cell(row, "since-view"), "0") << row.dump();
  EXPECT_EQ(cell(row, "last-minute"), "0") << row.dump();
  EXPECT_TRUE(row.is_object() && row.value("plot", false)) << row.dump();

  // A device registered while the page is open gets a row; one that connects shows as connected,
  // with the time since when, and as not connected once it has gone.
  const std::string newcomer = "view-newcomer";
  hubtest::key_of_device(*hub, newcomer);
  row = wait_for_row(newcomer, [](const json& r) { return cell(r, "connected").starts_with("no"); });
  ASSERT_FALSE(row.is_null()) << "no row for a device registered after the page opened";
  {
    hubtest::Device device(*hub, newcomer);
    ASSERT_EQ(device.connack(), 0);
    row = wait_for_row(newcomer, [](const json& r) { return cell(r, "connected").starts_with("yes"); });
    EXPECT_TRUE(cell(row, "connected").starts_with("yes")) << row.dump();
    EXPECT_TRUE(row.is_object() && row.value("since", false)) << "no span.since: " << row.dump();
  }
  row = wait_for_row(newcomer, [](const json& r) { return cell(r, "connected") == "no"; });
  EXPECT_EQ(cell(row, "connected"), "no") << row.dump();

  // skypost sends five messages a run: the counts follow, and its last message shows.
  // (The count since the view started comes from its monitor, the last minute's from the hub's
  // status, polled: one may show a moment before the other.)
  run_skypost(connection_string);
  row = wait_for_row(sender, [](const json& r) { return cell(r, "since-view") == "5" && cell(r, "last-minute") == "5"; });
  EXPECT_EQ(cell(row, "since-view"), "5") << row.dump();
  EXPECT_EQ(cell(row, "last-minute"), "5") << row.dump();
  EXPECT_NE(cell(row, "last-message"), "") << row.dump();
  run_skypost(connection_string);
  row = wait_for_row(sender,
                     [](const json& r) { return cell(r, "since-view") == "10" && cell(r, "last-minute") == "10"; });
  EXPECT_EQ(cell(row, "since-view"), "10") << row.dump();
  EXPECT_EQ(cell(row, "last-minute"), "10") << row.dump();
  EXPECT_EQ(b.execute("return window.viewTestMark;"), "not reloaded");

  // The header of the ids' column sorts the rows by id, one way and then the other.
  const char* const id_header = R"(
    const cell = document.querySelector('#class tr[data-device-id] td.device-id');
    if (!cell) return null;
    const header = document.querySelectorAll('#class thead th')[cell.cellIndex];
    return header && header.hasAttribute('data-sort') ? header : null;)";
  const std::optional<Element> header = Browser::element_of(b.execute(id_header));
  ASSERT_TRUE(header) << "no th[data-sort] above the ids";
  std::vector<std::string> ascending = row_order();
  std::sort(ascending.begin(), ascending.end());
  std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  ASSERT_GE(ascending.size(), 2u);
  b.click(*header);
  std::vector<std::string> first;
  EXPECT_TRUE(Browser::wait_until([&] {
    first = row_order();
    return first == ascending || first == descending;
  })) << ::testing::PrintToString(first);
  const std::optional<Element> header_again = Browser::element_of(b.execute(id_header));
  ASSERT_TRUE(header_again);
  b.click(*header_again);
  const std::vector<std::string> second = first == ascending ? descending : ascending;
  std::vector<std::string> now;
  EXPECT_TRUE(Browser::wait_until([&] { return (now = row_order()) == second; })) << ::testing::PrintToString(now);

  // The class at a glance, kept with the test's output.
  const std::string shot = std::string(VIEW_TEST_OUTPUT_DIR) + "/view-class.png";
  b.screenshot(shot);
  const auto [width, height] = png_size(hubtest::read_file(shot));
  EXPECT_GT(width, 0u);
  EXPECT_GT(height, 0u);
  std::cout << "The class view: " << shot << "\n";
}

// Whether the exercise is done: skypost connects, sends five and goes, so "connected" always says
// no; the last session says when it was, how many messages it brought and how it ended, in the
// class table and on the device's page.
TEST(ViewClass, ShowsTheLastSessionAfterSkypostInTheTableAndOnTheDevicesPage) {
  const std::string id = "view-session";
  const std::string connection_string = hub->add_device(id);
  ASSERT_NO_FATAL_FAILURE(open_view());
  json row = wait_for_row(id, [](const json& r) { return cell(r, "last-session") == "-"; });
  EXPECT_EQ(cell(row, "last-session"), "-") << "a session before any: " << row.dump();

  // One held open shows as going on, with its count so far.
  {
    hubtest::Device device(*hub, id);
    ASSERT_EQ(device.connack(), 0);
    row = wait_for_row(id, [](const json& r) { return cell(r, "last-session").starts_with("since "); });
    EXPECT_TRUE(std::regex_match(cell(row, "last-session"), std::regex(R"(since [0-9: -]+: 0 messages so far)")))
        << row.dump();
  }

  run_skypost(connection_string);
  const std::regex done(R"([0-9: -]+ to [0-9: -]+: 5 messages, \S.*)");
  row = wait_for_row(id, [&](const json& r) { return std::regex_match(cell(r, "last-session"), done); });
  const std::string session = cell(row, "last-session");
  EXPECT_TRUE(std::regex_match(session, done)) << row.dump();

  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  std::optional<std::string> shown;
  EXPECT_TRUE(Browser::wait_until([&] { return (shown = text_of("#device-session")) == "Last session: " + session; }))
      << shown.value_or("(no #device-session)");
  EXPECT_TRUE(Browser::wait_until([&] {
    shown = text_of("#device-record");
    return shown && std::regex_match(*shown, std::regex(R"(First message [0-9: -]+; 5 messages in all)"));
  })) << shown.value_or("(no #device-record)");
}

// The class as a file from the page: the same columns as class-status.sh --csv, names included,
// fetched with the token in a header (no address the page asks for carries it).
TEST(ViewClass, DownloadsTheClassAsClassStatusWritesItsCsv) {
  const std::string id = "view-csv";
  hub->add_device(id);
  ASSERT_NO_FATAL_FAILURE(open_view());
  Browser& b = browser();
  wait_for_row(id, [](const json& r) { return cell(r, "device-id") == "view-csv"; });
  // The file the page hands to the browser, kept for the test instead of saved.
  b.execute(R"(
    window.viewTestCsv = null; window.viewTestCsvName = null;
    const made = URL.createObjectURL.bind(URL);
    URL.createObjectURL = (blob) => { blob.text().then((text) => { window.viewTestCsv = text; }); return made(blob); };
    HTMLAnchorElement.prototype.click = function () { window.viewTestCsvName = this.download; };)");
  b.click(b.wait_for("#class-csv"));
  json file;
  EXPECT_TRUE(Browser::wait_until([&] { return (file = b.execute("return window.viewTestCsv;")).is_string(); }));
  ASSERT_TRUE(file.is_string()) << "no file made";
  const std::string csv = file.get<std::string>();
  EXPECT_TRUE(std::regex_match(b.execute("return window.viewTestCsvName;").get<std::string>(),
                               std::regex(R"(class-[0-9]{4}-[0-9]{2}-[0-9]{2}\.csv)")));

  hubtest::Command command{.argv = {hubtest::hubsim_script("class-status.sh"), "--csv", hub->state()}};
  const hubtest::Finished run = hubtest::run(command, 30s);
  ASSERT_TRUE(run.exited && run.exit_status == 0) << harness::visible(run.err);
  const auto first_line = [](const std::string& text) { return text.substr(0, text.find("\r\n")); };
  EXPECT_EQ(first_line(csv), first_line(run.out));
  EXPECT_TRUE(first_line(csv).starts_with("DEVICE,NAME,")) << first_line(csv);
  EXPECT_NE(csv.find("\r\nview-csv,"), std::string::npos) << harness::visible(csv);
  const auto lines = [](const std::string& text) { return hubtest::count_of(text, "\r\n"); };
  EXPECT_EQ(lines(csv), lines(run.out)) << harness::visible(csv) << harness::visible(run.out);

  std::optional<std::string> words;
  EXPECT_TRUE(Browser::wait_until([&] {
    words = text_of("#class-csv-result");
    return words && words->starts_with("saved as class-");
  })) << words.value_or("(none)");
  const json asked = b.execute(
      "return performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.includes('class.csv'));");
  ASSERT_TRUE(asked.is_array() && !asked.empty()) << asked.dump();
  for (const json& address : asked) EXPECT_EQ(address.get<std::string>().find("token"), std::string::npos) << address;
}

// The whole class at once, for a lesson's start and end: asked, confirmed (or not), every device
// switched through the owner's requests, and one line on what it did. The class is enabled again
// at the end whatever happens, for the tests that follow on the same hub.
TEST(ViewClass, DisablesAndEnablesTheWholeClassOnceConfirmed) {
  struct EnableAll {
    ~EnableAll() {
      hubtest::Command command{.argv = {hubtest::hubsim_script("set-device-enabled.sh"), "--all", hub->state(), "true"}};
      (void)hubtest::run(command, 30s);
    }
  } enable_all;
  const std::string id = "view-whole-class";
  hubtest::key_of_device(*hub, id);
  hubtest::Device device(*hub, id);
  ASSERT_EQ(device.connack(), 0);
  ASSERT_NO_FATAL_FAILURE(open_view());
  Browser& b = browser();
  wait_for_row(id, [](const json& r) { return cell(r, "connected").starts_with("yes"); });
  const std::size_t registered = row_order().size();
  ASSERT_GE(registered, 1u);
  const std::string count = std::to_string(registered);
  const auto words_when = [&](const std::string& start) {
    std::optional<std::string> words;
    Browser::wait_until([&] { return (words = text_of("#all-result")) && words->starts_with(start); });
    return words.value_or("(no #all-result)");
  };

  // Asked, then cancelled: nothing changes.
  b.click(b.wait_for("#all-disable"));
  EXPECT_EQ(text_of("#all-question"), "Disable all " + count + " devices? Their connections are cut and their logins refused.");
  b.click(b.wait_for("#all-no"));
  EXPECT_EQ(words_when("nothing"), "nothing changed");
  EXPECT_EQ(b.execute("return document.getElementById('all-confirm').hidden;"), true);
  EXPECT_FALSE(device.wait_until_disconnected(1s)) << "cut off without a confirmation";

  b.click(b.wait_for("#all-disable"));
  b.click(b.wait_for("#all-yes"));
  EXPECT_EQ(words_when("all "), "all " + count + " devices disabled (" + count +
                                    " of them were enabled): their connections are cut and their logins refused");
  EXPECT_TRUE(device.wait_until_disconnected(10s)) << "still connected once the class was disabled";
  std::vector<std::string> shown;
  EXPECT_TRUE(Browser::wait_until([&] {
    shown.clear();
    for (const std::string& row : row_order()) {
      const std::optional<json> cells = row_of(row);
      if (!cells || cell(*cells, "enabled") != "no") shown.push_back(row);
    }
    return shown.empty();
  })) << "still enabled: " << ::testing::PrintToString(shown);
  {
    hubtest::Device refused(*hub, id);
    EXPECT_NE(refused.connack(), 0) << "a device of a disabled class got in";
  }

  b.click(b.wait_for("#all-enable"));
  EXPECT_EQ(text_of("#all-question"), "Enable all " + count + " devices? They may connect again with their keys.");
  b.click(b.wait_for("#all-yes"));
  EXPECT_EQ(words_when("all "), "all " + count + " devices enabled (" + count +
                                    " of them were disabled): they may connect again with their keys");
  wait_for_row(id, [](const json& r) { return cell(r, "enabled") == "yes"; });
  hubtest::Device back(*hub, id);
  EXPECT_EQ(back.connack(), 0) << "a device of an enabled class kept out";
}

// How to connect, on the page for the teacher to read out: the HostName the connection files carry,
// the port, and the fingerprint of the CA that start.sh printed.
TEST(ViewClass, ShowsHowToConnectAsTheConnectionFilesAndStartShHaveIt) {
  const std::string connection_string = hub->add_device("view-connect");
  std::smatch host;
  ASSERT_TRUE(std::regex_search(connection_string, host, std::regex("HostName=([^;]+)"))) << connection_string;
  ASSERT_FALSE(hub->ca_fingerprint().empty());
  ASSERT_NO_FATAL_FAILURE(open_view());
  const std::map<std::string, std::string> wanted = {{"#connect-host", host[1].str()},
                                                     {"#connect-port", "8883"},
                                                     {"#connect-fingerprint", hub->ca_fingerprint()}};
  for (const auto& [where, text] : wanted) {
    std::optional<std::string> shown;
    EXPECT_TRUE(Browser::wait_until([&] { return (shown = text_of(where)) == text; }))
        << where << ": " << shown.value_or("(none)") << " instead of " << text;
  }
  const std::optional<std::string> names = text_of("#connect-names");
  EXPECT_NE(names.value_or("").find("localhost"), std::string::npos) << names.value_or("(none)");
  EXPECT_EQ(text_of("#connect-ca"), "Each device trusts the hub with " + hub->path("ca.crt") +
                                        "; a student checks that its fingerprint is the one above.");
}

// The machines that could not log in, with what to do, are listed while the hub's status lists
// them, and nothing shows while it lists none: the page follows the class answer either way.
TEST(ViewClass, ListsTheMachinesThatCouldNotLogInAsTheHubsStatusDoes) {
  ASSERT_NO_FATAL_FAILURE(open_view());
  Browser& b = browser();
  json seen;
  EXPECT_TRUE(Browser::wait_until([&] {
    seen = b.execute(R"(
      const asked = new XMLHttpRequest();
      asked.open('GET', '/api/class', false);
      asked.setRequestHeader('X-Hubsim-Token', sessionStorage.getItem('hubsim-view-token'));
      asked.send();
      const failures = JSON.parse(asked.responseText).loginFailures;
      return { listed: Array.isArray(failures) ? failures.length : 0,
               hidden: document.getElementById('login-failures').hidden,
               shown: document.querySelectorAll('#login-failure-list li').length };)");
    return seen.is_object() && seen["hidden"] == (seen["listed"] == 0) &&
           (seen["listed"] == 0 || seen["shown"] == seen["listed"]);
  })) << seen.dump();
}

// A screenshot once the page has painted what the test last did to it (two frames later).
void painted_screenshot(const std::string& path) {
  Browser& b = browser();
  b.execute("window.viewTestPainted = false;"
            "requestAnimationFrame(() => requestAnimationFrame(() => { window.viewTestPainted = true; }));");
  EXPECT_TRUE(Browser::wait_until([&] { return b.execute("return window.viewTestPainted;") == true; }));
  b.screenshot(path);
  std::cout << "Screenshot: " << path << "\n";
}

// A page open when the view loses the hub, or the page loses the view: its header says so at
// once (no green "connected" beside it), and every figure is marked with the time it was last true.
struct Loss : harness::Row {
  std::function<void()> lose;
  std::string words;       // how the header's word on the hub begins then
  bool stream_lost;        // the page says its live updates are lost
};

class ViewLive : public ::testing::TestWithParam<Loss> {};

TEST_P(ViewLive, SaysWhatIsLostAndMarksEveryFigureAsOfWhenItWasTrue) {
  const Loss& row = GetParam();
  const std::string id = "view-live";
  hubtest::key_of_device(*hub, id);
  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  Browser& b = browser();
  ASSERT_FALSE(wait_for_row(id, [](const json&) { return true; }).is_null());
  EXPECT_EQ(b.execute("return [...document.querySelectorAll('.as-of')].filter(e => !e.hidden).length;"), 0)
      << "figures marked as old while live";
  // (The page keeps the time it was last live to the second.)
  const std::string before = b.execute("const t = new Date(Date.now() - 2000); return [t.getHours(), t.getMinutes(), t.getSeconds()]"
                                       ".map(n => String(n).padStart(2, '0')).join(':');")
                                 .get<std::string>();
  struct RestartAfter {
    ~RestartAfter() { hub.restart(); }
  } restart_after;
  row.lose();

  const char* const shown = R"(
    const line = document.getElementById('hub-line');
    return {state: document.getElementById('hub-state').textContent, up: line.classList.contains('up'),
            down: line.classList.contains('down'), stream: !document.getElementById('stream-state').hidden,
            marks: [...document.querySelectorAll('.as-of')].map(e => e.hidden ? '(hidden)' : e.textContent)};)";
  json seen;
  // The page hears of either loss as it happens (a closed stream, the view's class event).
  const bool told = Browser::wait_until(
      [&] {
        seen = b.execute(shown);
        return seen["state"].get<std::string>().starts_with(row.words);
      },
      5s);
  EXPECT_TRUE(told) << seen.dump();
  EXPECT_FALSE(seen.value("up", true)) << seen.dump();
  EXPECT_TRUE(seen.value("down", false)) << seen.dump();
  EXPECT_EQ(seen.value("stream", false), row.stream_lost) << seen.dump();
  // Marks in the header, over the class table and on the device's page.
  ASSERT_TRUE(seen["marks"].is_array() && seen["marks"].size() >= 3u) << seen.dump();
  static const std::regex as_of("^as of ([0-9]{2}:[0-9]{2}:[0-9]{2})$");
  for (const json& mark : seen["marks"]) {
    std::smatch parts;
    const std::string text = mark.get<std::string>();
    ASSERT_TRUE(std::regex_match(text, parts, as_of)) << seen.dump();
    // True until the loss: not before the page was last seen live (within a day).
    EXPECT_GE(parts[1].str(), before) << seen.dump();
  }
  painted_screenshot(std::string(VIEW_TEST_OUTPUT_DIR) + "/view-lost-" + row.name + ".png");
}

INSTANTIATE_TEST_SUITE_P(
    View, ViewLive,
    ::testing::Values(Loss{"broker_killed", [] { hub->kill_broker(); }, "the view does not reach the hub", false},
                      Loss{"hub_stopped", [] { hub->stop(); }, "the view does not answer", true},
                      Loss{"view_killed",
                           [] {
                             const std::string pid = hubtest::read_file(hub->path("view.pid"));
                             ASSERT_FALSE(pid.empty());
                             ::kill(std::stoi(pid), SIGKILL);
                           },
                           "the view does not answer", true}),
    harness::RowName());

TEST(ViewDevice, ShowsTelemetryAndTwinAndReachesTheDeviceThroughEachForm) {
  const std::string id = "view-reached";
  hubtest::key_of_device(*hub, id);
  hubtest::Device device(*hub, id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  device.answer_methods(200, R"({"done":"by the test device","n":[1,2]})");
  const std::optional<hubtest::Received> reported =
      device.twin_request("$iothub/twin/PATCH/properties/reported/", R"({"firmware":"1.2.3"})");
  ASSERT_TRUE(reported && reported->topic.starts_with("$iothub/twin/res/204/")) << (reported ? reported->topic : "none");

  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  Browser& b = browser();
  EXPECT_TRUE(Browser::wait_until([&] { return text_of("#device-title") == id; })) << text_of("#device-title").value_or("none");

  // Telemetry as it arrives, newest first, its properties apart.
  ASSERT_TRUE(device.publish("devices/" + id + "/messages/events/kind=reading&%24.ct=application%2Fjson", R"({"t":21.5})"));
  ASSERT_TRUE(device.publish("devices/" + id + "/messages/events/kind=second", "second message"));
  EXPECT_TRUE(Browser::wait_until([&] { return b.find_all("#telemetry li.message").size() == 2; }));
  const json messages = b.execute(R"(
    return [...document.querySelectorAll('#telemetry li.message')].map(li => {
      const part = name => { const e = li.querySelector('.' + name); return e ? e.textContent : null; };
      return {received: part('received'), system: part('system-properties'),
              application: part('application-properties'), body: part('body')};
    });)");
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["body"], "second message") << messages.dump();
  EXPECT_EQ(messages[1]["body"], R"({"t":21.5})") << messages.dump();
  const std::string application = messages[1].value("application", "");
  const std::string system = messages[1].value("system", "");
  EXPECT_NE(application.find("kind"), std::string::npos) << messages.dump();
  EXPECT_NE(application.find("reading"), std::string::npos) << messages.dump();
  EXPECT_EQ(application.find("application/json"), std::string::npos) << "a system property among the application's";
  EXPECT_NE(system.find("application/json"), std::string::npos) << messages.dump();
  EXPECT_EQ(system.find("reading"), std::string::npos) << "an application property among the system's";
  EXPECT_NE(trimmed(messages[1].value("received", "")), "") << messages.dump();

  // The twin, both sides with their versions.
  std::string twin;
  EXPECT_TRUE(Browser::wait_until([&] {
    twin = text_of("#twin").value_or("");
    return twin.find("1.2.3") != std::string::npos;
  })) << twin;
  EXPECT_NE(twin.find("firmware"), std::string::npos) << twin;
  EXPECT_NE(twin.find("$version"), std::string::npos) << twin;

  // A direct method: the device gets the call with its payload, the page shows its answer.
  fill("#method-name", "restart");
  fill("#method-payload", R"({"delay": 2})");
  fill("#method-timeout", "5");
  const std::string method_result = submit("#method-send", "#method-result");
  EXPECT_TRUE(method_result.starts_with("200 ")) << method_result;
  const json method_answer = answer_of(method_result);
  ASSERT_TRUE(method_answer.is_object()) << method_result;
  EXPECT_EQ(method_answer.value("status", 0), 200) << method_result;
  EXPECT_EQ(method_answer.value("payload", json()), json::parse(R"({"done":"by the test device","n":[1,2]})"))
      << method_result;
  const std::optional<hubtest::Received> call = device.message_on("$iothub/methods/POST/restart/");
  ASSERT_TRUE(call);
  EXPECT_EQ(json::parse(call->payload, nullptr, false), json::parse(R"({"delay":2})")) << call->payload;

  // A desired patch reaches the device, and the twin shows it.
  fill("#desired-patch", R"({"colour": "green", "level": 3})");
  const std::string desired_result = submit("#desired-send", "#desired-result");
  EXPECT_TRUE(desired_result.starts_with("200 ")) << desired_result;
  const std::optional<hubtest::Received> patch = device.message_on("$iothub/twin/PATCH/properties/desired/");
  ASSERT_TRUE(patch);
  const json patched = json::parse(patch->payload, nullptr, false);
  ASSERT_TRUE(patched.is_object()) << patch->payload;
  EXPECT_EQ(patched.value("colour", ""), "green") << patch->payload;
  EXPECT_EQ(patched.value("level", 0), 3) << patch->payload;
  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  EXPECT_TRUE(Browser::wait_until([&] {
    twin = text_of("#twin").value_or("");
    return twin.find("green") != std::string::npos && twin.find("1.2.3") != std::string::npos;
  })) << twin;
  // The telemetry window outlives the page's reload (the page asks for it apart from the twin).
  std::size_t shown = 0;
  EXPECT_TRUE(Browser::wait_until([&] {
    shown = b.find_all("#telemetry li.message").size();
    return shown == 2;
  })) << shown << " messages shown";

  // A cloud-to-device message with properties, one a line.
  fill("#c2d-body", "switch the light on");
  fill("#c2d-properties", "colour=dark red\nn=1&2");
  const std::string c2d_result = submit("#c2d-send", "#c2d-result");
  EXPECT_TRUE(c2d_result.starts_with("200 ")) << c2d_result;
  const std::optional<hubtest::Received> c2d = device.message_on("devices/" + id + "/messages/devicebound/");
  ASSERT_TRUE(c2d);
  EXPECT_EQ(c2d->payload, "switch the light on");
  EXPECT_TRUE(c2d->topic.starts_with("devices/" + id + "/messages/devicebound/colour=dark%20red&n=1%262&")) << c2d->topic;
}

TEST(ViewDevice, DisablingCutsTheDeviceOffAndEnablingLetsItIn) {
  const std::string id = "view-switched";
  hubtest::key_of_device(*hub, id);
  hubtest::Device device(*hub, id);
  ASSERT_EQ(device.connack(), 0);
  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  Browser& b = browser();
  const Element toggle = b.wait_for("#device-enabled");
  EXPECT_TRUE(Browser::wait_until([&] { return b.property(toggle, "checked") == true; }));

  b.click(toggle);
  std::string result;
  EXPECT_TRUE(Browser::wait_until([&] { return (result = answer_text("#enabled-result")).starts_with("200 "); }))
      << result;
  EXPECT_EQ(words_of("#enabled-result"), id + " is disabled: cut off and refused until enabled again");
  EXPECT_TRUE(device.wait_until_disconnected(10s)) << "still connected once disabled";
  json row = wait_for_row(id, [](const json& r) { return cell(r, "enabled") == "no" && cell(r, "connected") == "no"; });
  EXPECT_EQ(cell(row, "enabled"), "no") << row.dump();
  EXPECT_EQ(cell(row, "connected"), "no") << row.dump();
  {
    hubtest::Device refused(*hub, id);
    EXPECT_NE(refused.connack(), 0) << "a disabled device got in";
  }
  row = wait_for_row(id, [](const json& r) { return cell(r, "last-refusal") != ""; });
  EXPECT_NE(cell(row, "last-refusal"), "") << row.dump();
  EXPECT_EQ(b.property(toggle, "checked"), false);

  // The page's own result text goes, so that the next answer is seen to come.
  b.execute("const e = document.getElementById('enabled-result'); e.textContent = ''; delete e.dataset.status;");
  b.click(toggle);
  EXPECT_TRUE(Browser::wait_until([&] { return (result = answer_text("#enabled-result")).starts_with("200 "); }))
      << result;
  EXPECT_EQ(words_of("#enabled-result"), id + " is enabled: it may connect");
  row = wait_for_row(id, [](const json& r) { return cell(r, "enabled") == "yes"; });
  EXPECT_EQ(cell(row, "enabled"), "yes") << row.dump();
  hubtest::Device back(*hub, id);
  EXPECT_EQ(back.connack(), 0) << "an enabled device kept out";
}

// Two students' pages in turn: each starts with its own forms, every button names its device, and
// every answer says in words what happened to which device, the hub's JSON folded under it.
TEST(ViewDevice, EachDevicesFormsAreItsOwnAndEveryAnswerNamesItsDevice) {
  const std::string anna = "anna.mueller", ben = "ben.okafor", cara = "cara.silent";
  for (const std::string& id : {anna, ben, cara}) hubtest::key_of_device(*hub, id);
  hubtest::Device anna_device(*hub, anna);
  ASSERT_EQ(anna_device.connack(), 0);
  anna_device.subscribe_all();
  hubtest::Device cara_device(*hub, cara);  // connected, never reads its cloud-to-device messages
  ASSERT_EQ(cara_device.connack(), 0);
  Browser& b = browser();
  const auto go_to = [&](const std::string& id) {
    b.execute("location.hash = '#device=' + encodeURIComponent(arguments[0]);", {id});
    EXPECT_TRUE(Browser::wait_until([&] { return text_of("#device-title") == id; })) << id;
  };
  const auto fields = [&] {
    return b.execute("return ['desired-patch', 'method-name', 'method-payload', 'method-timeout', 'c2d-body',"
                     " 'c2d-properties'].map(f => document.getElementById(f).value);");
  };
  const json empty = {"", "", "", "30", "", ""};

  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(anna)));
  EXPECT_TRUE(Browser::wait_until([&] { return text_of("#device-title") == anna; }));
  EXPECT_EQ(fields(), empty);
  fill("#desired-patch", R"({"for": "anna"})");
  fill("#c2d-body", "for anna");
  fill("#c2d-properties", "to=anna");

  // Another student's page: nothing of Anna's, its own name on every button.
  go_to(ben);
  EXPECT_EQ(fields(), empty) << "a form of another device's page";
  EXPECT_EQ(trimmed(text_of("#c2d-send").value_or("")), "Send to " + ben);
  EXPECT_EQ(trimmed(text_of("#desired-send").value_or("")), "Send patch to " + ben);
  EXPECT_EQ(trimmed(text_of("#method-send").value_or("")), "Call on " + ben);
  EXPECT_EQ(trimmed(text_of("label.switch").value_or("")), ben + " may connect");
  fill("#c2d-body", "for ben");
  std::string answer = submit("#c2d-send", "#c2d-result");
  EXPECT_TRUE(answer.starts_with("200 ")) << answer;
  EXPECT_EQ(answer_of(answer).value("result", ""), "queued") << answer;
  EXPECT_TRUE(words_of("#c2d-result").starts_with("queued: " + ben + " is not connected")) << words_of("#c2d-result");
  EXPECT_EQ(b.execute("return document.querySelector('#c2d-result details').open;"), false) << "the JSON not folded";

  // Back on Anna's page: her drafts, as she left them, and no answer of Ben's.
  go_to(anna);
  EXPECT_EQ(fields(), json({R"({"for": "anna"})", "", "", "30", "for anna", "to=anna"}));
  EXPECT_EQ(words_of("#c2d-result"), "");
  answer = submit("#c2d-send", "#c2d-result");
  EXPECT_EQ(answer_of(answer).value("result", ""), "sent") << answer;
  EXPECT_EQ(words_of("#c2d-result"), "sent to " + anna);
  const std::optional<hubtest::Received> c2d = anna_device.message_on("devices/" + anna + "/messages/devicebound/");
  ASSERT_TRUE(c2d);
  EXPECT_EQ(c2d->payload, "for anna");

  // A patch with a slip is refused with where the slip is, and reaches no one.
  fill("#desired-patch", "{\"interval\": 5,\n  \"colour\": }");
  answer = submit("#desired-send", "#desired-result");
  EXPECT_TRUE(answer.starts_with("400 ")) << answer;
  EXPECT_NE(words_of("#desired-result").find("line 2, column 13"), std::string::npos) << words_of("#desired-result");
  EXPECT_TRUE(words_of("#desired-result").starts_with("patch not sent to " + anna)) << words_of("#desired-result");
  for (const hubtest::Received& received : anna_device.received())
    EXPECT_FALSE(received.topic.starts_with("$iothub/twin/PATCH/properties/desired/")) << received.topic;

  // A device that is connected but has never asked for its messages may never read one.
  go_to(cara);
  fill("#c2d-body", "for cara");
  answer = submit("#c2d-send", "#c2d-result");
  EXPECT_EQ(answer_of(answer).value("result", ""), "queued") << answer;
  EXPECT_NE(words_of("#c2d-result").find(cara + " is connected but has never read its cloud-to-device messages, so it may never read them"),
            std::string::npos)
      << words_of("#c2d-result");
  painted_screenshot(std::string(VIEW_TEST_OUTPUT_DIR) + "/view-forms.png");
}

// A class of 30 from a CSV roster, on a laptop and on a phone: names beside the ids, a search over
// both, the titles kept in view while the table scrolls down and the ids while it scrolls sideways,
// the columns sorted from the keyboard with the rows that have no value last.
TEST(ViewClass, AClassOfThirtyOnALaptopAndAPhone) {
  std::string roster = "id,name,email\n";
  std::map<std::string, std::string> names;
  for (int n = 1; n <= 30; ++n) {
    const std::string id = "class-" + std::string(n < 10 ? "0" : "") + std::to_string(n);
    // The last four have no name.
    const std::string name = n <= 26 ? std::string("Pupil ") + static_cast<char>('Z' - (n - 1)) + "." : "";
    names[id] = name;
    roster += id + "," + name + "," + id + "@school.example\n";
  }
  const std::string folder = ::testing::TempDir() + "view-class-of-thirty";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/roster.csv") << roster;
  const hubtest::ScriptRun added = hub->run_script("add-class.sh", {folder + "/roster.csv", folder + "/out"});
  ASSERT_EQ(added.status, 0) << added.err;

  Browser& b = browser();
  struct Restore {
    ~Restore() { browser().set_window_size(1400, 900); }
  } restore;
  b.set_window_size(1366, 900);
  ASSERT_NO_FATAL_FAILURE(open_view());
  json row = wait_for_row("class-30", [](const json&) { return true; });
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(cell(row, "name"), "");
  row = wait_for_row("class-02", [](const json&) { return true; });
  EXPECT_EQ(cell(row, "name"), "Pupil Y.") << row.dump();

  // The search keeps the rows whose id or name holds the text, in any case.
  fill("#search", "pupil x");
  const auto shown_ids = [&] {
    return b.execute("return [...document.querySelectorAll('#class tr[data-device-id]')].filter(r => !r.hidden)"
                     ".map(r => r.getAttribute('data-device-id'));")
        .get<std::vector<std::string>>();
  };
  std::vector<std::string> shown;
  EXPECT_TRUE(Browser::wait_until([&] { return (shown = shown_ids()) == std::vector<std::string>{"class-03"}; }))
      << ::testing::PrintToString(shown);
  fill("#search", "CLASS-");
  EXPECT_TRUE(Browser::wait_until([&] { return (shown = shown_ids()).size() == 30; })) << ::testing::PrintToString(shown);

  // Sorted by name from the keyboard: ascending, then descending, those without a name last.
  const std::optional<Element> name_sort = Browser::element_of(b.execute(
      "const th = document.querySelector('#class th[data-sort=\"name\"]'); return th ? th.querySelector('button') : null;"));
  ASSERT_TRUE(name_sort) << "no button in the name column's title";
  const auto names_shown = [&] {
    std::vector<std::string> in_order;
    for (const std::string& id : shown_ids()) in_order.push_back(names[id]);
    return in_order;
  };
  const auto aria_sort = [&] {
    return b.execute("return document.querySelector('#class th[data-sort=\"name\"]').getAttribute('aria-sort');");
  };
  EXPECT_EQ(aria_sort(), "none");
  const std::string enter = "\xEE\x80\x87";  // U+E007, WebDriver's Enter key
  for (const std::string direction : {"ascending", "descending"}) {
    b.send_keys(*name_sort, enter);
    EXPECT_TRUE(Browser::wait_until([&] { return aria_sort() == direction; })) << aria_sort().dump();
    std::vector<std::string> order = names_shown();
    ASSERT_EQ(order.size(), 30u);
    const std::vector<std::string> named(order.begin(), order.begin() + 26);
    std::vector<std::string> expected = named;
    std::sort(expected.begin(), expected.end());
    if (std::string(direction) == "descending") std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(named, expected) << direction;
    for (std::size_t i = 26; i < 30; ++i) EXPECT_EQ(order[i], "") << direction << ": a row without a name before one with";
  }

  // Scrolled to its end, the titles are still at the top of the table's card, the header at the top.
  const char* const scrolled_down = R"(
    const scroller = document.querySelector('#class-view .scroller');
    scroller.scrollTop = scroller.scrollHeight;
    window.scrollTo(0, document.body.scrollHeight);
    const title = document.querySelector('#class thead th').getBoundingClientRect();
    const box = scroller.getBoundingClientRect();
    return {scrolled: scroller.scrollTop > 0, title: title.top - box.top, bar: document.querySelector('.bar').getBoundingClientRect().top};)";
  json place;
  EXPECT_TRUE(Browser::wait_until([&] {
    place = b.execute(scrolled_down);
    return place.value("scrolled", false) && std::abs(place.value("title", 99.0)) < 1 && std::abs(place.value("bar", 99.0)) < 1;
  })) << place.dump();
  painted_screenshot(std::string(VIEW_TEST_OUTPUT_DIR) + "/view-class-1366.png");

  // On a phone, scrolled sideways: the ids stay at the left edge while the other columns move.
  b.set_window_size(390, 844);
  const char* const scrolled_sideways = R"(
    const scroller = document.querySelector('#class-view .scroller');
    scroller.scrollTop = 0;
    scroller.scrollLeft = scroller.scrollWidth;
    const row = document.querySelector('#class tr[data-device-id]:not([hidden])');
    const id = row.querySelector('td.device-id').getBoundingClientRect();
    const name = row.querySelector('td.name').getBoundingClientRect();
    const box = scroller.getBoundingClientRect();
    return {scrolled: scroller.scrollLeft > 0, id: id.left - box.left, covered: name.left < id.right,
            wide: document.documentElement.scrollWidth <= window.innerWidth};)";
  EXPECT_TRUE(Browser::wait_until([&] {
    place = b.execute(scrolled_sideways);
    return place.value("scrolled", false) && std::abs(place.value("id", 99.0)) < 1 && place.value("covered", false);
  })) << place.dump();
  EXPECT_TRUE(place.value("wide", false)) << "the page itself wider than the phone: " << place.dump();
  painted_screenshot(std::string(VIEW_TEST_OUTPUT_DIR) + "/view-class-390.png");

  // A device's page names its student.
  b.execute("location.hash = '#device=class-05';");
  EXPECT_TRUE(Browser::wait_until([&] { return text_of("#device-name") == "Pupil V."; })) << text_of("#device-name").value_or("none");
  painted_screenshot(std::string(VIEW_TEST_OUTPUT_DIR) + "/view-device-390.png");
  std::filesystem::remove_all(folder);
}

// What the forms refuse, as the scripts do, shown on the page with the status.
struct Refusal : harness::Row {
  bool connected;  // the device is connected meanwhile
  std::vector<std::pair<std::string, std::string>> fields;
  std::string button;
  std::string result;
  std::string status;
};

class ViewRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ViewRefusal, ShowsTheStatusAndReachesNoDevice) {
  const Refusal& row = GetParam();
  const std::string id = "view-refused";
  hubtest::key_of_device(*hub, id);
  std::unique_ptr<hubtest::Device> device;
  if (row.connected) {
    device = std::make_unique<hubtest::Device>(*hub, id);
    ASSERT_EQ(device->connack(), 0);
    device->subscribe_all();
    device->answer_methods(200, "{}");
  }
  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  for (const auto& [field, text] : row.fields) fill(field, text);
  const std::string result = submit(row.button, row.result);
  EXPECT_TRUE(result.starts_with(row.status + " ")) << result;
  EXPECT_GT(trimmed(result).size(), row.status.size()) << "no reason given: " << result;
  if (device) {
    for (const hubtest::Received& received : device->received()) {
      EXPECT_FALSE(received.topic.starts_with("$iothub/methods/") || received.topic.starts_with("$iothub/twin/PATCH/"))
          << received.topic;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    View, ViewRefusal,
    ::testing::Values(
        Refusal{"method_to_a_device_not_connected", false,
                {{"#method-name", "m"}, {"#method-payload", "null"}, {"#method-timeout", "5"}},
                "#method-send", "#method-result", "404"},
        Refusal{"method_payload_not_json", true,
                {{"#method-name", "m"}, {"#method-payload", "{"}, {"#method-timeout", "5"}},
                "#method-send", "#method-result", "400"},
        Refusal{"method_payload_nested_too_deep", true,
                {{"#method-name", "m"}, {"#method-payload", std::string(40, '[') + std::string(40, ']')},
                 {"#method-timeout", "5"}},
                "#method-send", "#method-result", "400"},
        Refusal{"desired_patch_not_an_object", true, {{"#desired-patch", "[1]"}}, "#desired-send", "#desired-result",
                "400"},
        Refusal{"desired_name_with_dollar", true, {{"#desired-patch", R"({"$x": 1})"}}, "#desired-send",
                "#desired-result", "400"}),
    harness::RowName());

// What devices send, every way it reaches the page, shown as the characters it holds: each piece
// carries markup that would make an element (with an id of its own) or set window.hostile, were it
// taken as HTML.
TEST(ViewHostile, DeviceTextShowsAsTextNeverAsMarkup) {
  const std::string id = "x'=alert(1)";
  const std::string script_body = "<script id=hostile-script>window.hostile = 'script';</script>";
  const std::string img_body = "<img id=hostile-img src=x onerror=window.hostile='img'>";
  const std::string property_value = "<b id=hostile-b onmouseover=window.hostile='b'>bold</b>";
  const std::string reported_value = "<img id=hostile-twin src=x onerror=window.hostile='twin'>";
  hubtest::Device device(*hub, id);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const std::optional<hubtest::Received> reported = device.twin_request(
      "$iothub/twin/PATCH/properties/reported/", json{{"label", reported_value}}.dump());
  ASSERT_TRUE(reported && reported->topic.starts_with("$iothub/twin/res/204/")) << (reported ? reported->topic : "none");

  ASSERT_NO_FATAL_FAILURE(open_view());
  Browser& b = browser();
  json row = wait_for_row(id, [](const json&) { return true; });
  ASSERT_FALSE(row.is_null()) << "no row whose data-device-id is the id itself";
  EXPECT_EQ(cell(row, "device-id"), id) << row.dump();

  // Opened by a click on the row's id, as the teacher does.
  const std::optional<Element> opener = Browser::element_of(b.execute(R"(
    const row = [...document.querySelectorAll('#class tr[data-device-id]')]
                    .find(r => r.getAttribute('data-device-id') === arguments[0]);
    return row ? (row.querySelector('td.device-id a, td.device-id button') || row.querySelector('td.device-id')) : null;)",
                                                                                 {id}));
  ASSERT_TRUE(opener);
  b.click(*opener);
  EXPECT_TRUE(Browser::wait_until([&] { return text_of("#device-title") == id; })) << text_of("#device-title").value_or("none");

  // Live, as the messages arrive.
  const std::string topic = "devices/" + id + "/messages/events/";
  ASSERT_TRUE(device.publish(topic + "note=" + uri_component(property_value), script_body));
  ASSERT_TRUE(device.publish(topic, img_body));
  const std::string messages_script = R"(
    return [...document.querySelectorAll('#telemetry li.message')].map(li => {
      const part = name => { const e = li.querySelector('.' + name); return e ? e.textContent : null; };
      return {application: part('application-properties'), body: part('body')};
    });)";
  json messages;
  const auto shown_as_text = [&](const std::string& when) {
    EXPECT_TRUE(Browser::wait_until([&] { return (messages = b.execute(messages_script)).size() == 2; }))
        << when << ": " << messages.dump();
    ASSERT_EQ(messages.size(), 2u) << when;
    EXPECT_EQ(messages[0]["body"], img_body) << when;
    EXPECT_EQ(messages[1]["body"], script_body) << when;
    EXPECT_NE(messages[1].value("application", "").find(property_value), std::string::npos) << when << ": " << messages.dump();
    std::string twin;
    EXPECT_TRUE(Browser::wait_until([&] {
      return (twin = text_of("#twin").value_or("")).find(reported_value) != std::string::npos;
    })) << when << ": " << twin;
    // No element that the markup would have made, no script of it run, no dialog opened.
    EXPECT_EQ(b.execute("return document.querySelectorAll("
                        "'#hostile-script, #hostile-img, #hostile-b, #hostile-twin, img[src=\"x\"]').length;"),
              0)
        << when;
    EXPECT_EQ(b.execute("return typeof window.hostile;"), "undefined") << when;
    const std::optional<std::string> dialog = b.dialog_text();
    EXPECT_EQ(dialog, std::nullopt) << when;
    if (dialog) b.dismiss_dialog();
    EXPECT_EQ(text_of("#device-title"), id) << when;
  };
  shown_as_text("as they arrived");
  // And from the view's window of recent messages, on a page opened anew (at the id's address).
  ASSERT_NO_FATAL_FAILURE(open_view("#device=" + uri_component(id)));
  shown_as_text("on a page opened anew");
  row = wait_for_row(id, [](const json&) { return true; });
  EXPECT_EQ(cell(row, "device-id"), id) << row.dump();
}

// Every request without the token is refused with 401 and nothing of the hub; requests that change
// something take the token in their header alone.
struct Unauthorised : harness::Row {
  std::string method;
  std::string target;  // TOKEN stands for the right token, WRONG for another of its form
  std::map<std::string, std::string> headers;
  std::string body = {};
};

std::string with_tokens(std::string text, const std::string& token) {
  // Another token of the same form, differing in every digit.
  std::string wrong = token;
  for (char& digit : wrong) digit = digit == '0' ? '1' : '0';
  for (const auto& [name, value] : {std::pair<std::string, std::string>{"TOKEN_PREFIX", token.substr(0, 63)},
                                    {"TOKEN", token}, {"WRONG", wrong}}) {
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

class ViewToken : public ::testing::TestWithParam<Unauthorised> {};

const std::string guarded = "view-guarded";

TEST_P(ViewToken, RefusesTheRequestWithNothingOfTheHub) {
  const Unauthorised& row = GetParam();
  hubtest::Device device(*hub, guarded);
  ASSERT_EQ(device.connack(), 0);
  device.subscribe_all();
  const ViewAddress address = view_address();
  httplib::Client client(address.host, address.port);
  client.set_read_timeout(10, 0);
  httplib::Headers headers;
  for (const auto& [name, value] : row.headers) headers.emplace(name, with_tokens(value, address.token));
  const std::string target = with_tokens(row.target, address.token);
  const httplib::Result result = row.method == "GET"
                                     ? client.Get(target.c_str(), headers)
                                     : client.Post(target.c_str(), headers, with_tokens(row.body, address.token),
                                                   "application/json");
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 401) << result->body;
  EXPECT_EQ(result->body.find(guarded), std::string::npos) << result->body;
  EXPECT_EQ(result->body.find("deviceId"), std::string::npos) << result->body;
  EXPECT_EQ(result->body.find("<script"), std::string::npos) << result->body;
  // Nothing changed: the device is still in, and got no patch, call or message.
  EXPECT_FALSE(device.disconnected());
  for (const hubtest::Received& received : device.received()) {
    EXPECT_TRUE(received.topic.starts_with("$iothub/twin/res/")) << received.topic;
  }
}

INSTANTIATE_TEST_SUITE_P(
    View, ViewToken,
    ::testing::Values(
        Unauthorised{"page_with_another_header", "GET", "/", {{"X-Hubsim-Token", "WRONG"}}},
        Unauthorised{"page_with_another_token", "GET", "/?token=WRONG", {}},
        Unauthorised{"page_with_part_of_the_token", "GET", "/?token=TOKEN_PREFIX", {}},
        Unauthorised{"page_with_the_token_twice_over", "GET", "/?token=TOKENTOKEN", {}},
        Unauthorised{"script_with_another_token", "GET", "/view.js?token=WRONG", {}},
        Unauthorised{"events_without_token", "GET", "/events", {}},
        Unauthorised{"class_with_another_token", "GET", "/api/class?token=WRONG", {}},
        Unauthorised{"class_with_another_header", "GET", "/api/class", {{"X-Hubsim-Token", "WRONG"}}},
        Unauthorised{"device_with_token_in_a_cookie", "GET", "/api/device?id=view-guarded", {{"Cookie", "token=TOKEN"}}},
        Unauthorised{"twin_without_token", "GET", "/api/twin?id=view-guarded", {}},
        Unauthorised{"disable_with_token_in_the_query", "POST", "/api/enabled?token=TOKEN", {},
                     R"({"deviceId":"view-guarded","enabled":false})"},
        Unauthorised{"disable_with_token_in_a_cookie", "POST", "/api/enabled", {{"Cookie", "token=TOKEN"}},
                     R"({"deviceId":"view-guarded","enabled":false})"},
        Unauthorised{"disable_with_another_header", "POST", "/api/enabled", {{"X-Hubsim-Token", "WRONG"}},
                     R"({"deviceId":"view-guarded","enabled":false})"},
        Unauthorised{"patch_with_token_in_the_query", "POST", "/api/desired?token=TOKEN", {},
                     R"({"deviceId":"view-guarded","patch":"{\"a\":1}"})"},
        Unauthorised{"method_without_token", "POST", "/api/method", {},
                     R"({"deviceId":"view-guarded","method":"m","payload":"null","timeout":5})"},
        Unauthorised{"message_with_token_in_the_query", "POST", "/api/c2d?token=TOKEN", {},
                     R"({"deviceId":"view-guarded","body":"b","properties":[]})"}),
    harness::RowName());

TEST(ViewPage, TheTokenOpensItAndItsHeadersGuardIt) {
  hubtest::key_of_device(*hub, guarded);
  const ViewAddress address = view_address();
  httplib::Client client(address.host, address.port);
  client.set_read_timeout(10, 0);
  // With the token: the page, with headers that let in no script or frame of another origin.
  const httplib::Result page = client.Get(("/?token=" + address.token).c_str());
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  // The class with the token in a header: the device shows once the view has polled the hub since
  // it was registered.
  int status = 0;
  std::string snapshot;
  EXPECT_TRUE(Browser::wait_until([&] {
    const httplib::Result answer = client.Get("/api/class", {{"X-Hubsim-Token", address.token}});
    status = answer ? answer->status : 0;
    snapshot = answer ? answer->body : httplib::to_string(answer.error());
    return status == 200 && snapshot.find("\"" + guarded + "\"") != std::string::npos;
  })) << status << " " << snapshot;
  // A request that changes something, with the token in its header (to what the device already is).
  const httplib::Result enable = client.Post("/api/enabled", {{"X-Hubsim-Token", address.token}},
                                             json{{"deviceId", guarded}, {"enabled", true}}.dump(), "application/json");
  ASSERT_TRUE(enable) << httplib::to_string(enable.error());
  EXPECT_EQ(enable->status, 200) << enable->body;

  // In the browser, a page with another token shows nothing of the class.
  Browser& b = browser();
  b.navigate("about:blank");
  b.navigate("http://127.0.0.1:" + std::to_string(address.port) + "/?token=" + std::string(64, '0'));
  const std::string shown = b.execute("return document.documentElement.outerHTML;").get<std::string>();
  EXPECT_EQ(shown.find(guarded), std::string::npos) << shown;
  EXPECT_EQ(b.find_all("#class tr[data-device-id]").size(), 0u) << shown;
  EXPECT_FALSE(b.find("#device-title")) << shown;
}

}  // namespace

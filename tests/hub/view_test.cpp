// The hub's view (hubsim/view.sh) in a real browser: headless chromium driven through WebDriver
// (webdriver.h). First the client itself against a page of the test's own; then the view of the
// shared hub, with the tests' own device and skypost on the device side.
#include <dirent.h>

#include <chrono>
#include <cstdint>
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

// A page served on the loopback by the test: an input copied into a paragraph a moment after a
// click (so that reading it at once would miss it), and a button that opens an alert.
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
          "document.getElementById('copy').addEventListener('click', () => setTimeout(() => {\n"
          "  document.getElementById('out').textContent = 'typed: ' + document.getElementById('name').value;\n"
          "}, 300));\n"
          "document.getElementById('warn').addEventListener('click', () => alert('warned'));\n",
          "text/javascript");
    });
    // One request a connection: no connection kept open by the browser holds up the server's end.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound: connections wait in the backlog until the loop takes them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OwnSite() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> tokens() {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> tokens_;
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

  // Typing and clicking: the copy shows a moment later, and the wait sees it come.
  const Element name = b.wait_for("#name");
  const std::string typed = "h\xC3\xA9llo <b>x</b> & 'y'";
  b.send_keys(name, typed);
  EXPECT_EQ(b.property(name, "value"), typed);
  b.click(b.wait_for("#copy"));
  const Element out = b.wait_for("#out");
  EXPECT_EQ(b.text(out), "") << "the copy came at once: the wait below proves nothing";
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

}  // namespace

// A small client of the W3C WebDriver protocol for the browser tests: it starts chromedriver
// (through process.h) on a port of its choosing, opens one session of headless chromium with a
// fresh profile in a temporary folder, and drives it: navigate, find by CSS selector, text, click,
// send keys, run a script, take a screenshot. Addresses (which may carry a secret token) travel
// in request bodies to chromedriver over the loopback, never on a command line.
//
// Every command that fails throws WebDriverError with chromedriver's error and message; gtest
// reports an exception thrown in a test as that test's failure. Finding an element is the one
// command whose "no such element" is an answer (none), since the tests wait for elements to come.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace hubtest {

class Process;

struct WebDriverError : std::runtime_error {
  WebDriverError(const std::string& error, const std::string& message)
      : std::runtime_error(error + ": " + message), error(error) {}
  std::string error;  // the protocol's error code ("no such element", "stale element reference", ...)
};

// An element of the page, as the session names it.
struct Element {
  std::string id;
};

class Browser {
 public:
  // Starts chromedriver and a session (throws WebDriverError, with chromedriver's output, when
  // either cannot be had within the start-up limit).
  Browser();
  // Ends the session (which closes the browser) and chromedriver, and removes the profile.
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Whether the browser runs without its sandbox, and why (empty: with it).
  const std::string& without_sandbox_because() const { return no_sandbox_reason_; }

  // Opens an address and waits until its page has loaded.
  void navigate(const std::string& url);
  std::string current_url();
  // Loads the current page again, as the browser's reload button does.
  void refresh();

  // The first element the CSS selector matches, or none.
  std::optional<Element> find(const std::string& css);
  // The first element matching inside another one, or none.
  std::optional<Element> find_in(const Element& scope, const std::string& css);
  std::vector<Element> find_all(const std::string& css);

  // The element's text as rendered (WebDriver's "Get Element Text").
  std::string text(const Element& element);
  std::string attribute(const Element& element, const std::string& name);
  // A property of the element's DOM object (value, checked, textContent, ...).
  nlohmann::json property(const Element& element, const std::string& name);

  // A click as the user makes it (scrolled into view, the element on top at that point).
  void click(const Element& element);
  // Empties an input or textarea.
  void clear(const Element& element);
  // Types the text into the element as keystrokes.
  void send_keys(const Element& element, const std::string& text);

  // Runs a script's body in the page (arguments as `arguments[i]`; an Element argument arrives as
  // its DOM node) and gives what it returns.
  nlohmann::json execute(const std::string& script, const std::vector<nlohmann::json>& args = {});
  static nlohmann::json as_argument(const Element& element);
  // The element a script returned (a DOM node), or none (null, or anything else).
  static std::optional<Element> element_of(const nlohmann::json& value);

  // The text of a dialog (alert, confirm) the page has open, or none.
  std::optional<std::string> dialog_text();
  // Closes it as its Cancel button would.
  void dismiss_dialog();

  // The window's outer size, as a laptop's or a phone's screen would have it.
  void set_window_size(int width, int height);
  // A PNG of the window's viewport, written to this file.
  void screenshot(const std::string& path);

  // Waits until `done` holds, asking again every `every`; false when the limit passes first.
  // A WebDriverError thrown by `done` for an element that went away while asked (the page
  // re-rendered it) counts as not yet; any other is thrown on.
  static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                         std::chrono::milliseconds every = std::chrono::milliseconds(50));

  // Waits for an element matching the selector; throws WebDriverError ("timeout") at the limit.
  Element wait_for(const std::string& css, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // What chromedriver has printed so far (for a failure's message).
  std::string driver_output();

 private:
  // One command of the session's protocol: its answer's "value", or a WebDriverError.
  nlohmann::json command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object());
  nlohmann::json session_command(const std::string& method, const std::string& path,
                                 const nlohmann::json& body = nlohmann::json::object());
  void start_driver();
  void start_session();
  void shut_down();

  std::string folder_;  // temporary: the profile and chromedriver's files
  std::unique_ptr<Process> driver_;
  int port_ = 0;
  std::string session_;
  std::string no_sandbox_reason_;
};

}  // namespace hubtest

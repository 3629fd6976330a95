#include "view_http.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/rand.h>

#include "hubcodec/hex.h"
#include "json_input.h"

namespace hubsim::view {

using json = nlohmann::ordered_json;

std::string make_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  return hubcodec::hex_text(bytes, sizeof bytes, hubcodec::HexLetters::lower);
}

bool token_matches(std::string_view given, std::string_view token) {
  return !token.empty() && given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool allowed(const std::string& method, const std::string* header_token, const std::string* query_token,
             const std::string& token) {
  if (header_token != nullptr && token_matches(*header_token, token)) return true;
  const bool reads = method == "GET" || method == "HEAD";
  return reads && query_token != nullptr && token_matches(*query_token, token);
}

bool public_asset(const std::string& method, const std::string& path, const std::string* header_token,
                  const std::string* query_token) {
  const bool reads = method == "GET" || method == "HEAD";
  const bool asset = path == "/" || path == "/view.js" || path == "/view.css";
  return reads && asset && header_token == nullptr && query_token == nullptr;
}

const std::vector<std::pair<std::string, std::string>>& answer_headers() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

namespace {

ServiceRequest refused(std::string message) {
  ServiceRequest request;
  request.error = std::move(message);
  return request;
}

// The text of a field: a string as it is, any other JSON value as its text (a patch typed as an
// object by a script rather than the page).
std::optional<std::string> text_field(const json& form, const char* name) {
  if (!form.contains(name)) return std::nullopt;
  const json& value = form[name];
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

// Where a text typed as JSON stops being JSON ("line L, column C"), so that the teacher finds the
// slip in a patch of many lines; empty when it is JSON.
std::string json_slip(const std::string& text) {
  try {
    // Read and kept nowhere: whatever its depth, the text builds no value here (the hub's own
    // reading, with its limits, comes after).
    const json kept = json::parse(text, [](int, json::parse_event_t, json&) { return false; });
    (void)kept;
    return "";
  } catch (const json::parse_error& error) {
    // byte: 1-based, the character at which the parser gave up.
    const std::size_t at = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    const std::string before = text.substr(0, at);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = at - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  } catch (const json::exception&) {
    // JSON in form, but more than a number of the library holds (out_of_range): no slip to point
    // at, and the hub's own reading, which comes next, refuses it.
    return "";
  }
}

}  // namespace

ServiceRequest form_request(const std::string& route, const std::string& body) {
  // A form is small; its largest field (a method's payload) the hub takes up to 128 KB.
  const JsonInput parsed = parse_json(body, {2 * 1024 * 1024, 40, false});
  if (!parsed.value || !parsed.value->is_object()) return refused("the request is not a JSON object");
  const json& form = *parsed.value;
  if (!form.contains("deviceId") || !form["deviceId"].is_string()) return refused("no deviceId given");
  const std::string id = form["deviceId"].get<std::string>();
  if (route == "desired") {
    const std::optional<std::string> patch = text_field(form, "patch");
    if (!patch || blank(*patch)) return refused("no patch given");
    const std::string slip = json_slip(*patch);
    if (!slip.empty()) return refused("the patch is not JSON: it stops being JSON at " + slip);
    return desired_request(id, *patch);
  }
  if (route == "method") {
    if (!form.contains("method") || !form["method"].is_string() || form["method"].get<std::string>().empty())
      return refused("no method name given");
    std::string payload = text_field(form, "payload").value_or("null");
    if (blank(payload)) payload = "null";
    // Blank: the scripts' default.
    std::string timeout = text_field(form, "timeout").value_or("30");
    if (blank(timeout)) timeout = "30";
    return method_request(id, form["method"].get<std::string>(), payload, timeout);
  }
  if (route == "c2d") {
    if (!form.contains("body") || !form["body"].is_string()) return refused("no message body given");
    std::vector<std::pair<std::string, std::string>> properties;
    if (form.contains("properties")) {
      if (!form["properties"].is_array()) return refused("the properties are not a list of [NAME, VALUE]");
      for (const json& pair : form["properties"]) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
          return refused("the properties are not a list of [NAME, VALUE]");
        const std::string name = pair[0].get<std::string>(), value = pair[1].get<std::string>();
        // With the scripts' words for a property without a name.
        std::pair<std::string, std::string> checked;
        if (name.empty()) return refused(read_property("=" + value, checked));
        properties.emplace_back(name, value);
      }
    }
    return c2d_request(id, form["body"].get<std::string>(), properties);
  }
  if (route == "enabled") {
    if (!form.contains("enabled") || !form["enabled"].is_boolean()) return refused("enabled must be true or false");
    return enabled_request(id, form["enabled"].get<bool>());
  }
  return refused("unknown request '" + route + "'");
}

namespace {

// "XX:XX:..." as openssl x509 -fingerprint -sha256 prints it; empty when the file holds no certificate.
std::string ca_fingerprint(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return "";
  X509* ca = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (ca == nullptr) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string text;
  if (X509_digest(ca, EVP_sha256(), digest, &size) == 1) {
    for (unsigned int i = 0; i < size; ++i) {
      if (i > 0) text += ':';
      hubcodec::append_hex(text, digest[i], hubcodec::HexLetters::upper);
    }
  }
  X509_free(ca);
  return text;
}

}  // namespace

std::vector<std::string> kept_host_names(const std::string& hub_options) {
  std::vector<std::string> hosts;
  std::istringstream lines(hub_options);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("host ") && line.size() > 5) hosts.push_back(line.substr(5));
  }
  return hosts;
}

json connect_json(const std::string& state, int hub_port) {
  std::ifstream options(state + "/hub-options");
  const std::vector<std::string> hosts =
      kept_host_names(std::string(std::istreambuf_iterator<char>(options), std::istreambuf_iterator<char>()));
  json names = json::array();
  for (const std::string& name : hosts) names.push_back(name);
  for (const char* always : {"localhost", "127.0.0.1", "::1"}) {
    if (std::find(hosts.begin(), hosts.end(), always) == hosts.end()) names.push_back(always);
  }
  const std::string fingerprint = ca_fingerprint(state + "/ca.crt");
  return {{"hostName", hosts.empty() ? std::string("localhost") : hosts.front()},
          {"names", std::move(names)},
          {"port", hub_port},
          {"caFile", state + "/ca.crt"},
          {"caFingerprint", fingerprint.empty() ? json(nullptr) : json(fingerprint)}};
}

int http_status(int hub_status) { return hub_status >= 200 && hub_status <= 599 ? hub_status : 502; }

}  // namespace hubsim::view

#include "view_http.h"

#include <algorithm>

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "hubcodec/hex.h"
#include "json_input.h"
#include "view_assets.h"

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
    (void)json::parse(text);
    return "";
  } catch (const json::parse_error& error) {
    // byte: 1-based, the character at which the parser gave up.
    const std::size_t at = std::min<std::size_t>(error.byte == 0 ? 0 : error.byte - 1, text.size());
    const std::string before = text.substr(0, at);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const std::size_t column = at - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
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

int http_status(int hub_status) { return hub_status >= 200 && hub_status <= 599 ? hub_status : 502; }

namespace {

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

void answer_json(httplib::Response& response, int status, const json& body) {
  response.status = status;
  response.set_content(dumped(body), "application/json");
}

void answer_error(httplib::Response& response, int status, const std::string& message) {
  answer_json(response, status, {{"status", status}, {"message", message}});
}

void answer_reply(httplib::Response& response, const Reply& reply) {
  answer_json(response, http_status(reply.status), reply.body);
}

const std::string* header_of(const httplib::Request& request, const char* name, std::string& holder) {
  if (!request.has_header(name)) return nullptr;
  holder = request.get_header_value(name);
  return &holder;
}

const std::string* param_of(const httplib::Request& request, const char* name, std::string& holder) {
  if (!request.has_param(name)) return nullptr;
  holder = request.get_param_value(name);
  return &holder;
}

void serve_events(const httplib::Request&, httplib::Response& response, ViewBackend& backend,
                  std::chrono::milliseconds stream_wait) {
  EventFeed& feed = backend.feed();
  std::shared_ptr<EventFeed::Stream> stream = feed.open();
  if (!stream) return answer_error(response, 503, "too many pages are open on the view");
  auto last_write = std::chrono::steady_clock::now();
  response.set_chunked_content_provider(
      "text/event-stream",
      [&backend, &feed, stream, stream_wait, last_write](std::size_t, httplib::DataSink& sink) mutable {
        EventFeed::Next next = feed.wait(*stream, stream_wait);
        if (next.stopped) return false;
        const auto now = std::chrono::steady_clock::now();
        std::string out;
        if (next.send_class) {
          const auto [snapshot, version] = backend.class_json();
          out += event_frame("class", snapshot);
          feed.sent_class(*stream, version, now);
        }
        for (const std::string& frame : next.frames) out += frame;
        // A comment, which the page ignores: a page that was closed shows as a failed write.
        if (out.empty() && now - last_write >= std::chrono::seconds(5)) out = ": still here\n\n";
        if (out.empty()) return true;
        last_write = now;
        return sink.write(out.data(), out.size());
      },
      [&feed, stream](bool) { feed.close(stream); });
}

}  // namespace

void install_routes(httplib::Server& server, const std::string& token, ViewBackend& backend,
                    std::chrono::milliseconds stream_wait) {
  httplib::Headers headers;
  for (const auto& [name, value] : answer_headers()) headers.emplace(name, value);
  server.set_default_headers(headers);

  server.set_pre_routing_handler([token](const httplib::Request& request, httplib::Response& response) {
    std::string header, query;
    if (allowed(request.method, header_of(request, "X-Hubsim-Token", header), param_of(request, "token", query),
                token))
      return httplib::Server::HandlerResponse::Unhandled;
    response.status = 401;
    return httplib::Server::HandlerResponse::Handled;
  });

  const auto asset = [&server](const char* path, std::string_view content, const char* type) {
    server.Get(path, [content, type](const httplib::Request&, httplib::Response& response) {
      response.set_content(content.data(), content.size(), type);
    });
  };
  // The page names its script and style sheet with the token (hex digits only, nothing to escape).
  auto page = std::make_shared<std::string>(assets::index_html);
  for (std::size_t at = page->find("VIEW_TOKEN"); at != std::string::npos; at = page->find("VIEW_TOKEN", at))
    page->replace(at, 10, token);
  server.Get("/", [page](const httplib::Request&, httplib::Response& response) {
    response.set_content(*page, "text/html; charset=utf-8");
  });
  asset("/view.js", assets::view_js, "text/javascript; charset=utf-8");
  asset("/view.css", assets::view_css, "text/css; charset=utf-8");

  server.Get("/events", [&backend, stream_wait](const httplib::Request& request, httplib::Response& response) {
    serve_events(request, response, backend, stream_wait);
  });
  server.Get("/api/class", [&backend](const httplib::Request&, httplib::Response& response) {
    response.set_content(backend.class_json().first, "application/json");
  });
  server.Get("/api/device", [&backend](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("id")) return answer_error(response, 400, "no id given");
    const std::string id = request.get_param_value("id");
    const std::optional<std::string> recent = backend.recent_json(id);
    if (!recent) return answer_error(response, 404, "device '" + id + "' is not in the view's class");
    response.set_content(*recent, "application/json");
  });
  server.Get("/api/twin", [&backend](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_param("id")) return answer_error(response, 400, "no id given");
    const ServiceRequest twin = twin_request(request.get_param_value("id"));
    if (!twin.error.empty()) return answer_error(response, 400, twin.error);
    answer_reply(response, backend.request(twin));
  });
  server.Post(R"(/api/(desired|method|c2d|enabled))",
              [&backend](const httplib::Request& request, httplib::Response& response) {
                const ServiceRequest hub_request = form_request(request.matches[1].str(), request.body);
                if (!hub_request.error.empty()) return answer_error(response, 400, hub_request.error);
                answer_reply(response, backend.request(hub_request));
              });
}

}  // namespace hubsim::view

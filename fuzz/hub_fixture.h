// The hub as the plugin drives it, without a broker, for the targets that send it requests
// (device_request, owner_request). One state folder serves a whole run: in /dev/shm where
// there is one, since every twin and message saved is flushed to the disk. It holds a registry of
// two devices; dev1 is connected and has subscribed to all its inboxes, dev2 is not connected.
// Every input starts from the same state (dev1's twin as below, dev2 without one, no messages
// waiting, a new hub over the folder), so that an input that fails fails again on its own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "hub.h"
#include "hub_log.h"
#include "hubcodec/sas.h"
#include "registry.h"
#include "state_files.h"
#include "topics.h"
#include "twin.h"
#include "wall_time.h"

namespace fuzz {

using nlohmann::ordered_json;

inline const std::string owner_client = "owner";
inline const std::string device_key = "aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=";
constexpr std::int64_t now = 1'800'000'000;  // seconds since 1970
inline const hubsim::WallTime wall_now = hubsim::wall_time(now);

// The broker knows a connection by a handle the hub never looks into.
inline hubsim::ClientKey handle(std::uintptr_t n) { return reinterpret_cast<hubsim::ClientKey>(n * 16); }

inline hubsim::Client device(std::uintptr_t n, const std::string& id) {
  return hubsim::Client{handle(n), id, "localhost/" + id + "/?api-version=2021-04-12", "10.0.0.7"};
}

inline hubsim::Publish publish(const std::string& topic, const std::string& body = "") {
  return hubsim::Publish{topic, body.data(), body.size(), 0, false};
}

inline void drop_line(hubsim::LogLevel, const std::string&) {}

// A device logged in and subscribed to all its inboxes; what its subscriptions sent it.
inline hubsim::Outbox connect_with_all_inboxes(hubsim::Hub& hub, std::uintptr_t n, const std::string& id) {
  const hubsim::Client client = device(n, id);
  const std::string password = *hubcodec::make_sas_token("localhost", id, device_key, now + 3600);
  FUZZ_CHECK(hub.login(client, client.user.c_str(), password.c_str(), wall_now).verdict == hubsim::Verdict::allow, id);
  hubsim::Outbox sent;
  for (const std::string& filter : {hubsim::c2d_prefix(id) + "#", hubsim::twin_responses + "#",
                                    hubsim::desired_patches + "#", hubsim::method_calls + "#"}) {
    hubsim::Effects effects = hub.access(client, hubsim::Access::subscribe, publish(filter), wall_now);
    FUZZ_CHECK(effects.verdict == hubsim::Verdict::allow, filter);
    sent.insert(sent.end(), effects.messages.begin(), effects.messages.end());
  }
  return sent;
}

inline std::string read_whole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline bool file_exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// A JSON object the hub sent; a failed check when it is none.
inline ordered_json parsed_object(const std::string& text) {
  ordered_json value = ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!value.is_discarded() && value.is_object(), text);
  return value;
}

// An answer's status; -1 when it has none that is a whole number.
inline std::int64_t status_of(const ordered_json& answer) {
  return answer.contains("status") && answer["status"].is_number_integer() ? answer["status"].get<std::int64_t>() : -1;
}

// Everything the hub hands the broker can be published, and goes to one client on a topic that
// client may receive: an owner's answer (JSON with its status) on the reply topic, a device's
// message on one of its inboxes. A topic is UTF-8 within MQTT's 65535 bytes, without U+0000 and
// without the wildcards that would make it a filter.
inline void check_outbox(const std::vector<hubsim::Outgoing>& out) {
  for (const hubsim::Outgoing& message : out) {
    FUZZ_CHECK(message.qos == 0 || message.qos == 1, message.topic);
    FUZZ_CHECK(!message.topic.empty() && message.topic.size() <= 65535, message.topic);
    FUZZ_CHECK(message.topic.find_first_of(std::string_view("+#\0", 3)) == std::string::npos, message.topic);
    FUZZ_CHECK(is_utf8(message.topic), message.topic);
    if (message.client_id == owner_client) {
      FUZZ_CHECK(message.topic == hubsim::owner_reply_topic, message.topic);
      // A device answers a method call with any status; the hub's own are those of the cloud hub,
      // and never 500, since the state folder is sound (500 is its answer to an exception, too).
      const ordered_json answer = parsed_object(message.payload);
      const std::int64_t status = status_of(answer);
      FUZZ_CHECK(status >= 0, message.payload);
      if (!answer.contains("payload")) FUZZ_CHECK(status >= 200 && status <= 504 && status != 500, message.payload);
    } else {
      FUZZ_CHECK(message.client_id == "dev1" || message.client_id == "dev2", message.client_id);
      FUZZ_CHECK(hubsim::is_device_inbox_topic(message.topic, message.client_id), message.topic);
    }
  }
}

class HubState {
 public:
  HubState() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* temporary = std::getenv("TMPDIR");
      base = temporary != nullptr && *temporary != '\0' ? temporary : "/tmp";
    }
    std::string pattern = base + "/hubsim-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, pattern);
    folder_ = pattern;
    folder_to_remove() = folder_;
    before_failure = [] {
      std::error_code ignored;
      std::filesystem::remove_all(folder_to_remove(), ignored);
    };
    hubsim::set_log_sink(drop_line);
    const ordered_json device = {{"key", device_key}, {"enabled", true}};
    start_registry_ = ordered_json{{"devices", {{"dev1", device}, {"dev2", device}}}}.dump();
    std::ofstream(folder_ + "/registry.json") << start_registry_;
    hubsim::Registry registry;
    registry.path = folder_ + "/registry.json";
    hubsim::refresh(registry);
    FUZZ_CHECK(registry.devices.size() == 2, registry.path);
    ::mkdir((folder_ + "/twins").c_str(), 0700);
    ::mkdir((folder_ + "/c2d").c_str(), 0700);
    // Nested sections, so that patches merge into objects and replace arrays.
    hubsim::Twin twin;
    std::string problem;
    FUZZ_CHECK(
        hubsim::parse_twin_file("dev1",
                                R"({"desired":{"mode":"eco","limits":{"max":10,"steps":[1,2.5,"x"]},"$version":3},)"
                                R"("reported":{"fw":"1.0","sensors":{"t":{"unit":"C","on":true}},"$version":2}})",
                                twin, problem),
        problem);
    start_twin_ = hubsim::twin_file_text("dev1", twin);
  }
  ~HubState() {
    before_failure = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  HubState(const HubState&) = delete;
  HubState& operator=(const HubState&) = delete;

  void reset() {
    // (The owner may have enabled or disabled a device.)
    std::ofstream(registry_file(), std::ios::binary | std::ios::trunc) << start_registry_;
    std::ofstream(twin_file("dev1"), std::ios::binary | std::ios::trunc) << start_twin_;
    for (const std::string& path : {twin_file("dev2"), waiting_file("dev1"), waiting_file("dev2")})
      ::unlink(path.c_str());
    hubsim::reset_log_limits();
  }

  std::unique_ptr<hubsim::Hub> open() const {
    hubsim::HubSettings settings;
    settings.registry = folder_ + "/registry.json";
    settings.owner_password = "owner secret";
    settings.twins = folder_ + "/twins";
    settings.c2d = folder_ + "/c2d";
    return std::make_unique<hubsim::Hub>(settings);
  }

  std::string registry_file() const { return folder_ + "/registry.json"; }
  std::string twin_file(const std::string& id) const {
    return folder_ + "/twins/" + hubsim::device_file_name(id, ".json");
  }
  std::string waiting_file(const std::string& id) const {
    return folder_ + "/c2d/" + hubsim::device_file_name(id, ".json");
  }

  // The owner's request, and everything the hub wants sent for it (checked).
  hubsim::Outbox owner(hubsim::Hub& hub, const std::string& text) {
    const hubsim::Client owner{handle(900), owner_client, "hubsim-owner", "127.0.0.1"};
    FUZZ_CHECK(hub.access(owner, hubsim::Access::write, publish(hubsim::owner_request_topic), wall_now).verdict ==
                   hubsim::Verdict::allow,
               text);
    hubsim::Effects effects = hub.message(owner, publish(hubsim::owner_request_topic, text), wall_now, steady_start);
    FUZZ_CHECK(effects.verdict == hubsim::Verdict::refuse, text);
    check_outbox(effects.messages);
    return effects.messages;
  }

  // A device's PUBLISH, past the access check when that lets it through; what the hub sends for it.
  hubsim::Outbox device_sends(hubsim::Hub& hub, std::uintptr_t n, const std::string& id, const std::string& topic,
                              const std::string& body) {
    if (hub.access(device(n, id), hubsim::Access::write, publish(topic, body), wall_now).verdict != hubsim::Verdict::allow)
      return {};
    hubsim::Effects effects = hub.message(device(n, id), publish(topic, body), wall_now, steady_start);
    check_outbox(effects.messages);
    return effects.messages;
  }

  // The twin the services answer with is the one in the device's file, read back as a restarted
  // hub reads it, and that file is exactly what the hub writes for that twin.
  void check_twin(hubsim::Hub& hub, const std::string& id) {
    const hubsim::Outbox out = owner(hub, R"({"op":"twin","deviceId":")" + id + R"("})");
    FUZZ_CHECK(out.size() == 1 && out[0].client_id == owner_client, id);
    ordered_json answer = parsed_object(out[0].payload);
    FUZZ_CHECK(status_of(answer) == 200, out[0].payload);
    hubsim::Twin twin;
    if (file_exists(twin_file(id))) {
      const std::string text = read_whole(twin_file(id));
      std::string problem;
      FUZZ_CHECK(hubsim::parse_twin_file(id, text, twin, problem), problem + ": " + text);
      FUZZ_CHECK(hubsim::twin_file_text(id, twin) == text, text);
    }
    FUZZ_CHECK(answer["twin"]["deviceId"] == id, out[0].payload);
    FUZZ_CHECK(answer["twin"]["properties"] == hubsim::twin_document(twin), out[0].payload);
  }

  const hubsim::Hub::Clock::time_point steady_start = hubsim::Hub::Clock::now();

 private:
  static std::string& folder_to_remove() {
    static std::string folder;
    return folder;
  }

  std::string folder_;
  std::string start_twin_;
  std::string start_registry_;
};

// Made at the first input, removed when the run ends.
inline HubState& hub_state() {
  static HubState state;
  return state;
}

}  // namespace fuzz

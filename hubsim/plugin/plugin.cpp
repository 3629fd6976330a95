// The local hub's plugin for the Mosquitto broker (plugin interface 5): the broker's side of the hub.
// Each callback turns one broker event into one call of the hub (hub.h, where what a device may do
// is decided and answered) and carries the result out: the broker is told the verdict, sent the
// messages and asked to close the connections the hub cuts. Nothing here decides anything.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include "hub.h"
#include "hub_log.h"
#include "password_file.h"
#include "telemetry_limit.h"
#include "wall_time.h"

namespace {

struct Plugin {
  mosquitto_plugin_id_t* id = nullptr;
  std::unique_ptr<hubsim::Hub> hub;
};

hubsim::WallTime wall_now() { return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()); }

void to_broker_log(hubsim::LogLevel level, const std::string& line) {
  const int priority = level == hubsim::LogLevel::error     ? MOSQ_LOG_ERR
                       : level == hubsim::LogLevel::warning ? MOSQ_LOG_WARNING
                                                            : MOSQ_LOG_NOTICE;
  mosquitto_log_printf(priority, "%s", line.c_str());
}

hubsim::Client client_of(mosquitto* client) {
  const char* id = mosquitto_client_id(client);
  const char* user = mosquitto_client_username(client);
  const char* address = mosquitto_client_address(client);
  return hubsim::Client{client, id != nullptr ? id : "", user != nullptr ? user : "", address != nullptr ? address : ""};
}

// Hands the hub's messages to the broker: each to its one client, or routed (no client named).
// False when one to be routed could not be.
bool send(const hubsim::Outbox& messages) {
  bool routed = true;
  for (const hubsim::Outgoing& message : messages) {
    const char* to = message.client_id.empty() ? nullptr : message.client_id.c_str();
    const int result = mosquitto_broker_publish_copy(to, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                                     message.payload.data(), message.qos, false, nullptr);
    if (result == MOSQ_ERR_SUCCESS) continue;
    if (to == nullptr) routed = false;
    // (By its number: the broker, unlike the client library, has no mosquitto_strerror on every
    // Debian release.)
    hubsim::log(hubsim::LogLevel::error, "cannot send on '%s' to '%s': error %d", message.topic.c_str(),
                to != nullptr ? to : "its subscribers", result);
  }
  return routed;
}

void cut(const std::vector<hubsim::Cut>& cuts) {
  for (const hubsim::Cut& cut : cuts) {
    if (mosquitto_kick_client_by_clientid(cut.device_id.c_str(), false) == MOSQ_ERR_SUCCESS)
      hubsim::log_device(cut.device_id, cut.reason.c_str(), hubsim::LogLevel::notice, "%s", cut.line.c_str());
  }
}

// An exception or error leaving a callback would end the broker for every device: each callback
// ends here instead, logged, with the answer that refuses what it was about.
template <typename Callback>
int guarded(const char* what, int refusal, Callback callback) {
  try {
    return callback();
  } catch (const std::exception& error) {
    hubsim::log(hubsim::LogLevel::error, "%s failed: %s", what, error.what());
  } catch (...) {
    hubsim::log(hubsim::LogLevel::error, "%s failed", what);
  }
  return refusal;
}

int on_basic_auth(int, void* event_data, void* userdata) {
  return guarded("a login check", MOSQ_ERR_AUTH, [&] {
    const auto& event = *static_cast<mosquitto_evt_basic_auth*>(event_data);
    const hubsim::Effects effects =
        static_cast<Plugin*>(userdata)->hub->login(client_of(event.client), event.username, event.password, wall_now());
    return effects.verdict == hubsim::Verdict::allow ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;
  });
}

int on_acl_check(int, void* event_data, void* userdata) {
  return guarded("an access check", MOSQ_ERR_ACL_DENIED, [&] {
    const auto& event = *static_cast<mosquitto_evt_acl_check*>(event_data);
    hubsim::Access access = hubsim::Access::read;
    if (event.access == MOSQ_ACL_SUBSCRIBE) access = hubsim::Access::subscribe;
    else if (event.access == MOSQ_ACL_WRITE) access = hubsim::Access::write;
    else if (event.access != MOSQ_ACL_READ) return MOSQ_ERR_ACL_DENIED;
    const hubsim::Publish publish{event.topic != nullptr ? event.topic : "", event.payload, event.payloadlen,
                                  event.qos, event.retain};
    const hubsim::Effects effects =
        static_cast<Plugin*>(userdata)->hub->access(client_of(event.client), access, publish, wall_now());
    send(effects.messages);
    switch (effects.verdict) {
      case hubsim::Verdict::allow: return MOSQ_ERR_SUCCESS;
      case hubsim::Verdict::refuse: return MOSQ_ERR_ACL_DENIED;
      // Any error other than "denied" makes the broker close the connection instead of
      // acknowledging a message it drops.
      case hubsim::Verdict::disconnect: return MOSQ_ERR_PROTOCOL;
    }
    return MOSQ_ERR_ACL_DENIED;
  });
}

// Runs for every PUBLISH the access check let through, before the broker stores or forwards it.
int on_message(int, void* event_data, void* userdata) {
  // Refused, a message is not acknowledged and its connection closes.
  return guarded("a message check", MOSQ_ERR_PAYLOAD_SIZE, [&] {
    const auto& event = *static_cast<mosquitto_evt_message*>(event_data);
    const hubsim::Publish publish{event.topic != nullptr ? event.topic : "", event.payload, event.payloadlen,
                                  event.qos, event.retain};
    const hubsim::Client client = event.client != nullptr ? client_of(event.client) : hubsim::Client{};
    const hubsim::Effects effects = static_cast<Plugin*>(userdata)->hub->message(
        client, publish, wall_now(), std::chrono::steady_clock::now());
    const bool routed = send(effects.messages);
    switch (effects.verdict) {
      case hubsim::Verdict::allow: return MOSQ_ERR_SUCCESS;
      // Acknowledged, and not routed (the event's topic is not rewritten in place: broker
      // versions differ on who frees the old one).
      case hubsim::Verdict::refuse: return routed ? MOSQ_ERR_ACL_DENIED : MOSQ_ERR_NOMEM;
      case hubsim::Verdict::disconnect: return MOSQ_ERR_PAYLOAD_SIZE;
    }
    return MOSQ_ERR_PAYLOAD_SIZE;
  });
}

int on_disconnect(int, void* event_data, void* userdata) {
  return guarded("a disconnection", MOSQ_ERR_SUCCESS, [&] {
    static_cast<Plugin*>(userdata)->hub->disconnected(static_cast<mosquitto_evt_disconnect*>(event_data)->client,
                                                      wall_now());
    return MOSQ_ERR_SUCCESS;
  });
}

int on_tick(int, void*, void* userdata) {
  return guarded("the hub's tick", MOSQ_ERR_SUCCESS, [&] {
    const hubsim::Effects effects = static_cast<Plugin*>(userdata)->hub->tick(wall_now(), std::chrono::steady_clock::now());
    send(effects.messages);
    cut(effects.cuts);
    return MOSQ_ERR_SUCCESS;
  });
}

// "a,b,c" as its names, empty ones left out.
std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    if (comma > start) names.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

// The plugin's options (plugin_opt_NAME in the broker's configuration, written by start.sh).
// plugin_opt_hostname lists the hub's names, separated by commas.
bool read_settings(const mosquitto_opt* options, int option_count, hubsim::HubSettings& settings) {
  bool telemetry_limit_good = true, per_address_good = true;
  for (int i = 0; i < option_count; ++i) {
    const std::string key = options[i].key;
    const std::string value = options[i].value != nullptr ? options[i].value : "";
    if (key == "registry") settings.registry = value;
    else if (key == "monitor_password_file") settings.monitor_password = hubsim::read_password_file(value);
    else if (key == "hostname") settings.host_names = split_names(value);
    else if (key == "monitor_user") settings.monitor_user = value;
    else if (key == "owner_password_file") settings.owner_password = hubsim::read_password_file(value);
    else if (key == "owner_user") settings.owner_user = value;
    else if (key == "twins") settings.twins = value;
    else if (key == "c2d") settings.c2d = value;
    else if (key == "records") settings.records = value;
    else if (key == "c2d_limit") settings.c2d_limit = static_cast<std::size_t>(std::strtoul(value.c_str(), nullptr, 10));
    else if (key == "telemetry_limit") {
      const std::optional<std::size_t> limit = hubsim::parse_limit(value, 1, hubsim::max_telemetry_limit);
      telemetry_limit_good = limit.has_value();
      if (limit) settings.telemetry_limit = *limit;
    } else if (key == "connections_per_address") {
      const std::optional<std::size_t> limit = hubsim::parse_limit(value, 1, hubsim::max_connections_per_address);
      per_address_good = limit.has_value();
      if (limit) settings.connections_per_address = *limit;
    }
  }
  if (!per_address_good) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_connections_per_address must be 1 to %zu",
                         hubsim::max_connections_per_address);
    return false;
  }
  if (!telemetry_limit_good) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_telemetry_limit must be 1 to %zu", hubsim::max_telemetry_limit);
    return false;
  }
  if (settings.c2d_limit < 1 || settings.c2d_limit > 10000) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_c2d_limit must be 1 to 10000");
    return false;
  }
  if (settings.host_names.empty()) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_hostname names no host");
    return false;
  }
  if (settings.registry.empty()) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_registry is not set");
    return false;
  }
  return true;
}

}  // namespace

// The broker looks these three up by name.
#define HUBSIM_EXPORT __attribute__((visibility("default")))

extern "C" {

HUBSIM_EXPORT int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
  for (int i = 0; i < supported_version_count; ++i) {
    if (supported_versions[i] == 5) return 5;
  }
  return -1;
}

HUBSIM_EXPORT int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                                        struct mosquitto_opt* options, int option_count) {
  hubsim::set_log_sink(to_broker_log);
  hubsim::HubSettings settings;
  settings.started = wall_now();
  try {
    if (!read_settings(options, option_count, settings)) return MOSQ_ERR_INVAL;
    auto* plugin = new Plugin{identifier, std::make_unique<hubsim::Hub>(std::move(settings))};
    *userdata = plugin;
  } catch (const std::exception& error) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: cannot start: %s", error.what());
    return MOSQ_ERR_UNKNOWN;
  }
  void* plugin = *userdata;
  if (mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr, plugin) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, plugin) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_MESSAGE, on_message, nullptr, plugin) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr, plugin) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_TICK, on_tick, nullptr, plugin) != MOSQ_ERR_SUCCESS) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: cannot register the plugin's callbacks");
    return MOSQ_ERR_UNKNOWN;
  }
  return MOSQ_ERR_SUCCESS;
}

HUBSIM_EXPORT int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt*, int) {
  auto* plugin = static_cast<Plugin*>(userdata);
  if (plugin == nullptr) return MOSQ_ERR_SUCCESS;
  guarded("the broker's stop", MOSQ_ERR_SUCCESS, [&] {
    plugin->hub->stopping(wall_now());
    return MOSQ_ERR_SUCCESS;
  });
  mosquitto_callback_unregister(plugin->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
  mosquitto_callback_unregister(plugin->id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
  mosquitto_callback_unregister(plugin->id, MOSQ_EVT_MESSAGE, on_message, nullptr);
  mosquitto_callback_unregister(plugin->id, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr);
  mosquitto_callback_unregister(plugin->id, MOSQ_EVT_TICK, on_tick, nullptr);
  delete plugin;
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"

// Authentication and authorisation plugin of the local hub (Mosquitto plugin interface 5).
//
// Devices log in with client id = device id, user name "{host}/{id}/?api-version=V[&name=value...]"
// (V a dated API version) and a shared access signature as password, checked against the key in
// the registry. A device may publish telemetry to its own "devices/{id}/messages/events/{properties}"
// topic with QoS 0 or 1, of at most 256 KB, and requests on the "$iothub/..." topics (twins, method
// answers; services.h); anything else drops its connection, as the cloud hub does. It may subscribe
// to its own cloud-to-device, twin and method topics only. Nothing is retained: a retained message (a will too)
// is passed on once, with the application property "mqtt-retain=true". The monitor identity (its password is made
// per run) may only subscribe to telemetry; the owner identity (the scripts, password made per run)
// may only send requests to the plugin. A device whose token expires, or that the registry no
// longer admits, is disconnected.
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <course_device_id.h>

#include "hub_log.h"
#include "password_file.h"
#include "login.h"
#include "registry.h"
#include "hubcodec/sas.h"
#include "services.h"

namespace {

// The cloud hub's largest device-to-cloud message: body and application properties together.
constexpr std::size_t max_message_size = 256 * 1024;

struct Hub {
  mosquitto_plugin_id_t* id = nullptr;
  hubsim::Registry registry;
  std::string host_name = "localhost";
  std::string monitor_user = "hubsim-monitor";
  std::string monitor_password;
  std::string owner_user = "hubsim-owner";
  std::string owner_password;
  hubsim::Services services;
  std::chrono::steady_clock::time_point registry_checked;
  std::map<std::string, std::int64_t> expiries;  // device id -> expiry of the token it connected with
  // Devices whose connection is closing: their next publish check is the one of their will message.
  std::set<const mosquitto*> closing;
};

bool is_monitor(const Hub& hub, const char* user) { return user != nullptr && hub.monitor_user == user; }
bool is_owner(const Hub& hub, const char* user) { return user != nullptr && hub.owner_user == user; }

void to_broker_log(hubsim::LogLevel level, const std::string& line) {
  const int priority = level == hubsim::LogLevel::error     ? MOSQ_LOG_ERR
                       : level == hubsim::LogLevel::warning ? MOSQ_LOG_WARNING
                                                            : MOSQ_LOG_NOTICE;
  mosquitto_log_printf(priority, "%s", line.c_str());
}

// Hands what the hub's services want sent to the broker, each message to its one client.
void send_outbox(Hub& hub) {
  for (const hubsim::Outgoing& message : hub.services.take_outbox()) {
    const int result =
        mosquitto_broker_publish_copy(message.client_id.c_str(), message.topic.c_str(), static_cast<int>(message.payload.size()),
                                      message.payload.data(), message.qos, false, nullptr);
    // (By its number: the broker, unlike the client library, has no mosquitto_strerror on every
    // Debian release.)
    if (result != MOSQ_ERR_SUCCESS)
      hubsim::log(hubsim::LogLevel::error, "cannot send on '%s' to '%s': error %d", message.topic.c_str(),
                  message.client_id.c_str(), result);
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

int refuse(const std::string& id, const char* why) {
  hubsim::log_device(id, why, hubsim::LogLevel::notice, "refused device '%s': %s", id.c_str(), why);
  return MOSQ_ERR_AUTH;
}

int basic_auth(Hub& hub, const mosquitto_evt_basic_auth* event) {
  const char* client_id = mosquitto_client_id(event->client);
  const std::string id = client_id != nullptr ? client_id : "";
  if (event->username == nullptr || event->password == nullptr || id.empty()) {
    return refuse(id, "no user name, password or client id");
  }
  if (is_monitor(hub, event->username)) {
    const bool good = !hub.monitor_password.empty() && hubcodec::same_secret(event->password, hub.monitor_password);
    return good ? MOSQ_ERR_SUCCESS : refuse(id, "wrong monitor password");
  }
  if (is_owner(hub, event->username)) {
    const bool good = !hub.owner_password.empty() && hubcodec::same_secret(event->password, hub.owner_password);
    return good ? MOSQ_ERR_SUCCESS : refuse(id, "wrong owner password");
  }
  if (!course::is_device_id(id)) return refuse(id, "client id is not a device id the hub takes");
  hubsim::refresh(hub.registry);
  const std::optional<hubsim::Device> device = hubsim::find_device(hub.registry, id);
  if (!device) return refuse(id, "not in the registry");
  if (!device->enabled) return refuse(id, "disabled");
  std::string api_version;
  const std::string user_name_problem = hubsim::check_user_name(event->username, hub.host_name, id, &api_version);
  if (!user_name_problem.empty()) {
    hubsim::log_device(id, "user name", hubsim::LogLevel::notice, "refused device '%s': %s", id.c_str(),
                       user_name_problem.c_str());
    return MOSQ_ERR_AUTH;
  }
  const std::optional<hubcodec::SasToken> token = hubcodec::parse_sas_token(event->password);
  if (!token) return refuse(id, "password is not a shared access signature");
  if (token->resource != hub.host_name + "/devices/" + id) return refuse(id, "token is for another resource");
  if (token->expiry <= static_cast<std::int64_t>(std::time(nullptr))) return refuse(id, "token expired");
  const std::optional<std::string> expected = hubcodec::sas_signature(device->key, token->resource, token->expiry);
  if (!expected || !hubcodec::same_secret(*expected, token->signature)) return refuse(id, "signature does not match");
  hub.expiries[id] = token->expiry;
  hub.closing.erase(event->client);  // a new connection may reuse a closed one's address
  hub.services.connected(event->client, id);
  hubsim::log_device(id, "logged in", hubsim::LogLevel::notice, "device '%s' logged in with api-version %s", id.c_str(),
                     api_version.c_str());
  return MOSQ_ERR_SUCCESS;
}

int on_basic_auth(int, void* event_data, void* userdata) {
  return guarded("a login check", MOSQ_ERR_AUTH, [&] {
    return basic_auth(*static_cast<Hub*>(userdata), static_cast<mosquitto_evt_basic_auth*>(event_data));
  });
}

// "devices/{id}/messages/events/{properties}" with a device id and no further level.
bool is_telemetry_topic(const std::string& topic, const std::string& id) {
  const std::string prefix = "devices/" + id + "/messages/events/";
  return course::is_device_id(id) && topic.starts_with(prefix) &&
         topic.find_first_of("/+#", prefix.size()) == std::string::npos;
}

bool is_any_telemetry_topic(const std::string& topic) {
  if (!topic.starts_with("devices/")) return false;
  const std::size_t end = topic.find('/', 8);
  return end != std::string::npos && is_telemetry_topic(topic, topic.substr(8, end - 8));
}

int refuse_subscription(const char* who, const std::string& id, const std::string& topic) {
  hubsim::log_device(id, "subscription refused", hubsim::LogLevel::notice, "%s '%s' may not subscribe to '%s'; refused",
                     who, id.c_str(), topic.c_str());
  return MOSQ_ERR_ACL_DENIED;
}

int monitor_access(const mosquitto_evt_acl_check& event, const std::string& topic) {
  if (event.access == MOSQ_ACL_SUBSCRIBE) {
    const bool all = topic == "devices/+/messages/events/#";
    const bool one = topic.ends_with("/messages/events/#") && is_any_telemetry_topic(topic.substr(0, topic.size() - 1));
    if (all || one) return MOSQ_ERR_SUCCESS;
    const char* id = mosquitto_client_id(event.client);
    return refuse_subscription("monitor", id != nullptr ? id : "", topic);
  }
  if (event.access == MOSQ_ACL_READ) return is_any_telemetry_topic(topic) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
  return MOSQ_ERR_ACL_DENIED;
}

// The owner sends its requests to the plugin, which answers it alone; nothing else.
int owner_access(Hub& hub, const mosquitto_evt_acl_check& event, const std::string& topic) {
  const char* client_id = mosquitto_client_id(event.client);
  const std::string id = client_id != nullptr ? client_id : "";
  switch (event.access) {
    case MOSQ_ACL_WRITE:
      if (topic != hubsim::owner_request_topic) return MOSQ_ERR_ACL_DENIED;
      hub.services.owner_request(hub.registry, id, event.payload, event.payloadlen);
      send_outbox(hub);
      return MOSQ_ERR_ACL_DENIED;  // acknowledged, answered, never routed
    case MOSQ_ACL_READ: return topic == hubsim::owner_reply_topic ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    case MOSQ_ACL_SUBSCRIBE: return refuse_subscription("owner", id, topic);
    default: return MOSQ_ERR_ACL_DENIED;
  }
}

int device_access(Hub& hub, const mosquitto_evt_acl_check& event, const std::string& id, const std::string& topic) {
  switch (event.access) {
    case MOSQ_ACL_WRITE:
      // Any error other than "denied" makes the broker close the connection instead of silently
      // acknowledging a message it drops.
      if (event.qos > 1) {
        hubsim::log_device(id, "QoS 2", hubsim::LogLevel::notice, "device '%s' used QoS 2; disconnecting", id.c_str());
        return MOSQ_ERR_PROTOCOL;
      }
      if (topic.starts_with("$iothub/") && course::is_device_id(id)) {
        // Answered (or refused with a log line) by the plugin; "denied" acknowledges the request
        // without routing it to anyone.
        hub.services.device_request(id, topic, event.payload, event.payloadlen);
        send_outbox(hub);
        return MOSQ_ERR_ACL_DENIED;
      }
      if (!is_telemetry_topic(topic, id)) {
        hubsim::log_device(id, "topic not its own", hubsim::LogLevel::notice, "device '%s' published to '%s'; disconnecting",
                           id.c_str(), topic.c_str());
        return MOSQ_ERR_PROTOCOL;
      }
      return MOSQ_ERR_SUCCESS;
    case MOSQ_ACL_SUBSCRIBE: {
      const unsigned inbox = hubsim::inbox_of(topic, id);
      if (inbox == 0) return refuse_subscription("device", id, topic);
      hub.services.subscribed(event.client, inbox);
      send_outbox(hub);
      return MOSQ_ERR_SUCCESS;
    }
    case MOSQ_ACL_READ:
      // Only the plugin publishes on these topics, each time to one client alone.
      return hubsim::is_device_inbox_topic(topic, id) ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
    default: return MOSQ_ERR_ACL_DENIED;
  }
}

// Body and application properties (the topic's last level) together.
std::size_t message_size(const std::string& topic, std::size_t body_size) {
  return body_size + topic.size() - topic.rfind('/') - 1;
}

// True (and logged with what happens to it) when a message is over the cloud hub's limit.
bool too_large(const std::string& id, const std::string& topic, std::size_t body_size, const char* what,
               const char* consequence) {
  const std::size_t size = message_size(topic, body_size);
  if (size <= max_message_size) return false;
  hubsim::log_device(id, what, hubsim::LogLevel::notice, "device '%s' sent a %s of %zu bytes (over %zu); %s", id.c_str(),
                     what, size, max_message_size, consequence);
  return true;
}

// The topic with the application property that stands for the retain flag added.
std::string with_retain_property(const std::string& topic) {
  return topic + (topic.ends_with("/") ? "" : "&") + "mqtt-retain=true";
}

// A will message is published by the broker itself when its device drops away, past on_message:
// its access check is where the same rules apply. A retained will is passed on as a copy without
// the flag, and the original is dropped.
int will_access(Hub& hub, const mosquitto_evt_acl_check& event, const std::string& id, const std::string& topic) {
  if (topic.starts_with("$iothub/")) return MOSQ_ERR_ACL_DENIED;  // a request nobody is there to be answered
  const int access = device_access(hub, event, id, topic);
  if (access != MOSQ_ERR_SUCCESS) return access;
  if (too_large(id, topic, event.payloadlen, "will message", "dropped")) return MOSQ_ERR_ACL_DENIED;
  if (!event.retain) return MOSQ_ERR_SUCCESS;
  mosquitto_broker_publish_copy(nullptr, with_retain_property(topic).c_str(), static_cast<int>(event.payloadlen),
                                event.payload, event.qos, false, nullptr);
  return MOSQ_ERR_ACL_DENIED;
}

int acl_check(Hub& hub, const mosquitto_evt_acl_check& event) {
  const std::string topic = event.topic != nullptr ? event.topic : "";
  if (is_monitor(hub, mosquitto_client_username(event.client))) return monitor_access(event, topic);
  if (is_owner(hub, mosquitto_client_username(event.client))) return owner_access(hub, event, topic);
  const char* client_id = mosquitto_client_id(event.client);
  const std::string id = client_id != nullptr ? client_id : "";
  if (event.access == MOSQ_ACL_WRITE && hub.closing.erase(event.client) > 0) return will_access(hub, event, id, topic);
  return device_access(hub, event, id, topic);
}

int on_acl_check(int, void* event_data, void* userdata) {
  Hub& hub = *static_cast<Hub*>(userdata);
  const int access = guarded("an access check", MOSQ_ERR_ACL_DENIED, [&] {
    return acl_check(hub, *static_cast<mosquitto_evt_acl_check*>(event_data));
  });
  // What a failed call left in the outbox is not sent later, to someone who did not ask.
  hub.services.take_outbox();
  return access;
}

int on_disconnect(int, void* event_data, void* userdata) {
  return guarded("a disconnection", MOSQ_ERR_SUCCESS, [&] {
    const auto& event = *static_cast<mosquitto_evt_disconnect*>(event_data);
    static_cast<Hub*>(userdata)->closing.insert(event.client);
    static_cast<Hub*>(userdata)->services.disconnected(event.client);
    return MOSQ_ERR_SUCCESS;
  });
}

// Runs for every PUBLISH the access check let through, before the broker stores or forwards it.
int message_check(mosquitto_evt_message& event) {
  const char* id = mosquitto_client_id(event.client);
  const std::string topic = event.topic != nullptr ? event.topic : "";
  // Any error but "denied" makes the broker close the connection without acknowledging.
  if (too_large(id != nullptr ? id : "", topic, event.payloadlen, "message", "disconnecting"))
    return MOSQ_ERR_PAYLOAD_SIZE;
  if (event.retain) {
    // Passed on as a copy without the flag, and the original dropped (still acknowledged). The
    // event's topic is not rewritten in place: broker versions differ on who frees the old one.
    if (mosquitto_broker_publish_copy(nullptr, with_retain_property(topic).c_str(), static_cast<int>(event.payloadlen),
                                      event.payload, event.qos, false, nullptr) != MOSQ_ERR_SUCCESS) {
      return MOSQ_ERR_NOMEM;
    }
    return MOSQ_ERR_ACL_DENIED;
  }
  return MOSQ_ERR_SUCCESS;
}

int on_message(int, void* event_data, void*) {
  // Refused, a message is not acknowledged and its connection closes.
  return guarded("a message check", MOSQ_ERR_PAYLOAD_SIZE,
                 [&] { return message_check(*static_cast<mosquitto_evt_message*>(event_data)); });
}

// The hub closes a connection when the token it was opened with expires.
int tick(Hub& hub) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  for (auto entry = hub.expiries.begin(); entry != hub.expiries.end();) {
    if (entry->second > now) {
      ++entry;
      continue;
    }
    if (mosquitto_kick_client_by_clientid(entry->first.c_str(), false) == MOSQ_ERR_SUCCESS) {
      hubsim::log_device(entry->first, "token expired", hubsim::LogLevel::notice, "token of device '%s' expired; disconnected",
                         entry->first.c_str());
    }
    entry = hub.expiries.erase(entry);
  }
  hub.services.tick();
  send_outbox(hub);
  hubsim::log_summaries();
  // The registry is looked at a few times a second: a device disabled or removed meanwhile loses
  // its connection at once.
  const auto checked = std::chrono::steady_clock::now();
  if (checked - hub.registry_checked >= std::chrono::milliseconds(100)) {
    hub.registry_checked = checked;
    hubsim::refresh(hub.registry);
    for (const std::string& id : hub.services.devices_not_admitted(hub.registry)) {
      if (mosquitto_kick_client_by_clientid(id.c_str(), false) == MOSQ_ERR_SUCCESS)
        hubsim::log_device(id, "not admitted", hubsim::LogLevel::notice,
                           "device '%s' is disabled or no longer registered; disconnected", id.c_str());
    }
  }
  return MOSQ_ERR_SUCCESS;
}

int on_tick(int, void*, void* userdata) {
  Hub& hub = *static_cast<Hub*>(userdata);
  const int result = guarded("the hub's tick", MOSQ_ERR_SUCCESS, [&] { return tick(hub); });
  hub.services.take_outbox();
  return result;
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
  auto* hub = new Hub;
  hub->id = identifier;
  std::string c2d_folder;
  std::size_t c2d_limit = hubsim::default_c2d_limit;
  for (int i = 0; i < option_count; ++i) {
    const std::string key = options[i].key;
    const std::string value = options[i].value != nullptr ? options[i].value : "";
    if (key == "registry") hub->registry.path = value;
    else if (key == "monitor_password_file") hub->monitor_password = hubsim::read_password_file(value);
    else if (key == "hostname") hub->host_name = value;
    else if (key == "monitor_user") hub->monitor_user = value;
    else if (key == "owner_password_file") hub->owner_password = hubsim::read_password_file(value);
    else if (key == "owner_user") hub->owner_user = value;
    else if (key == "twins") hub->services.open_twins(value);
    else if (key == "c2d") c2d_folder = value;
    else if (key == "c2d_limit") c2d_limit = static_cast<std::size_t>(std::strtoul(value.c_str(), nullptr, 10));
  }
  if (c2d_limit < 1 || c2d_limit > 10000) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_c2d_limit must be 1 to 10000");
    delete hub;
    return MOSQ_ERR_INVAL;
  }
  hub->services.open_c2d(c2d_folder, c2d_limit);
  if (hub->registry.path.empty()) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: plugin_opt_registry is not set");
    delete hub;
    return MOSQ_ERR_INVAL;
  }
  *userdata = hub;
  if (mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr, hub) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr, hub) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_MESSAGE, on_message, nullptr, hub) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr, hub) != MOSQ_ERR_SUCCESS ||
      mosquitto_callback_register(identifier, MOSQ_EVT_TICK, on_tick, nullptr, hub) != MOSQ_ERR_SUCCESS) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hubsim: cannot register the plugin's callbacks");
    return MOSQ_ERR_UNKNOWN;
  }
  return MOSQ_ERR_SUCCESS;
}

HUBSIM_EXPORT int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt*, int) {
  auto* hub = static_cast<Hub*>(userdata);
  if (hub == nullptr) return MOSQ_ERR_SUCCESS;
  mosquitto_callback_unregister(hub->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, nullptr);
  mosquitto_callback_unregister(hub->id, MOSQ_EVT_ACL_CHECK, on_acl_check, nullptr);
  mosquitto_callback_unregister(hub->id, MOSQ_EVT_MESSAGE, on_message, nullptr);
  mosquitto_callback_unregister(hub->id, MOSQ_EVT_DISCONNECT, on_disconnect, nullptr);
  mosquitto_callback_unregister(hub->id, MOSQ_EVT_TICK, on_tick, nullptr);
  delete hub;
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"

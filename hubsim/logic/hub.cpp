#include "hub.h"

#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <course_device_id.h>

#include "address.h"
#include "hub_log.h"
#include "hubcodec/percent.h"
#include "hubcodec/sas.h"
#include "login.h"
#include "owner.h"
#include "topics.h"

namespace hubsim {

namespace {

// The registry is looked at a few times a second: a device disabled or removed meanwhile loses its
// connection at once.
constexpr auto registry_interval = std::chrono::milliseconds(100);

Effects refused(Verdict verdict = Verdict::refuse) { return Effects{verdict, {}, {}}; }

// For a log line: an address as the broker gave it, anything but printable ASCII as \xHH.
std::string shown_address(const std::string& text) {
  return hubcodec::escape_bytes(
      text, [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; }, "\\x");
}

Effects refuse_login(const std::string& id, const std::string& reason, const std::string& why) {
  log_device(id, reason.c_str(), LogLevel::notice, "refused device '%s': %s", id.c_str(), why.c_str());
  return refused();
}

Effects refuse_subscription(const char* who, const std::string& id, const std::string& filter) {
  log_device(id, "subscription refused", LogLevel::notice, "%s '%s' may not subscribe to '%s'; refused", who,
             id.c_str(), filter.c_str());
  return refused();
}

// True (and logged with what happens to it) when a message is over the cloud hub's limit.
bool too_large(const std::string& id, const std::string& topic, std::size_t body_size, const char* what,
               const char* consequence) {
  const std::size_t size = message_size(topic, body_size);
  if (size <= max_message_size) return false;
  log_device(id, what, LogLevel::notice, "device '%s' sent a %s of %zu bytes (over %zu); %s", id.c_str(), what, size,
             max_message_size, consequence);
  return true;
}

// Nothing is retained: a retained message is routed once as a copy, with the application property
// that stands for the flag, and the original is dropped (still acknowledged).
Effects passed_on_unretained(const Publish& publish) {
  Effects effects{Verdict::refuse, {}, {}};
  effects.messages.push_back(Outgoing{"", with_retain_property(publish.topic),
                                      std::string(static_cast<const char*>(publish.payload), publish.size),
                                      publish.qos});
  return effects;
}

std::string text_of(const Publish& publish) {
  return publish.payload != nullptr ? std::string(static_cast<const char*>(publish.payload), publish.size)
                                    : std::string();
}


bool has_subscribed(const Connection* connection, Inbox inbox) {
  return connection != nullptr && (connection->subscribed & inbox) != 0;
}

}  // namespace

Hub::Hub(HubSettings settings) : settings_(std::move(settings)), telemetry_limit_(settings_.telemetry_limit) {
  registry_.path = settings_.registry;
  if (!settings_.twins.empty()) twins_.open(settings_.twins);
  c2d_.open(settings_.c2d, settings_.c2d_limit);
  for (const std::string& problem : status_.open(settings_.records))
    log(LogLevel::error, "a device's record is left out: %s", problem.c_str());
}

const Registry& Hub::registry() {
  refresh(registry_);
  if (registry_.reads != registry_reads_seen_) {
    registry_reads_seen_ = registry_.reads;
    forget_unregistered();
  }
  return registry_;
}

void Hub::forget_unregistered() {
  const auto is_registered = [this](const std::string& id) { return registered(id); };
  status_.forget_unless(is_registered);
  telemetry_limit_.forget_unless(is_registered);
}

void Hub::note_refusal(const std::string& id, const std::string& reason, WallTime now) {
  if (registered(id)) status_.refused(id, reason, now);
}

Hub::Role Hub::role_of(const Client& client) const {
  if (client.user.empty()) return Role::device;
  if (client.user == settings_.monitor_user) return Role::monitor;
  if (client.user == settings_.owner_user) return Role::owner;
  return Role::device;
}

Effects Hub::login(const Client& client, const char* user, const char* password, WallTime now) {
  const std::string& id = client.id;
  if (user == nullptr || password == nullptr || id.empty()) {
    registry();  // as it is now: a device registered a moment ago has its refusal kept
    note_refusal(id, "no user name or password", now);
    return refuse_login(id, "no user name, password or client id", "no user name, password or client id");
  }
  // The hub's own identities serve the scripts and the monitor on this machine: from anywhere else
  // they are refused before their password is looked at.
  for (const auto& [name, secret, what] :
       {std::tuple{&settings_.monitor_user, &settings_.monitor_password, "monitor"},
        std::tuple{&settings_.owner_user, &settings_.owner_password, "owner"}}) {
    if (*name != user) continue;
    if (!is_loopback_address(client.address)) {
      const std::string reason = std::string(what) + " identity from a non-loopback address";
      return refuse_login(id, reason, reason + " (" + shown_address(client.address) + ")");
    }
    if (!secret->empty() && hubcodec::same_secret(password, *secret)) return {};
    const std::string reason = std::string("wrong ") + what + " password";
    return refuse_login(id, reason, reason);
  }
  if (!course::is_device_id(id))
    return refuse_login(id, "client id is not a device id the hub takes", "client id is not a device id the hub takes");
  // One address may hold its share of the connections, before any signature is computed for it. A
  // device logging in again from where its open connection is (which the broker then closes) takes
  // no more than it held.
  if (!is_loopback_address(client.address)) {
    std::size_t held = connections_.from(client.address);
    const Connection* open = connections_.current(id);
    if (open != nullptr && open->address == client.address && held > 0) --held;
    if (held >= settings_.connections_per_address) {
      const std::string reason = "too many connections from its address";
      note_refusal(id, reason, now);
      return refuse_login(id, reason,
                          reason + " (" + shown_address(client.address) + " holds " + std::to_string(held) +
                              ", the most one address may hold)");
    }
  }
  const std::optional<Device> device = find_device(registry(), id);
  const DeviceLogin checked =
      check_device_login(device ? &*device : nullptr, id, user, password, settings_.host_names, seconds_of(now));
  if (!checked.admitted) {
    note_refusal(id, checked.why, now);
    return refuse_login(id, checked.reason, checked.why);
  }
  connections_.opened(client.key, id, checked.token_expiry, now, client.address);
  status_.session_began(id, now);
  log_device(id, "logged in", LogLevel::notice, "device '%s' logged in with api-version %s", id.c_str(),
             checked.api_version.c_str());
  return {};
}

Effects Hub::access(const Client& client, Access access, const Publish& publish, WallTime now) {
  const std::string& topic = publish.topic;
  switch (role_of(client)) {
    case Role::monitor:
      if (access == Access::subscribe)
        return is_monitor_filter(topic) ? Effects{} : refuse_subscription("monitor", client.id, topic);
      if (access == Access::read) return is_any_telemetry_topic(topic) ? Effects{} : refused();
      return refused();
    case Role::owner:
      // The owner sends its requests to the hub, which answers it alone; nothing else.
      if (access == Access::write) return topic == owner_request_topic ? Effects{} : refused();
      if (access == Access::read) return topic == owner_reply_topic ? Effects{} : refused();
      return refuse_subscription("owner", client.id, topic);
    case Role::device: break;
  }
  if (access == Access::write && connections_.of(client.key) == nullptr) return will_access(client, publish, now);
  return device_access(client, access, publish, now);
}

Effects Hub::device_access(const Client& client, Access access, const Publish& publish, WallTime now) {
  const std::string& id = client.id;
  const std::string& topic = publish.topic;
  // A will (no connection any more) is refused by the same rules, but it cuts nobody off.
  const bool connected = connections_.of(client.key) != nullptr;
  switch (access) {
    case Access::write:
      if (publish.qos > 1) {
        log_device(id, "QoS 2", LogLevel::notice, "device '%s' used QoS 2; disconnecting", id.c_str());
        if (connected) note_refusal(id, "used QoS 2", now);
        return refused(Verdict::disconnect);
      }
      if (sort_device_publish(topic, id) == DevicePublish::not_its_own) {
        log_device(id, "topic not its own", LogLevel::notice, "device '%s' published to '%s'; disconnecting",
                   id.c_str(), topic.c_str());
        if (connected) note_refusal(id, "published to a topic not its own", now);
        return refused(Verdict::disconnect);
      }
      return {};
    case Access::subscribe: {
      const unsigned inbox = inbox_of(topic, id);
      if (inbox == 0) return refuse_subscription("device", id, topic);
      Connection* connection = connections_.of(client.key);
      if (connection == nullptr) return {};
      connection->subscribed |= inbox;
      // Messages kept for the device go as soon as it can take them.
      if (inbox == inbox_c2d && registered(id)) return Effects{Verdict::allow, c2d_.subscribed(id, seconds_of(now)), {}};
      return {};
    }
    case Access::read:
      // Only the hub publishes on these topics, each time to one client alone.
      return is_device_inbox_topic(topic, id) ? Effects{} : refused();
  }
  return refused();
}

// A will message is published by the broker itself when its device drops away, past the message
// check: here the same rules apply. A request is dropped: nobody is there to be answered.
Effects Hub::will_access(const Client& client, const Publish& publish, WallTime now) {
  if (publish.topic.starts_with(device_requests)) return refused();
  Effects effects = device_access(client, Access::write, publish, now);
  if (effects.verdict != Verdict::allow) return effects;
  if (too_large(client.id, publish.topic, publish.size, "will message", "dropped")) return refused();
  return publish.retain ? passed_on_unretained(publish) : effects;
}

Effects Hub::message(const Client& client, const Publish& publish, WallTime now, Clock::time_point steady_now) {
  // The broker's messages, and the hub's own, pass.
  if (client.key == nullptr) return {};
  switch (role_of(client)) {
    case Role::owner:
      if (publish.topic != owner_request_topic) return refused();
      return Effects{Verdict::refuse, owner_request(client.id, text_of(publish), now, steady_now), {}};
    case Role::monitor: return refused();
    case Role::device: break;
  }
  if (sort_device_publish(publish.topic, client.id) != DevicePublish::telemetry) {
    // Answered (or refused with a log line) here, acknowledged, and never routed to anyone.
    if (publish.topic.starts_with(device_requests) && course::is_device_id(client.id))
      return Effects{Verdict::refuse, device_request(client, publish.topic, text_of(publish)), {}};
    if (connections_.of(client.key) != nullptr) note_refusal(client.id, "published to a topic not its own", now);
    return refused(Verdict::disconnect);
  }
  return telemetry(client, publish, now, steady_now);
}

Effects Hub::telemetry(const Client& client, const Publish& publish, WallTime now, Clock::time_point steady_now) {
  const std::string& id = client.id;
  // A device's own: the connection of a device that logged in, and (until the next look at the
  // registry cuts it) is still registered.
  const bool counted = connections_.of(client.key) != nullptr && registered(id);
  // A message over the size cuts the connection for that reason, whatever the count of the second.
  if (too_large(id, publish.topic, publish.size, "message", "disconnecting")) {
    if (counted) note_refusal(id, "message over 256 KB", now);
    return refused(Verdict::disconnect);
  }
  if (counted && !telemetry_limit_.admit(id, steady_now)) {
    const std::size_t limit = telemetry_limit_.limit();
    log_device(id, "over the telemetry limit", LogLevel::notice,
               "device '%s' sent over %zu telemetry messages in a second; disconnecting", id.c_str(), limit);
    note_refusal(id, "over the telemetry limit (" + std::to_string(limit) + " messages a second)", now);
    return refused(Verdict::disconnect);
  }
  if (counted) status_.telemetry(id, now, steady_now);
  return publish.retain ? passed_on_unretained(publish) : Effects{};
}

Outbox Hub::device_request(const Client& client, const std::string& topic, const std::string& body) {
  const std::string& id = client.id;
  const std::string rid = query_value(topic, "$rid");
  // A device removed from the registry has its connection cut at the next tick: until then nothing
  // it asks is kept (a twin of it made again, say).
  if (!registered(id)) return {};
  const DevicePublish kind = sort_device_publish(topic, id);
  const bool answerable = kind == DevicePublish::twin_request && is_good_request_id(rid);
  const bool answers_subscribed = has_subscribed(connections_.of(client.key), inbox_twin_responses);
  try {
    if (body.size() > max_message_size) {
      log_device(id, "request over 256 KB", LogLevel::notice,
                 "device '%s' sent a request of %zu bytes (over %zu) to '%s'; %s", id.c_str(), body.size(),
                 max_message_size, topic.c_str(), answerable ? "413" : "dropped");
      return answerable ? twin_answer(id, answers_subscribed, "413", rid, "") : Outbox{};
    }
    switch (kind) {
      case DevicePublish::method_answer: return methods_.answer(id, topic, body);
      case DevicePublish::twin_request: return twins_.device_request(id, topic, body, answers_subscribed);
      default:
        log_device(id, "unserved topic", LogLevel::notice,
                   "device '%s' published to '%s', which the hub does not serve; dropped", id.c_str(), topic.c_str());
        return {};
    }
  } catch (const std::exception& error) {
    log(LogLevel::error, "device '%s': request on '%s' failed: %s", id.c_str(), topic.c_str(), error.what());
    return answerable ? twin_answer(id, answers_subscribed, "500", rid, "") : Outbox{};
  }
}

Outbox Hub::owner_request(const std::string& owner, const std::string& text, WallTime now,
                          Clock::time_point steady_now) {
  std::string request_id;
  try {
    const OwnerRequest request = read_owner_request(text);
    request_id = request.request_id;
    if (!request.refusal.is_null()) return {owner_reply(owner, request.refusal, request_id)};
    if (request.op == "status") return {owner_reply(owner, status_answer(steady_now), request_id)};
    if (!find_device(registry(), request.device_id)) {
      // Marked apart from the other 404s (not connected, not subscribed), for the scripts' words.
      nlohmann::ordered_json unknown = failure(404, "device '" + request.device_id + "' is not registered");
      unknown["registered"] = false;
      return {owner_reply(owner, unknown, request_id)};
    }
    OwnerAnswer answer = owner_op(owner, request, now, steady_now);
    Outbox out = std::move(answer.to_device);
    if (!answer.answered_later) out.push_back(owner_reply(owner, answer.answer, request_id));
    return out;
  } catch (const std::exception& error) {
    log(LogLevel::error, "the owner's request failed: %s; 500", error.what());
    return {owner_reply(owner, failure(500, std::string("the hub failed: ") + error.what()), request_id)};
  }
}

OwnerAnswer Hub::owner_op(const std::string& owner, const OwnerRequest& request, WallTime now,
                          Clock::time_point steady_now) {
  const std::string& op = request.op;
  const std::string& id = request.device_id;
  const nlohmann::ordered_json& fields = request.fields;
  const Connection* connection = connections_.current(id);
  if (op == "c2d")
    return c2d_.send(id, fields, connection != nullptr, has_subscribed(connection, inbox_c2d), seconds_of(now));
  if (op == "method")
    return methods_.call(owner, request.request_id, id, fields, connection != nullptr,
                         has_subscribed(connection, inbox_method_calls), steady_now);
  if (op == "desired") return twins_.update_desired(id, fields, has_subscribed(connection, inbox_desired_patches));
  if (op == "twin") return {twins_.twin_of(id)};
  if (op == "enabled") return set_enabled(id, fields);
  if (op == "remove") return remove(id);
  return {failure(400, "unknown request '" + op + "'")};
}

OwnerAnswer Hub::set_enabled(const std::string& id, const nlohmann::ordered_json& fields) {
  if (!fields.contains("enabled") || !fields["enabled"].is_boolean()) return {failure(400, "no enabled: true or false")};
  const bool enabled = fields["enabled"];
  const RegistryChange change = set_device_enabled(settings_.registry, id, enabled);
  if (change.status != 200) {
    if (change.status == 500) log(LogLevel::error, "device '%s' could not be %s: %s; 500", id.c_str(),
                                  enabled ? "enabled" : "disabled", change.problem.c_str());
    return {failure(change.status, change.problem)};
  }
  log(LogLevel::notice, "the owner %s device '%s'", enabled ? "enabled" : "disabled", id.c_str());
  // The next tick looks at the registry at once: a device disabled now is cut off then.
  registry_checked_ = {};
  return {nlohmann::ordered_json{{"status", 200}, {"enabled", enabled}}};
}

OwnerAnswer Hub::remove(const std::string& id) {
  const RegistryChange change = remove_from_registry(settings_.registry, id);
  if (change.status != 200) {
    if (change.status == 500) log(LogLevel::error, "device '%s' could not be removed: %s; 500", id.c_str(),
                                  change.problem.c_str());
    return {failure(change.status, change.problem)};
  }
  // (Its record in memory goes as the registry is read.)
  const bool record_in_memory = status_.of(id) != nullptr;
  // Read at once: from here on the device is not registered, so that what it still sends until its
  // connection is cut (at the next tick, as for a device disabled) is dropped, and nothing of it is
  // kept again.
  registry();
  registry_checked_ = {};
  const bool connected = connections_.current(id) != nullptr;
  bool had_twin = false, had_record = false;
  std::size_t waiting = 0;
  std::string problem;
  if (!twins_.remove(id, had_twin, problem) || !c2d_.remove(id, waiting, problem) || !status_.remove(id, had_record, problem)) {
    log(LogLevel::error, "device '%s' was removed from the registry, but not all of its files: %s; 500", id.c_str(),
        problem.c_str());
    return {failure(500, "device '" + id + "' is no longer registered, but " + problem)};
  }
  // Its record goes too: what it did is not that of a device registered again under its id.
  had_record = had_record || record_in_memory;
  log(LogLevel::notice, "the owner removed device '%s' (%s, %s, %zu waiting messages)", id.c_str(),
      connected ? "connected: cut" : "not connected", had_twin ? "its twin" : "no twin", waiting);
  return {nlohmann::ordered_json{{"status", 200},
                                 {"connected", connected},
                                 {"twin", had_twin},
                                 {"record", had_record},
                                 {"waitingMessages", waiting}}};
}

// Every registered device, in the order of their ids, from the registry as it is now.
nlohmann::ordered_json Hub::status_answer(Clock::time_point steady_now) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const auto& [id, device] : registry().devices) {
    const Connection* connection = connections_.current(id);
    devices.push_back(device_status_json(id, device.name, device.enabled,
                                         connection != nullptr ? std::optional(connection->logged_in) : std::nullopt,
                                         status_.of(id), steady_now));
  }
  return {{"status", 200}, {"hubStarted", utc_text(settings_.started)}, {"devices", std::move(devices)}};
}

void Hub::disconnected(ClientKey client, WallTime now) {
  const Connection* connection = connections_.of(client);
  // An older login that a new one took over has its session ended already.
  if (connection != nullptr && connections_.is_current(*connection) && registered(connection->device_id)) {
    std::string problem;
    if (!status_.session_ended(connection->device_id, ended_by_device, now, problem))
      log(LogLevel::error, "the record of device '%s' could not be saved: %s", connection->device_id.c_str(),
          problem.c_str());
  }
  connections_.closed(client);
}

void Hub::stopping(WallTime now) {
  for (const std::string& problem : status_.stop(now))
    log(LogLevel::error, "a device's record could not be saved: %s", problem.c_str());
}

Effects Hub::tick(WallTime now, Clock::time_point steady_now) {
  Effects effects;
  // The hub closes a connection when the token it was opened with expires.
  const std::int64_t seconds = seconds_of(now);
  if (seconds != expiries_checked_) {
    expiries_checked_ = seconds;
    for (auto& [id, reason] : connections_.cut_where([seconds](const Connection& connection) {
           return connection.token_expiry <= seconds ? "token expired" : "";
         })) {
      note_refusal(id, "token expired", now);
      effects.cuts.push_back(Cut{id, reason, "token of device '" + id + "' expired; disconnected"});
    }
  }
  effects.messages = methods_.expire(steady_now);
  if (seconds != records_saved_) {
    records_saved_ = seconds;
    // One line a second at most while the disk refuses (each record is tried again a second on).
    const std::vector<std::string> problems = status_.save_changed();
    if (!problems.empty())
      log(LogLevel::error, "%zu devices' records could not be saved: %s", problems.size(), problems.front().c_str());
  }
  log_summaries();
  if (steady_now - registry_checked_ >= registry_interval) {
    registry_checked_ = steady_now;
    const Registry& admitted = registry();
    for (auto& [id, reason] : connections_.cut_where([&admitted](const Connection& connection) {
           const std::optional<Device> device = find_device(admitted, connection.device_id);
           return !device || !device->enabled ? "not admitted" : "";
         })) {
      // (One no longer registered has no status to keep.)
      note_refusal(id, "disabled", now);
      effects.cuts.push_back(Cut{id, reason, "device '" + id + "' is disabled or no longer registered; disconnected"});
    }
  }
  return effects;
}

}  // namespace hubsim

/*
 * Decides what each broker event leads to and hands the outcome back as data: a verdict, messages
 * to send and connections to cut. An admitted device is recorded by login() in connections_ under
 * its key; access() adds the inboxes it subscribes to, and requests consult that record to learn
 * whether an answer or message can be delivered. A device's publish passes access() first and then
 * message(), which handles requests itself and lets only telemetry through. A write without a
 * connection record counts as a will, so disconnected() must come before the check of that will.
 * Cuts come only from tick(), which therefore has to be called regularly.
 */
#include "hub.h"

#include <exception>
#include <utility>

#include <course_device_id.h>

#include "hub_log.h"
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
  // The limit itself is still allowed: 262144 bytes pass, 262145 do not.
  if (size <= max_message_size) return false;
  log_device(id, what, LogLevel::notice, "device '%s' sent a %s of %zu bytes (over %zu); %s", id.c_str(), what, size,
             max_message_size, consequence);
  return true;
}

// Nothing is retained: a retained message is routed once as a copy, with the application property
// that stands for the flag, and the original is dropped (still acknowledged).
Effects passed_on_unretained(const Publish& publish) {
  // The refusal applies to the original only; the copy travels in messages, so both parts of the
  // result are needed for the text to arrive once and without the retain flag.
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
  // Inboxes are bits of one mask, so a connection can hold several at once. A null connection,
  // meaning the device is not connected, counts as not subscribed, which lets callers pass a
  // lookup result straight in.
  return connection != nullptr && (connection->subscribed & inbox) != 0;
}

}  // namespace

Hub::Hub(HubSettings settings) : settings_(std::move(settings)) {
  // Reads settings_ from here on, because the parameter has been moved from. The registry only
  // gets its path now; its first refresh comes with the first call of registry().
  registry_.path = settings_.registry;
  if (!settings_.twins.empty()) twins_.open(settings_.twins);
  c2d_.open(settings_.c2d, settings_.c2d_limit);
}

const Registry& Hub::registry() {
  // Refreshed on every call, so a login or an owner's request sees the registry as it is at that
  // moment and does not wait for the interval that tick() keeps for its own sweep.
  refresh(registry_);
  return registry_;
}

Hub::Role Hub::role_of(const Client& client) const {
  // Tested first so that a client without a user name stays a device even if a configured monitor
  // or owner name is empty. Any name other than those two is a device as well; its own check
  // happens in login().
  if (client.user.empty()) return Role::device;
  if (client.user == settings_.monitor_user) return Role::monitor;
  if (client.user == settings_.owner_user) return Role::owner;
  return Role::device;
}

Effects Hub::login(const Client& client, const char* user, const char* password, std::int64_t now) {
  const std::string& id = client.id;
  // Must stay ahead of the comparisons below: comparing a std::string with a null pointer, or
  // building a string_view from one, is undefined.
  if (user == nullptr || password == nullptr || id.empty())
    return refuse_login(id, "no user name, password or client id", "no user name, password or client id");
  // The monitor and the owner return before connections_.opened(), so connections_ holds devices
  // only and neither token expiry nor the registry sweep touches these two. Their client ids need
  // not be device ids either.
  if (settings_.monitor_user == user) {
    if (!settings_.monitor_password.empty() && hubcodec::same_secret(password, settings_.monitor_password))
      return {};
    return refuse_login(id, "wrong monitor password", "wrong monitor password");
  }
  if (settings_.owner_user == user) {
    if (!settings_.owner_password.empty() && hubcodec::same_secret(password, settings_.owner_password)) return {};
    return refuse_login(id, "wrong owner password", "wrong owner password");
  }
  if (!course::is_device_id(id))
    return refuse_login(id, "client id is not a device id the hub takes", "client id is not a device id the hub takes");
  const std::optional<Device> device = find_device(registry(), id);
  // A null pointer stands for an id the registry does not hold, so the check itself words that
  // refusal like the others.
  const DeviceLogin checked =
      check_device_login(device ? &*device : nullptr, id, user, password, settings_.host_names, now);
  if (!checked.admitted) return refuse_login(id, checked.reason, checked.why);
  // Done only after admission. The expiry kept here is what tick() later compares with the time,
  // and the key is how access() finds the record again.
  connections_.opened(client.key, id, checked.token_expiry);
  log_device(id, "logged in", LogLevel::notice, "device '%s' logged in with api-version %s", id.c_str(),
             checked.api_version.c_str());
  return {};
}

Effects Hub::access(const Client& client, Access access, const Publish& publish, std::int64_t now) {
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
  // An admitted device has a record from login() until disconnected() removes it, so a write
  // without one is taken as the will of a device that has gone.
  if (access == Access::write && connections_.of(client.key) == nullptr) return will_access(client, publish, now);
  return device_access(client, access, publish, now);
}

Effects Hub::device_access(const Client& client, Access access, const Publish& publish, std::int64_t now) {
  const std::string& id = client.id;
  const std::string& topic = publish.topic;
  switch (access) {
    case Access::write:
      // QoS 0 and 1 go on; this comes before the topic is sorted, so a QoS 2 publish is cut off
      // whatever its topic.
      if (publish.qos > 1) {
        log_device(id, "QoS 2", LogLevel::notice, "device '%s' used QoS 2; disconnecting", id.c_str());
        return refused(Verdict::disconnect);
      }
      if (sort_device_publish(topic, id) == DevicePublish::not_its_own) {
        log_device(id, "topic not its own", LogLevel::notice, "device '%s' published to '%s'; disconnecting",
                   id.c_str(), topic.c_str());
        return refused(Verdict::disconnect);
      }
      return {};
    case Access::subscribe: {
      // Zero means that the filter is none of this device's inboxes; otherwise it is the bit to
      // set in the connection's mask.
      const unsigned inbox = inbox_of(topic, id);
      if (inbox == 0) return refuse_subscription("device", id, topic);
      Connection* connection = connections_.of(client.key);
      // Without a record there is nowhere to note the inbox, so the filter is allowed but kept
      // messages are not released.
      if (connection == nullptr) return {};
      // Or-ed in, so that earlier subscriptions of the same connection survive; has_subscribed()
      // reads these bits when a request needs a way to the device.
      connection->subscribed |= inbox;
      // Messages kept for the device go as soon as it can take them.
      if (inbox == inbox_c2d) return Effects{Verdict::allow, c2d_.subscribed(id, now), {}};
      return {};
    }
    case Access::read:
      // Only the hub publishes on these topics, each time to one client alone.
      return is_device_inbox_topic(topic, id) ? Effects{} : refused();
  }
  // Each case above returns, so only a value outside the enumeration gets here, and it is refused.
  return refused();
}

// A will message is published by the broker itself when its device drops away, past the message
// check: here the same rules apply. A request is dropped: nobody is there to be answered.
Effects Hub::will_access(const Client& client, const Publish& publish, std::int64_t now) {
  // Has to precede device_access(), which allows a device's own request topics and would let the
  // will through as a request.
  if (publish.topic.starts_with(device_requests)) return refused();
  Effects effects = device_access(client, Access::write, publish, now);
  if (effects.verdict != Verdict::allow) return effects;
  // The connection is already gone, so an oversized will is only dropped, where message() would
  // disconnect the sender.
  if (too_large(client.id, publish.topic, publish.size, "will message", "dropped")) return refused();
  return publish.retain ? passed_on_unretained(publish) : effects;
}

Effects Hub::message(const Client& client, const Publish& publish, std::int64_t now, Clock::time_point steady_now) {
  // The broker's messages, and the hub's own, pass.
  if (client.key == nullptr) return {};
  switch (role_of(client)) {
    case Role::owner:
      if (publish.topic != owner_request_topic) return refused();
      // Refused so that the broker does not route the request to anyone; the replies go out
      // through messages regardless of that verdict.
      return Effects{Verdict::refuse, owner_request(client.id, text_of(publish), now, steady_now), {}};
    case Role::monitor: return refused();
    case Role::device: break;
  }
  // Whatever is not telemetry ends inside this branch: a request is handled and dropped, and a
  // publish on any other topic closes the connection. The size limit and the retain rule below
  // thus see telemetry only.
  if (sort_device_publish(publish.topic, client.id) != DevicePublish::telemetry) {
    // Answered (or refused with a log line) here, acknowledged, and never routed to anyone.
    if (publish.topic.starts_with(device_requests) && course::is_device_id(client.id))
      return Effects{Verdict::refuse, device_request(client, publish.topic, text_of(publish)), {}};
    return refused(Verdict::disconnect);
  }
  if (too_large(client.id, publish.topic, publish.size, "message", "disconnecting")) return refused(Verdict::disconnect);
  return publish.retain ? passed_on_unretained(publish) : Effects{};
}

Outbox Hub::device_request(const Client& client, const std::string& topic, const std::string& body) {
  const std::string& id = client.id;
  const std::string rid = query_value(topic, "$rid");
  const DevicePublish kind = sort_device_publish(topic, id);
  // Only a twin request with a usable request id can be given a status. Without one, an oversized
  // or failing request just leaves a log line.
  const bool answerable = kind == DevicePublish::twin_request && is_good_request_id(rid);
  const bool answers_subscribed = has_subscribed(connections_.of(client.key), inbox_twin_responses);
  try {
    // Counts the body alone, unlike too_large(), which includes the topic in its size. A twin
    // request of 262145 bytes with a good id is answered 413 and the connection stays open.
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
    // A failure in one part ends with this request: the device gets 500 if it can be answered, and
    // message() still returns a normal refusal, so the connection is kept.
    log(LogLevel::error, "device '%s': request on '%s' failed: %s", id.c_str(), topic.c_str(), error.what());
    return answerable ? twin_answer(id, answers_subscribed, "500", rid, "") : Outbox{};
  }
}

Outbox Hub::owner_request(const std::string& owner, const std::string& text, std::int64_t now,
                          Clock::time_point steady_now) {
  try {
    const OwnerRequest request = read_owner_request(text);
    // A non-null refusal is the finished answer to a request that could not be read, so the other
    // fields are not looked at.
    if (!request.refusal.is_null()) return {owner_reply(owner, request.refusal)};
    if (!find_device(registry(), request.device_id))
      return {owner_reply(owner, failure(404, "device '" + request.device_id + "' is not registered"))};
    OwnerAnswer answer = owner_op(owner, request.op, request.device_id, request.fields, now, steady_now);
    // Messages for the device come ahead of the reply in the outbox. With answered_later set no
    // reply is added now, as the owner would otherwise get two for one request.
    Outbox out = std::move(answer.to_device);
    if (!answer.answered_later) out.push_back(owner_reply(owner, answer.answer));
    return out;
  } catch (const std::exception& error) {
    log(LogLevel::error, "the owner's request failed: %s; 500", error.what());
    return {owner_reply(owner, failure(500, std::string("the hub failed: ") + error.what()))};
  }
}

OwnerAnswer Hub::owner_op(const std::string& owner, const std::string& op, const std::string& id,
                          const nlohmann::ordered_json& request, std::int64_t now, Clock::time_point steady_now) {
  // Null when the device is not connected. The parts do not see connections_, so they are told
  // through two flags whether the device is connected and whether it subscribed to the inbox
  // concerned.
  const Connection* connection = connections_.current(id);
  if (op == "c2d")
    return c2d_.send(id, request, connection != nullptr, has_subscribed(connection, inbox_c2d), now);
  if (op == "method")
    return methods_.call(owner, id, request, connection != nullptr, has_subscribed(connection, inbox_method_calls),
                         steady_now);
  if (op == "desired") return twins_.update_desired(id, request, has_subscribed(connection, inbox_desired_patches));
  if (op == "twin") return {twins_.twin_of(id)};
  return {failure(400, "unknown request '" + op + "'")};
}

// From here on a write with this key is treated by access() as the device's will.
void Hub::disconnected(ClientKey client) { connections_.closed(client); }

Effects Hub::tick(std::int64_t now, Clock::time_point steady_now) {
  Effects effects;
  // The hub closes a connection when the token it was opened with expires.
  for (auto& [id, reason] : connections_.cut_where([now](const Connection& connection) {
         // The expiry second itself is too late: a token with expiry 1000 is cut at now = 1000.
         return connection.token_expiry <= now ? "token expired" : "";
       }))
    effects.cuts.push_back(Cut{id, reason, "token of device '" + id + "' expired; disconnected"});
  // Assigned, not appended, which is right only while nothing earlier in this method fills
  // messages. Timeouts use the steady clock, so setting the system time does not shift them,
  // whereas token expiry follows the wall clock.
  effects.messages = methods_.expire(steady_now);
  log_summaries();
  // Limits only the sweep below: after one at 0 ms, a tick at 60 ms skips it and one at 120 ms
  // runs it. Token expiry and method timeouts are handled on every tick.
  if (steady_now - registry_checked_ >= registry_interval) {
    registry_checked_ = steady_now;
    // Fetched once, so the whole sweep judges all connections by the same registry and refreshes
    // it a single time.
    const Registry& admitted = registry();
    for (auto& [id, reason] : connections_.cut_where([&admitted](const Connection& connection) {
           const std::optional<Device> device = find_device(admitted, connection.device_id);
           return !device || !device->enabled ? "not admitted" : "";
         }))
      effects.cuts.push_back(Cut{id, reason, "device '" + id + "' is disabled or no longer registered; disconnected"});
  }
  return effects;
}

}  // namespace hubsim

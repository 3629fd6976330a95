/*
 * Serves direct methods, twins and cloud-to-device messages over the MQTT link. The setters and
 * request calls only change the state in DeviceSide; device_feed later turns that state into
 * packets, first bringing the subscriptions in line and then publishing what has no request id
 * yet. device_received routes an arriving topic to its handler, which matches twin answers to
 * waiting entries by request id and runs the application's callback. An empty id marks an entry as
 * unsent, so device_connected clears the ids to have everything sent again on the new connection.
 */
#include "device_side.h"

#include "client.h"
#include "device_topics.h"
#include "message.h"
#include "mqtt_link.h"

#include <cstdlib>
#include <cstring>

namespace hubclient {

namespace {

// A desired patch is at most the whole desired section and its version.
constexpr std::size_t max_desired_patch_bytes = 32 * 1024 + 1024;

// Works the bits out afresh from the callbacks and waiting entries, so no setter has to touch the
// link. With only a twin callback set the result is 2 | 4 = 6; when that callback is cleared after
// subscribing, 2 remains.
unsigned wanted_subscriptions(const Client* c) {
  const DeviceSide& d = c->device;
  unsigned wanted = 0;
  if (d.method_callback != nullptr) wanted |= subscribed_methods;
  // Twin answers stay subscribed once asked for: a request may be sent at any time.
  if (d.twin_callback != nullptr || !d.twin_requests.empty() || !d.reported.empty() || d.whole_twin_due ||
      (d.subscribed & subscribed_twin_answers) != 0) {
    wanted |= subscribed_twin_answers;
  }
  if (d.twin_callback != nullptr) wanted |= subscribed_desired;
  if (d.message_callback != nullptr) wanted |= subscribed_c2d;
  return wanted;
}

// Subscribing and unsubscribing both take their text from here, since MQTT ends a subscription
// only for the identical filter.
std::string filter_of(const Client* c, Subscription which) {
  switch (which) {
    case subscribed_methods: return method_call_filter;
    case subscribed_twin_answers: return twin_answer_filter;
    case subscribed_desired: return desired_patch_filter;
    case subscribed_c2d: return c2d_filter(c->settings.device_id);
  }
  return {};
}

void follow_subscriptions(Client* c) {
  DeviceSide& d = c->device;
  const unsigned wanted = wanted_subscriptions(c);
  for (Subscription which : {subscribed_methods, subscribed_twin_answers, subscribed_desired, subscribed_c2d}) {
    const bool want = (wanted & which) != 0, have = (d.subscribed & which) != 0;
    if (want == have) continue;
    // Cloud-to-device messages come with QoS 1 and are kept for a persistent session; the rest are
    // answers and calls that the hub sends with QoS 0.
    int rc = want ? link_subscribe(&c->link, filter_of(c, which), which == subscribed_c2d ? 1 : 0)
                  : link_unsubscribe(&c->link, filter_of(c, which));
    if (rc != 0) return;  // the lost connection shows up in the next loop; the next one starts afresh
    // Flipped only after the link call returned 0, so an early return leaves the remaining filters
    // marked as still to do. The two bits differ here, so the flip always yields the wanted one: 2
    // ^ 4 = 6 adds the desired patches, 6 ^ 4 = 2 drops them.
    d.subscribed ^= which;
  }
}

// Twin requests and reported states draw on one counter that a reconnect does not reset, so an id
// names one entry across both queues, and a late answer to an earlier sending matches nothing.
std::string fresh_rid(DeviceSide* d) { return std::to_string(d->next_rid++); }

// The hub handles a device's packets in order, so a request sent right after its SUBSCRIBE is
// answered on the subscription.
void send_requests(Client* c) {
  DeviceSide& d = c->device;
  // follow_subscriptions may have given up before this bit was set; a request sent now could be
  // answered with nobody subscribed.
  if ((d.subscribed & subscribed_twin_answers) == 0) return;
  // Turns the flag into at most one queued updates request: if one is already waiting or on its
  // way, its answer serves this need too.
  if (d.whole_twin_due) {
    d.whole_twin_due = false;
    bool asked = false;
    for (const TwinRequest& r : d.twin_requests) asked = asked || r.for_updates;
    if (!asked) d.twin_requests.push_back(TwinRequest{nullptr, nullptr, true, {}});
  }
  for (TwinRequest& r : d.twin_requests) {
    if (!r.rid.empty()) continue;
    std::string rid = fresh_rid(&d);
    if (link_publish_once(&c->link, twin_get_topic(rid), {}) != 0) return;
    // The id is stored only once the publish succeeded. If sending with id 7 fails, the entry
    // keeps its empty id and goes out later with id 8.
    r.rid = std::move(rid);
  }
  // Oldest first, and a failure ends the loop, so a later patch does not overtake an earlier one.
  for (ReportedState& r : d.reported) {
    if (!r.rid.empty()) continue;
    std::string rid = fresh_rid(&d);
    if (link_publish_once(&c->link, reported_patch_topic(rid), r.body) != 0) return;
    r.rid = std::move(rid);
  }
}

// Moves the entry out and erases it before the caller runs any callback, so that a callback may
// add entries to the same queue. Unsent entries have an empty id and cannot match, because
// parse_twin_answer refuses an empty one.
template <typename Entry>
bool take_by_rid(std::deque<Entry>& from, const std::string& rid, Entry* taken) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it->rid == rid) {
      *taken = std::move(*it);
      from.erase(it);
      return true;
    }
  }
  return false;
}

const unsigned char* bytes_of(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Runs the application's method and publishes its answer before returning, under the request id
// the hub gave; nothing about the call is kept afterwards.
void answer_method(Client* c, const MethodCall& call, const std::string& payload) {
  if (payload.size() > max_method_payload_bytes) {
    diagnostic("a method call's payload is over 128 KB; answered 400");
    link_publish_once(&c->link, method_answer_topic(400, call.rid), "{\"message\":\"payload over 128 KB\"}");
    return;
  }
  DeviceSide& d = c->device;
  if (d.method_callback == nullptr) return;  // unsubscribed meanwhile: the caller's time-out answers
  unsigned char* response = nullptr;
  std::size_t response_size = 0;
  int status = 0;
  run_callback(c, [&] {
    status = d.method_callback(call.name.c_str(), bytes_of(payload), payload.size(), &response, &response_size,
                               d.method_context);
  });
  // The answer goes out even when the callback asked for Destroy: the call was answered.
  int sent_status = method_answer_status(status, response == nullptr ? 0 : response_size);
  std::string body;
  if (sent_status != status) {
    diagnostic("a method's answer is over 128 KB; answered 413 instead");
    body = method_too_large_payload;
  } else if (response != nullptr) {
    body.assign(reinterpret_cast<const char*>(response), response_size);
  }
  // The callback hands over ownership of its buffer, which must come from malloc. It is freed
  // after the copy into body, and also when the 413 text took its place.
  std::free(response);
  if (link_publish_once(&c->link, method_answer_topic(sent_status, call.rid), body) != 0) {
    diagnostic("a method's answer could not be sent (connection lost)");
  }
}

// Finds which queue the answer belongs to by trying the reported states first; the shared id
// counter makes the order harmless. A reported state leaves its queue whatever the status, and the
// callback gets that status to judge by.
void twin_answered(Client* c, const TwinAnswer& answer, const std::string& payload) {
  DeviceSide& d = c->device;
  ReportedState reported;
  if (take_by_rid(d.reported, answer.rid, &reported)) {
    if (reported.callback != nullptr) run_callback(c, [&] { reported.callback(answer.status, reported.context); });
    return;
  }
  TwinRequest request;
  if (!take_by_rid(d.twin_requests, answer.rid, &request)) return;  // not ours, or from before
  const bool good = answer.status == 200 && payload.size() <= max_twin_document_bytes;
  if (!good) diagnostic(answer.status == 200 ? "a twin over its limit was refused" : "the hub refused a twin request");
  // The updates request carries no callback of its own: the twin callback set at this moment gets
  // the document, so one replaced or removed while the request travelled is not called.
  if (request.for_updates) {
    if (good && d.twin_callback != nullptr) {
      run_callback(c, [&] { d.twin_callback(DEVICE_TWIN_UPDATE_COMPLETE, bytes_of(payload), payload.size(), d.twin_context); });
    }
    return;
  }
  // The application's own request is called back on failure too, with a null payload and size 0,
  // so that its wait ends.
  run_callback(c, [&] {
    if (good) request.callback(DEVICE_TWIN_UPDATE_COMPLETE, bytes_of(payload), payload.size(), request.context);
    else request.callback(DEVICE_TWIN_UPDATE_COMPLETE, nullptr, 0, request.context);
  });
}

// The version in the topic only has to be well formed; it is neither compared with earlier ones
// nor passed on. The payload limit is 32768 + 1024 = 33792 bytes.
void desired_patch(Client* c, const std::string& topic, const std::string& payload) {
  DeviceSide& d = c->device;
  if (d.twin_callback == nullptr) return;
  if (!desired_patch_version(topic) || payload.size() > max_desired_patch_bytes) {
    diagnostic("a malformed or oversized desired patch was dropped");
    return;
  }
  run_callback(c, [&] { d.twin_callback(DEVICE_TWIN_UPDATE_PARTIAL, bytes_of(payload), payload.size(), d.twin_context); });
}

// libmosquitto has acknowledged the message already (it does so as it reads a QoS 1 PUBLISH).
void c2d_message(Client* c, const std::string& topic, const std::string& payload) {
  DeviceSide& d = c->device;
  std::optional<ReceivedProperties> properties = parse_c2d_topic(topic, c->settings.device_id);
  // The topic counts towards the size because it carries the message's properties; together they
  // may take 65536 + 512 = 66048 bytes.
  if (!properties || payload.size() + topic.size() > max_c2d_bytes + 512) {
    diagnostic("a malformed or oversized cloud-to-device message was dropped");
    return;
  }
  if (d.message_callback == nullptr) {
    diagnostic("a cloud-to-device message came with no message callback set; dropped");
    return;
  }
  // Lives only until this function returns, so the callback must not keep the pointer it is given.
  IOTHUB_MESSAGE_HANDLE_DATA_TAG message;
  message.body = payload;
  message.kind = IOTHUBMESSAGE_BYTEARRAY;
  message.properties.pairs = std::move(properties->application);
  message.system = std::move(properties->system);
  run_callback(c, [&] { d.message_callback(&message, d.message_context); });
}

}  // namespace

void device_set_method_callback(Client* c, IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC callback, void* context) {
  c->device.method_callback = callback;
  c->device.method_context = context;
}

void device_set_twin_callback(Client* c, IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void* context) {
  DeviceSide& d = c->device;
  d.whole_twin_due = callback != nullptr && d.twin_callback == nullptr;
  d.twin_callback = callback;
  d.twin_context = context;
}

void device_set_message_callback(Client* c, IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC callback, void* context) {
  c->device.message_callback = callback;
  c->device.message_context = context;
  // Only a flag is set here: the session kind can change only with a new handle, which do_work
  // makes before it next connects or sends.
  if (callback != nullptr && c->link.connect_fields.clean_session) c->device.persistent_due = true;
}

void device_get_twin(Client* c, IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void* context) {
  c->device.twin_requests.push_back(TwinRequest{callback, context, false, {}});
}

// Copies the patch, so the caller's buffer is free again on return. 32768 bytes are accepted;
// 32769 or none are refused, and then the callback is not kept.
IOTHUB_CLIENT_RESULT device_report(Client* c, const unsigned char* body, std::size_t size,
                                   IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback, void* context) {
  if (size == 0 || size > max_reported_bytes) return IOTHUB_CLIENT_INVALID_ARG;
  ReportedState r;
  r.body.assign(reinterpret_cast<const char*>(body), size);
  r.callback = callback;
  r.context = context;
  c->device.reported.push_back(std::move(r));
  return IOTHUB_CLIENT_OK;
}

bool device_take_persistent_due(DeviceSide* d) {
  bool due = d->persistent_due;
  d->persistent_due = false;
  return due;
}

// Must run before the first device_feed on a connection: stale subscription bits would suppress
// the SUBSCRIBE packets, and stale ids would leave entries waiting for answers that never come. A
// reported state whose answer was lost is sent again, so the hub may get the same patch twice.
void device_connected(DeviceSide* d) {
  d->subscribed = 0;
  for (TwinRequest& r : d->twin_requests) r.rid.clear();
  for (ReportedState& r : d->reported) r.rid.clear();
  // Twin answers and desired patches come with QoS 0: one sent while the device was away is lost.
  if (d->twin_callback != nullptr) d->whole_twin_due = true;
}

// Subscriptions come first, because send_requests sends nothing until the twin answers are
// subscribed.
void device_feed(Client* c) {
  follow_subscriptions(c);
  send_requests(c);
}

// A malformed method call or twin answer fails its parser, falls through the remaining branches
// and ends in the last one, dropped without an answer to the hub.
void device_received(Client* c, const std::string& topic, const std::string& payload) {
  if (std::optional<MethodCall> call = parse_method_call(topic)) {
    answer_method(c, *call, payload);
  } else if (std::optional<TwinAnswer> answer = parse_twin_answer(topic)) {
    twin_answered(c, *answer, payload);
  } else if (is_desired_patch_topic(topic)) {
    desired_patch(c, topic, payload);
  } else if (topic.starts_with("devices/")) {
    c2d_message(c, topic, payload);
  } else {
    diagnostic("a message on a topic the client does not serve was dropped");
  }
}

bool device_awaits_answer(const DeviceSide* d) {
  for (const TwinRequest& r : d->twin_requests)
    if (!r.rid.empty()) return true;
  for (const ReportedState& r : d->reported)
    if (!r.rid.empty()) return true;
  return false;
}

// Looks for entries without an id, the opposite of device_awaits_answer: with everything sent and
// unanswered, both return true.
bool device_is_idle(const Client* c) {
  const DeviceSide& d = c->device;
  if (wanted_subscriptions(c) != d.subscribed || d.whole_twin_due) return false;
  for (const TwinRequest& r : d.twin_requests)
    if (r.rid.empty()) return false;
  for (const ReportedState& r : d.reported)
    if (r.rid.empty()) return false;
  return true;
}

void device_fail_all(Client* c) {
  DeviceSide& d = c->device;
  // Both counts are taken before any callback runs. With two requests waiting, a third added by
  // the first callback stays queued, as does a reported state added by a twin callback.
  std::size_t requests = d.twin_requests.size(), reported = d.reported.size();
  for (std::size_t i = 0; i < requests && !d.twin_requests.empty(); ++i) {
    TwinRequest r = std::move(d.twin_requests.front());
    d.twin_requests.pop_front();
    if (!r.for_updates) run_callback(c, [&] { r.callback(DEVICE_TWIN_UPDATE_COMPLETE, nullptr, 0, r.context); });
    // A stop asked for by a callback ends the loop and leaves the rest queued; with
    // calls.destroying set, the loop goes on to the end.
    if (must_stop(c) && !c->calls.destroying) return;
  }
  for (std::size_t i = 0; i < reported && !d.reported.empty(); ++i) {
    ReportedState r = std::move(d.reported.front());
    d.reported.pop_front();
    if (r.callback != nullptr) run_callback(c, [&] { r.callback(0, r.context); });
    if (must_stop(c) && !c->calls.destroying) return;
  }
}

}  // namespace hubclient

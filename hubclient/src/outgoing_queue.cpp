#include "outgoing_queue.h"

#include "client.h"
#include "device_topics.h"
#include "message.h"
#include "mqtt_link.h"
#include "hubcodec/property_list.h"

#include <mosquitto.h>

namespace hubclient {

namespace {

// Takes the message out of every queue before calling back, so that the callback may queue new
// ones (or ask for Destroy) without touching it.
void confirm(Client* c, Outgoing done, IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
  if (done.callback == nullptr) return;
  run_callback(c, [&] { done.callback(result, done.context); });
}

Outgoing take(std::deque<Outgoing>& from, std::deque<Outgoing>::iterator at) {
  Outgoing m = std::move(*at);
  from.erase(at);
  return m;
}

bool timed_out(const Outgoing& m, std::int64_t now) {
  return m.first_sent != 0 && now - m.first_sent >= message_timeout_ms;
}

// Confirms one timed-out message of the queue; false when there is none.
bool time_out_one(Client* c, std::deque<Outgoing>& queue, std::int64_t now) {
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (timed_out(*it, now)) {
      confirm(c, take(queue, it), IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT);
      return true;
    }
  }
  return false;
}

bool refused_by_mqtt_layer(int rc) {
  return rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
         rc == MOSQ_ERR_MALFORMED_UTF8;
}

void feed_window(Client* c, std::int64_t now) {
  OutgoingQueue& q = c->queue;
  for (std::size_t handed = 0; handed < publish_step && !must_stop(c) && q.in_flight.size() < publish_window;
       ++handed) {
    std::deque<Outgoing>& from = !q.resend.empty() ? q.resend : q.waiting;
    if (from.empty()) return;
    Outgoing& m = from.front();
    int rc = link_publish(&c->link, m.topic, m.body, &m.mid);
    if (refused_by_mqtt_layer(rc)) {
      diagnostic("message refused by the MQTT layer");
      confirm(c, take(from, from.begin()), IOTHUB_CLIENT_CONFIRMATION_ERROR);
      continue;
    }
    // On a write error libmosquitto still keeps a message it has numbered, and sends it again
    // after reconnecting; the lost connection shows up in the next loop.
    if (m.mid != 0) {
      if (m.first_sent == 0) m.first_sent = now;
      m.last_sent = now;
      q.in_flight.push_back(std::move(m));
      from.pop_front();
    }
    if (rc != MOSQ_ERR_SUCCESS) return;
  }
}

}  // namespace

std::size_t publish_packet_size(std::size_t topic_bytes, std::size_t body_bytes) {
  std::size_t remaining = 2 + topic_bytes + 2 + body_bytes;  // topic length, topic, packet id, body
  std::size_t length_bytes = 1;
  for (std::size_t left = remaining >> 7; left != 0; left >>= 7) ++length_bytes;
  return 1 + length_bytes + remaining;
}

IOTHUB_CLIENT_RESULT queue_add(Client* c, const IOTHUB_MESSAGE_HANDLE_DATA_TAG& message,
                               IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback, void* context) {
  std::string topic = c->topic_prefix + encode_message_properties(message.properties.pairs, message.system);
  if (publish_packet_size(topic.size(), message.body.size()) > max_publish_bytes) return IOTHUB_CLIENT_INVALID_SIZE;
  Outgoing m;
  m.topic = std::move(topic);
  m.body = message.body;
  m.callback = callback;
  m.context = context;
  c->queue.waiting.push_back(std::move(m));
  return IOTHUB_CLIENT_OK;
}

void queue_feed(Client* c, std::int64_t now) {
  const OutgoingQueue& q = c->queue;
  bool batch = q.in_flight.size() + 1 < publish_window && q.resend.size() + q.waiting.size() > 1;
  if (batch) link_batch(&c->link, true);
  feed_window(c, now);
  if (batch) link_batch(&c->link, false);
}

void queue_acknowledged(Client* c, int mid) {
  std::deque<Outgoing>& in_flight = c->queue.in_flight;
  // PUBACKs come in order, so the match is nearly always the first.
  for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
    if (it->mid == mid) {
      confirm(c, take(in_flight, it), IOTHUB_CLIENT_CONFIRMATION_OK);
      return;
    }
  }
}

void queue_resent_after_connack(OutgoingQueue* q, std::int64_t now) {
  for (Outgoing& m : q->in_flight) m.last_sent = now;
}

QueueNeeds queue_check_timers(Client* c, std::int64_t now, bool connected) {
  OutgoingQueue& q = c->queue;
  bool forget = false;
  while (!must_stop(c) && time_out_one(c, q.in_flight, now)) forget = true;
  while (!must_stop(c) && time_out_one(c, q.resend, now)) {
  }
  if (must_stop(c)) return QueueNeeds::nothing;
  // libmosquitto keeps every message it numbered until its PUBACK, and sends it again after each
  // reconnection; it has no call to forget one.
  if (forget) return QueueNeeds::new_handle;
  if (!connected) return QueueNeeds::nothing;
  for (const Outgoing& m : q.in_flight) {
    if (now - m.last_sent >= republish_after_ms) {
      // MQTT 3.1.1 resends unacknowledged messages on a new connection; libmosquitto does
      // so, with DUP set, right after the next CONNACK.
      diagnostic("no PUBACK within 60 s; reconnecting to publish again");
      return QueueNeeds::reconnect;
    }
  }
  return QueueNeeds::nothing;
}

void queue_take_back_in_flight(OutgoingQueue* q) {
  while (!q->in_flight.empty()) {
    q->in_flight.back().mid = 0;
    q->resend.push_front(std::move(q->in_flight.back()));
    q->in_flight.pop_back();
  }
}

void queue_confirm_all(Client* c, IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
  OutgoingQueue& q = c->queue;
  std::size_t count = q.in_flight.size() + q.resend.size() + q.waiting.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::deque<Outgoing>& from = !q.in_flight.empty() ? q.in_flight : !q.resend.empty() ? q.resend : q.waiting;
    if (from.empty()) return;
    confirm(c, take(from, from.begin()), result);
    if (must_stop(c) && !c->calls.destroying) return;
  }
}

bool queue_awaits_puback(const OutgoingQueue* q) { return !q->in_flight.empty(); }

bool queue_is_empty(const OutgoingQueue* q) { return q->in_flight.empty() && q->waiting.empty() && q->resend.empty(); }

}  // namespace hubclient

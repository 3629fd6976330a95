#include "outgoing_queue.h"

#include "connection.h"
#include "message.h"
#include "mqtt_link.h"
#include "url_encode.h"

#include <mosquitto.h>

namespace hubclient {

namespace {

// Takes the message out of every queue before calling back, so that the callback may queue new
// ones (or ask for Destroy) without touching it.
void confirm(Client* c, Outgoing done, IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
  if (done.callback == nullptr) return;
  ++c->callback_depth;
  done.callback(result, done.context);
  --c->callback_depth;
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

// libmosquitto keeps every message it numbered until its PUBACK, and sends it again after each
// reconnection; it has no call to forget one. A message confirmed without PUBACK is dropped by
// replacing the handle; the other messages it held are published again by the client.
void forget_in_flight(Client* c, std::int64_t now) {
  if (c->link == Link::connecting || c->link == Link::connected) {
    connection_restart(c, now, IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
  }
  while (!c->in_flight.empty()) {
    c->in_flight.back().mid = 0;
    c->resend.push_front(std::move(c->in_flight.back()));
    c->in_flight.pop_back();
  }
  if (!link_renew(c)) {
    diagnostic("cannot set up the MQTT client again; no further attempts");
    c->link = Link::stopped;
  }
}

bool refused_by_mqtt_layer(int rc) {
  return rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
         rc == MOSQ_ERR_MALFORMED_UTF8;
}

void feed_window(Client* c, std::int64_t now) {
  for (std::size_t handed = 0;
       handed < publish_step && c->link == Link::connected && !must_stop(c) && c->in_flight.size() < publish_window;
       ++handed) {
    std::deque<Outgoing>& from = !c->resend.empty() ? c->resend : c->waiting;
    if (from.empty()) return;
    Outgoing& m = from.front();
    int rc = link_publish(c, m);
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
      c->in_flight.push_back(std::move(m));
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
  std::string topic = c->topic_prefix + encode_properties(message.properties);
  if (publish_packet_size(topic.size(), message.body.size()) > max_publish_bytes) return IOTHUB_CLIENT_INVALID_SIZE;
  Outgoing m;
  m.topic = std::move(topic);
  m.body = message.body;
  m.callback = callback;
  m.context = context;
  c->waiting.push_back(std::move(m));
  return IOTHUB_CLIENT_OK;
}

void queue_feed(Client* c, std::int64_t now) {
  bool batch = c->link == Link::connected && c->in_flight.size() + 1 < publish_window &&
               c->resend.size() + c->waiting.size() > 1;
  if (batch) link_batch(c, true);
  feed_window(c, now);
  if (batch && c->mosq != nullptr) link_batch(c, false);
}

void queue_acknowledged(Client* c, int mid) {
  // PUBACKs come in order, so the match is nearly always the first.
  for (auto it = c->in_flight.begin(); it != c->in_flight.end(); ++it) {
    if (it->mid == mid) {
      confirm(c, take(c->in_flight, it), IOTHUB_CLIENT_CONFIRMATION_OK);
      return;
    }
  }
}

void queue_resent_after_connack(Client* c, std::int64_t now) {
  for (Outgoing& m : c->in_flight) m.last_sent = now;
}

void queue_check_timers(Client* c, std::int64_t now) {
  bool forget = false;
  while (!must_stop(c) && time_out_one(c, c->in_flight, now)) forget = true;
  while (!must_stop(c) && time_out_one(c, c->resend, now)) {
  }
  if (must_stop(c)) return;
  if (forget) forget_in_flight(c, now);
  if (c->link != Link::connected) return;
  for (const Outgoing& m : c->in_flight) {
    if (now - m.last_sent >= republish_after_ms) {
      // MQTT 3.1.1 resends unacknowledged messages on a new connection; libmosquitto does
      // so, with DUP set, right after the next CONNACK.
      diagnostic("no PUBACK within 60 s; reconnecting to publish again");
      connection_restart(c, now, IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
      return;
    }
  }
}

void queue_confirm_all(Client* c, IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
  std::size_t count = c->in_flight.size() + c->resend.size() + c->waiting.size();
  for (std::size_t i = 0; i < count; ++i) {
    std::deque<Outgoing>& from = !c->in_flight.empty() ? c->in_flight : !c->resend.empty() ? c->resend : c->waiting;
    if (from.empty()) return;
    confirm(c, take(from, from.begin()), result);
    if (must_stop(c) && !c->destroying) return;
  }
}

bool queue_awaits_puback(const Client* c) { return !c->in_flight.empty(); }

}  // namespace hubclient

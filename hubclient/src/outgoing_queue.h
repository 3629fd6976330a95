// The client's own queue of messages. Only a window of them (publish_window) is handed to
// libmosquitto at a time, fed as acknowledgements arrive, so that every step costs the same at
// any backlog and packet ids never wrap onto a message still waiting. A message confirmed with
// any result is gone from every queue, libmosquitto's included, and is never sent again.
// The queue never touches the connection: when only a new connection (or a new libmosquitto
// handle) can carry on, it says so to DoWork's conductor, which arranges it.
#pragma once

#include "iothub_device_client_ll.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

struct IOTHUB_MESSAGE_HANDLE_DATA_TAG;

namespace hubclient {

using Client = IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG;

constexpr std::int64_t republish_after_ms = 60000;
constexpr std::int64_t message_timeout_ms = 120000;
// Messages handed to libmosquitto at a time: its queues are lists that it scans on every publish
// and acknowledgement, so keeping them short keeps every step cheap whatever the backlog.
constexpr std::size_t publish_window = 128;
// Messages handed over in one step, so that one step stays short (DoWork repeats steps for up to
// 1 ms while answers arrive).
constexpr std::size_t publish_step = 64;
// The hub refuses (and closes the connection on) a PUBLISH larger than this.
constexpr std::size_t max_publish_bytes = 256 * 1024;

struct Outgoing {
  std::string topic;
  std::string body;
  IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback = nullptr;
  void* context = nullptr;
  int mid = 0;                  // packet id while handed to libmosquitto
  std::int64_t first_sent = 0;  // 0 until first published
  std::int64_t last_sent = 0;
};

// Messages, oldest first: resend (published once, dropped by libmosquitto, go again first),
// waiting (never published), in_flight (handed to libmosquitto, at most publish_window).
// Written only by outgoing_queue.cpp.
struct OutgoingQueue {
  std::deque<Outgoing> resend;
  std::deque<Outgoing> waiting;
  std::deque<Outgoing> in_flight;
};

// What the queue's timers need from the rest of the client.
enum class QueueNeeds {
  nothing,
  // A message libmosquitto holds was confirmed without PUBACK: libmosquitto has no call to forget
  // one, so its handle must be replaced (after queue_take_back_in_flight) and the connection made
  // again.
  new_handle,
  // A message has had no PUBACK for republish_after_ms: a new connection publishes it again.
  reconnect,
};

// Size of the whole MQTT 3.1.1 PUBLISH packet (QoS 1) for this topic and body.
std::size_t publish_packet_size(std::size_t topic_bytes, std::size_t body_bytes);

// Copies the message in; IOTHUB_CLIENT_INVALID_SIZE when its PUBLISH would be too large.
IOTHUB_CLIENT_RESULT queue_add(Client* c, const IOTHUB_MESSAGE_HANDLE_DATA_TAG& message,
                               IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback, void* context);

// Called only while connected: hands messages to libmosquitto until the window is full.
void queue_feed(Client* c, std::int64_t now);

// A PUBACK for this packet id.
void queue_acknowledged(Client* c, int mid);

// libmosquitto sends the messages it holds again right after a CONNACK.
void queue_resent_after_connack(OutgoingQueue* q, std::int64_t now);

// Message time-outs (120 s after the first PUBLISH), and whether a message without PUBACK for
// 60 s needs a reconnection (looked at only while connected).
QueueNeeds queue_check_timers(Client* c, std::int64_t now, bool connected);

// The messages libmosquitto held go back to the front of the queue, to be published again once
// its handle has been replaced.
void queue_take_back_in_flight(OutgoingQueue* q);

// Confirms every message queued when called, oldest first. Messages queued by the callbacks
// meanwhile wait for the next call, so that this always ends.
void queue_confirm_all(Client* c, IOTHUB_CLIENT_CONFIRMATION_RESULT result);

bool queue_awaits_puback(const OutgoingQueue* q);

// Nothing to send and nothing awaiting its PUBACK.
bool queue_is_empty(const OutgoingQueue* q);

}  // namespace hubclient

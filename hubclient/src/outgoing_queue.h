// The client's own queue of messages. Only a window of them (publish_window) is handed to
// libmosquitto at a time, fed as acknowledgements arrive, so that every step costs the same at
// any backlog and packet ids never wrap onto a message still waiting. A message confirmed with
// any result is gone from every queue, libmosquitto's included, and is never sent again.
#pragma once

#include "client.h"

#include <cstddef>
#include <cstdint>

namespace hubclient {

// The hub refuses (and closes the connection on) a PUBLISH larger than this.
constexpr std::size_t max_publish_bytes = 256 * 1024;

// Size of the whole MQTT 3.1.1 PUBLISH packet (QoS 1) for this topic and body.
std::size_t publish_packet_size(std::size_t topic_bytes, std::size_t body_bytes);

// Copies the message in; IOTHUB_CLIENT_INVALID_SIZE when its PUBLISH would be too large.
IOTHUB_CLIENT_RESULT queue_add(Client* c, const IOTHUB_MESSAGE_HANDLE_DATA_TAG& message,
                               IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback, void* context);

// While connected: hands messages to libmosquitto until the window is full.
void queue_feed(Client* c, std::int64_t now);

// A PUBACK for this packet id.
void queue_acknowledged(Client* c, int mid);

// libmosquitto sends the messages it holds again right after a CONNACK.
void queue_resent_after_connack(Client* c, std::int64_t now);

// Message time-outs (120 s after the first PUBLISH) and the reconnection that republishes a
// message without PUBACK for 60 s.
void queue_check_timers(Client* c, std::int64_t now);

// Confirms every message queued when called, oldest first. Messages queued by the callbacks
// meanwhile wait for the next call, so that this always ends.
void queue_confirm_all(Client* c, IOTHUB_CLIENT_CONFIRMATION_RESULT result);

bool queue_awaits_puback(const Client* c);

}  // namespace hubclient

// The state of one device client, shared by the files that each do one part of its work:
// public_calls.cpp (the C calls), connection.cpp (the connection state machine),
// outgoing_queue.cpp (the messages) and mqtt_link.cpp (libmosquitto and the socket).
#pragma once

#include "iothub_device_client_ll.h"

#include "connection_string.h"
#include "tls_context.h"
#include "trace.h"

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

struct mosquitto;

namespace hubclient {

constexpr int hub_port = 8883;
constexpr int keep_alive_s = 240;
constexpr std::int64_t connack_timeout_ms = 30000;
constexpr std::int64_t republish_after_ms = 60000;
constexpr std::int64_t message_timeout_ms = 120000;
constexpr std::int64_t default_token_lifetime_s = 3600;
// The token is renewed at 80 % of its life; the remaining 20 % (2 s at this minimum) covers the
// whole-second expiry and the time until the next DoWork.
constexpr std::int64_t min_token_lifetime_s = 10;
constexpr std::int64_t max_token_lifetime_s = 365LL * 24 * 3600;
// While connected with nothing on its way or left to send, the socket is looked at this often
// instead of on every DoWork: the hub has nothing to say then that cannot wait a few milliseconds
// (a PINGRESP, a closed connection), and an idle caller's DoWork then costs next to nothing.
constexpr std::int64_t idle_look_ms = 8;
// Messages handed to libmosquitto at a time: its queues are lists that it scans on every publish
// and acknowledgement, so keeping them short keeps every step cheap whatever the backlog.
constexpr std::size_t publish_window = 128;
// Messages handed over in one step, so that one step stays short (DoWork repeats steps for up to
// 1 ms while answers arrive).
constexpr std::size_t publish_step = 64;

struct Outgoing {
  std::string topic;
  std::string body;
  IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback = nullptr;
  void* context = nullptr;
  int mid = 0;                  // packet id while handed to libmosquitto
  std::int64_t first_sent = 0;  // 0 until first published
  std::int64_t last_sent = 0;
};

enum class Link { idle, waiting, connecting, connected, stopped };

struct Event {
  enum Kind { connack, disconnect, puback } kind;
  int value;
};

}  // namespace hubclient

struct IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG {
  hubclient::ConnectionSettings settings;
  std::string topic_prefix;
  hubclient::ConnectFields connect_fields;
  hubclient::TlsContext tls;
  mosquitto* mosq = nullptr;
  bool trace = false;
  std::int64_t token_lifetime_s = hubclient::default_token_lifetime_s;

  IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK status_callback = nullptr;
  void* status_context = nullptr;
  bool status_reported = false;
  IOTHUB_CLIENT_CONNECTION_STATUS last_status = IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED;
  IOTHUB_CLIENT_CONNECTION_STATUS_REASON last_reason = IOTHUB_CLIENT_CONNECTION_OK;

  // Connection attempts: one per resolved address, in order, until one answers.
  hubclient::Link link = hubclient::Link::idle;
  std::vector<std::string> addresses;
  std::size_t address_index = 0;
  std::string last_failure;  // why the last address failed, for the diagnostic
  std::int64_t attempt_started = 0;
  std::int64_t next_attempt = 0;
  std::int64_t renew_at = 0;   // monotonic ms: 80 % of the current token's life after it was made
  std::int64_t last_look = 0;  // monotonic ms of the last look at the socket
  int failures = 0;
  std::mt19937 random{std::random_device{}()};

  // Messages, oldest first: resend (published once, dropped by libmosquitto, go again first),
  // waiting (never published), in_flight (handed to libmosquitto, at most publish_window).
  std::deque<hubclient::Outgoing> resend;
  std::deque<hubclient::Outgoing> waiting;
  std::deque<hubclient::Outgoing> in_flight;
  std::vector<hubclient::Event> events;  // recorded inside libmosquitto, handled after it returns

  // Re-entrancy: callbacks run with callback_depth > 0; Destroy called then is carried out when
  // the outermost call returns. While destroying, new messages are refused.
  int callback_depth = 0;
  bool in_do_work = false;
  bool destroy_requested = false;
  bool destroying = false;
};

namespace hubclient {

using Client = IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG;

// One line on standard error, "hubclient: <text>". Never given a value from the connection
// string other than the host name and device id.
void diagnostic(const char* text);

// Whether the work under way must stop because a callback asked for Destroy.
inline bool must_stop(const Client* c) { return c->destroy_requested; }

}  // namespace hubclient

// One device client: the parts that do its work, each in a structure of its own that only its
// own file writes (the others read it, or call that file's functions):
//   connection.cpp      Connection     the connection state machine and the status reports
//   outgoing_queue.cpp  OutgoingQueue  the messages, the publish window, the confirmations
//   device_side.cpp     DeviceSide     methods, twins, cloud-to-device messages, subscriptions
//   mqtt_link.cpp       MqttLink       libmosquitto and its socket, events recorded
//   public_calls.cpp    PublicCalls    the C calls' options, status callback, re-entrancy guard
// do_work.cpp (no state of its own) conducts: it takes the link's events and hands each to its
// owner, and arranges what the queue says it needs.
#pragma once

#include "iothub_device_client_ll.h"

#include "connection.h"
#include "connection_string.h"
#include "device_side.h"
#include "mqtt_link.h"
#include "outgoing_queue.h"

#include <cstdint>
#include <string>

namespace hubclient {

constexpr std::int64_t default_token_lifetime_s = 3600;
// The token is renewed at 80 % of its life; the remaining 20 % (2 s at this minimum) covers the
// whole-second expiry and the time until the next DoWork.
constexpr std::int64_t min_token_lifetime_s = 10;
constexpr std::int64_t max_token_lifetime_s = 365LL * 24 * 3600;

// Written only by public_calls.cpp (callback_depth also by run_callback below).
struct PublicCalls {
  IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK status_callback = nullptr;
  void* status_context = nullptr;
  std::int64_t token_lifetime_s = default_token_lifetime_s;  // for the next token
  // Re-entrancy: callbacks run with callback_depth > 0; Destroy called then is carried out when
  // the outermost call returns. While destroying, new messages are refused.
  int callback_depth = 0;
  bool in_do_work = false;
  bool destroy_requested = false;
  bool destroying = false;
};

}  // namespace hubclient

struct IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG {
  // Fixed when the client is made.
  hubclient::ConnectionSettings settings;
  std::string topic_prefix;

  hubclient::PublicCalls calls;
  hubclient::Connection connection;
  hubclient::OutgoingQueue queue;
  hubclient::DeviceSide device;
  hubclient::MqttLink link;
};

namespace hubclient {

// Whether the work under way must stop because a callback asked for Destroy.
inline bool must_stop(const Client* c) { return c->calls.destroy_requested; }

// Runs one of the application's callbacks. Whatever it calls, the client outlives it: Destroy
// from inside is only noted, and carried out when the outermost DoWork (or Destroy) returns.
template <typename Call>
void run_callback(Client* c, Call call) {
  ++c->calls.callback_depth;
  call();
  --c->calls.callback_depth;
}

}  // namespace hubclient

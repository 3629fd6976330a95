// The device side beyond telemetry: direct methods, twins (the whole twin, desired patches,
// reported states) and cloud-to-device messages. It keeps the application's callbacks, the twin
// requests and reported states not yet answered, and which topics this connection has subscribed
// to; DoWork's conductor tells it when a connection is up and hands it what arrives.
#pragma once

#include "iothub_device_client_ll.h"

#include <cstdint>
#include <deque>
#include <string>

namespace hubclient {

using Client = IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG;

// A request for the whole twin: the application's own (GetTwinAsync), or the one the twin
// callback's updates start with (for_updates).
struct TwinRequest {
  IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback = nullptr;
  void* context = nullptr;
  bool for_updates = false;
  std::string rid;  // while sent on this connection; empty when it waits to be sent
};

struct ReportedState {
  std::string body;
  IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback = nullptr;
  void* context = nullptr;
  std::string rid;  // while sent on this connection
};

// The topic filters, one bit each.
enum Subscription : unsigned {
  subscribed_methods = 1,
  subscribed_twin_answers = 2,
  subscribed_desired = 4,
  subscribed_c2d = 8,
};

// Written only by device_side.cpp (the callbacks by public_calls.cpp's calls, through the setters
// below).
struct DeviceSide {
  IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC method_callback = nullptr;
  void* method_context = nullptr;
  IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK twin_callback = nullptr;
  void* twin_context = nullptr;
  IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC message_callback = nullptr;
  void* message_context = nullptr;
  unsigned subscribed = 0;        // on this connection
  bool whole_twin_due = false;    // the twin callback is to get the whole twin
  bool persistent_due = false;    // a message callback asks for a persistent session
  std::deque<TwinRequest> twin_requests;
  std::deque<ReportedState> reported;
  std::uint64_t next_rid = 1;
};

void device_set_method_callback(Client* c, IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC callback, void* context);
void device_set_twin_callback(Client* c, IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void* context);
void device_set_message_callback(Client* c, IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC callback, void* context);
void device_get_twin(Client* c, IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void* context);
// IOTHUB_CLIENT_INVALID_ARG for a patch over the hub's limit.
IOTHUB_CLIENT_RESULT device_report(Client* c, const unsigned char* body, std::size_t size,
                                   IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback, void* context);

// True once after a message callback asked for a persistent session on a client with a clean one.
bool device_take_persistent_due(DeviceSide* d);

// A connection is up: nothing is subscribed on it yet, what was sent before is sent again, and the
// twin callback is to get the whole twin again.
void device_connected(DeviceSide* d);

// Called only while connected: subscribes and unsubscribes as the callbacks ask, sends the twin
// requests and reported states not yet sent on this connection.
void device_feed(Client* c);

// A PUBLISH from the hub; runs the callback it is for.
void device_received(Client* c, const std::string& topic, const std::string& payload);

// Twin requests or reported states sent and not yet answered.
bool device_awaits_answer(const DeviceSide* d);

// Subscribed to something on this connection: calls and messages may come at any time.
inline bool device_listens(const DeviceSide* d) { return d->subscribed != 0; }

// Nothing to subscribe to and nothing to send on this connection.
bool device_is_idle(const Client* c);

// Calls back every twin request (null payload) and reported state (status 0) still waiting, oldest
// first; those the callbacks add meanwhile wait for the next call, so that this always ends.
void device_fail_all(Client* c);

}  // namespace hubclient

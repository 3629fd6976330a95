// The connection state machine: name look-up, one attempt per resolved address until one
// answers, CONNACK, back-off, token renewal and the status reports. It learns what happened on
// the socket from DoWork's conductor (connection_connack, connection_disconnected).
#pragma once

#include "iothub_device_client_ll.h"

#include "tls_context.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace hubclient {

using Client = IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG;

constexpr std::int64_t connack_timeout_ms = 30000;

enum class ConnectionState {
  idle,        // no attempt yet
  waiting,     // for the next attempt (back-off)
  connecting,  // an address is being tried: TCP, TLS, CONNACK
  connected,
  stopped,  // for good: the credential was refused, or the client is being destroyed
};

// Written only by connection.cpp.
struct Connection {
  ConnectionState state = ConnectionState::idle;
  TlsContext tls;
  // Connection attempts: one per resolved address, in order, until one answers.
  std::vector<std::string> addresses;
  std::size_t address_index = 0;
  std::string last_failure;  // why the last address failed, for the diagnostic
  std::int64_t attempt_started = 0;
  std::int64_t next_attempt = 0;
  std::int64_t renew_at = 0;  // monotonic ms: 80 % of the current token's life after it was made
  int failures = 0;
  std::mt19937 random{std::random_device{}()};
  // The last status reported, so that a run of failures for the same reason is reported once.
  bool status_reported = false;
  IOTHUB_CLIENT_CONNECTION_STATUS last_status = IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED;
  IOTHUB_CLIENT_CONNECTION_STATUS_REASON last_reason = IOTHUB_CLIENT_CONNECTION_OK;
};

// Makes the TLS settings for the client's host. False with *why on failure.
bool connection_init(Client* c, std::string* why);

// Starts an attempt when one is due.
void connection_start_if_due(Client* c, std::int64_t now);

// A CONNACK arrived; true when the connection is now up.
bool connection_connack(Client* c, std::int64_t now, int code);

// The socket layer lost the connection (libmosquitto's reason).
void connection_disconnected(Client* c, std::int64_t now, int reason);

// While connecting, the TCP connection failed before libmosquitto noticed.
void connection_address_failed(Client* c, std::int64_t now, const std::string& why);

// CONNACK time-out and token renewal.
void connection_check_timers(Client* c, std::int64_t now);

// Ends the connection on purpose and connects again at once (republishing, purging), reporting
// UNAUTHENTICATED with this reason when the connection was up.
void connection_restart(Client* c, std::int64_t now, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason);

// Ends the connection for good: DISCONNECT when connected, no further attempts.
void connection_stop(Client* c);

}  // namespace hubclient

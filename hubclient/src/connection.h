// The connection state machine: name look-up, one attempt per resolved address until one
// answers, CONNACK, back-off, token renewal and the status reports.
#pragma once

#include "client.h"

#include <cstdint>

namespace hubclient {

// Starts an attempt when one is due.
void connection_start_if_due(Client* c, std::int64_t now);

// Exchanges what the socket allows without waiting and handles what arrived.
void connection_exchange(Client* c, std::int64_t now);

// Whether an answer is on its way (CONNACK, PUBACK), worth waiting a little for.
bool connection_awaits_answer(const Client* c);

// CONNACK time-out and token renewal.
void connection_check_timers(Client* c, std::int64_t now);

// Ends the connection on purpose and connects again at once (republishing, purging), reporting
// UNAUTHENTICATED with this reason when the connection was up.
void connection_restart(Client* c, std::int64_t now, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason);

// Calls the status callback when (status, reason) differs from the last report.
void report_status(Client* c, IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason);

}  // namespace hubclient

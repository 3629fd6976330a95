// The glue to libmosquitto and the socket. libmosquitto's callbacks only record events in the
// client (and print trace lines); the client handles the events after mosquitto_loop returns, so
// that the application's callbacks never run inside libmosquitto.
#pragma once

#include "client.h"

#include <string>

namespace hubclient {

// Makes the libmosquitto handle with the client's settings. False with *why on failure.
bool link_open(Client* c, std::string* why);

// Drops the handle with everything libmosquitto still holds (its in-flight messages) and makes a
// fresh one. False when the fresh one cannot be made; the client then stops.
bool link_renew(Client* c);

void link_close(Client* c);

// Starts connecting to one numeric address (the TLS handshake then verifies the host name).
// MOSQ_ERR_SUCCESS or libmosquitto's error, with errno set for MOSQ_ERR_ERRNO.
int link_connect(Client* c, const std::string& address, const std::string& password);

// Reads and writes what the socket allows without waiting; a lost connection is recorded as a
// disconnect event.
void link_pump(Client* c);

// True when libmosquitto holds bytes it has not yet written to the socket.
bool link_has_output(Client* c);

// Waits at most max_us microseconds for the socket to have data (or room, when libmosquitto has
// data to write); false when nothing came.
bool link_wait(Client* c, std::int64_t max_us);

// While connecting: true (errno set) when the TCP connection has already failed, which
// libmosquitto does not notice while its TLS handshake waits to start.
bool link_connect_failed(Client* c);

// Hands one QoS 1 message to libmosquitto; sets m.mid. libmosquitto's result.
int link_publish(Client* c, Outgoing& m);

// Holds small writes back while a batch of messages is handed over, so that they leave in full
// TCP segments, and sends them when the batch ends.
void link_batch(Client* c, bool start);

// Ends the connection on purpose: DISCONNECT when connected; pending events are dropped.
void link_drop(Client* c);

// Text for a libmosquitto result.
std::string link_error_text(int rc);

}  // namespace hubclient

// The socket layer: libmosquitto, its handle and its socket. libmosquitto's callbacks only record
// events here (and print trace lines); DoWork's conductor takes them after mosquitto_loop returns
// and hands each to its owner, so that the application's callbacks never run inside
// libmosquitto. This layer knows nothing of the connection's state or the queue: what it needs
// from them comes as arguments.
#pragma once

#include "trace.h"

#include <cstdint>
#include <string>
#include <vector>

struct mosquitto;
using SSL_CTX = struct ssl_ctx_st;

namespace hubclient {

constexpr int hub_port = 8883;
constexpr int keep_alive_s = 240;

// What libmosquitto reported during one of its calls.
struct Event {
  enum Kind { connack, disconnect, puback, message } kind;
  int value;  // CONNACK return code, libmosquitto's disconnect reason, or PUBACK packet id
  // A message from the hub (method call, twin answer, desired patch, cloud-to-device message).
  std::string topic, payload;
};

// Written only by mqtt_link.cpp (libmosquitto's callbacks included).
struct MqttLink {
  mosquitto* mosq = nullptr;
  ConnectFields connect_fields;  // client id, user name, keep-alive, clean session
  SSL_CTX* ssl_ctx = nullptr;    // the client's own TLS settings, handed to every handle
  bool trace = false;            // print the packet trace
  std::vector<Event> events;     // recorded inside libmosquitto, taken by link_pump
  std::int64_t last_look = 0;    // monotonic ms of the last link_pump
};

// Makes the libmosquitto handle with these settings. False with *why on failure.
bool link_open(MqttLink* link, const ConnectFields& fields, SSL_CTX* ssl_ctx, std::string* why);

// Drops the handle with everything libmosquitto still holds (its in-flight messages) and makes a
// fresh one. False when the fresh one cannot be made; the client then stops.
bool link_renew(MqttLink* link);

void link_close(MqttLink* link);

void link_set_trace(MqttLink* link, bool on);

// Starts connecting to one numeric address (the TLS handshake then verifies the host name).
// MOSQ_ERR_SUCCESS or libmosquitto's error, with errno set for MOSQ_ERR_ERRNO.
int link_connect(MqttLink* link, const std::string& address, const std::string& password);

// Reads and writes what the socket allows without waiting, and returns the events recorded since
// the last call; a lost connection is among them as a disconnect. While an answer is awaited
// (CONNACK, PUBACK), asks the system to acknowledge what arrives at once.
std::vector<Event> link_pump(MqttLink* link, std::int64_t now, bool answer_awaited);

// Forgets events recorded and not yet taken (a new attempt starts afresh).
void link_forget_events(MqttLink* link);

// True when libmosquitto holds bytes it has not yet written to the socket.
bool link_has_output(const MqttLink* link);

// True when the socket has data to read now (no wait).
bool link_has_input(const MqttLink* link);

// Waits at most max_us microseconds for the socket to have data (or room, when libmosquitto has
// data to write); false when nothing came.
bool link_wait(const MqttLink* link, std::int64_t max_us);

// While connecting: true (errno set) when the TCP connection has already failed, which
// libmosquitto does not notice while its TLS handshake waits to start.
bool link_connect_failed(const MqttLink* link);

// Hands one QoS 1 message to libmosquitto; *mid gets its packet id (0 when it was not numbered).
// libmosquitto's result.
int link_publish(MqttLink* link, const std::string& topic, const std::string& body, int* mid);

// Hands one QoS 0 message to libmosquitto (requests and answers of the device side); 0 or
// libmosquitto's result (MOSQ_ERR_NO_CONN while disconnected).
int link_publish_once(MqttLink* link, const std::string& topic, const std::string& body);

// Subscribes to, or unsubscribes from, one topic filter; 0 or libmosquitto's result.
int link_subscribe(MqttLink* link, const std::string& filter, int qos);
int link_unsubscribe(MqttLink* link, const std::string& filter);

// Whether the next handle (link_renew) asks for a clean session.
void link_set_clean_session(MqttLink* link, bool clean);

// Holds small writes back while a batch of messages is handed over, so that they leave in full
// TCP segments, and sends them when the batch ends.
void link_batch(MqttLink* link, bool start);

// Ends the connection on purpose: DISCONNECT when connected; pending events are dropped.
void link_drop(MqttLink* link, bool connected);

// Text for a libmosquitto result.
std::string link_error_text(int rc);

}  // namespace hubclient

#include "mqtt_link.h"

#include "socket_ops.h"

#include <mosquitto.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace hubclient {

namespace {

// Reads from TLS's buffer in one pump at most, and events after which a pump reads no further,
// so that one pump stays short in a stream of acknowledgements (what is left is read at the next).
constexpr int max_reads_ahead = 16;
constexpr std::size_t max_events_per_pump = 64;

bool tls_has_pending(mosquitto* mosq) {
  auto* ssl = static_cast<SSL*>(mosquitto_ssl_get(mosq));
  return ssl != nullptr && SSL_has_pending(ssl) == 1;
}

void on_connect(mosquitto*, void* obj, int rc, int flags) {
  auto* link = static_cast<MqttLink*>(obj);
  if (link->trace) print_trace(connack_trace_line((flags & 1) != 0, rc));
  link->events.push_back({Event::connack, rc, {}, {}});
}

void on_disconnect(mosquitto*, void* obj, int rc) {
  static_cast<MqttLink*>(obj)->events.push_back({Event::disconnect, rc, {}, {}});
}

void on_publish(mosquitto*, void* obj, int mid) { static_cast<MqttLink*>(obj)->events.push_back({Event::puback, mid, {}, {}}); }

void on_message(mosquitto*, void* obj, const mosquitto_message* m) {
  Event e{Event::message, 0, m->topic != nullptr ? m->topic : "", {}};
  if (m->payloadlen > 0) e.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
  static_cast<MqttLink*>(obj)->events.push_back(std::move(e));
}

void on_log(mosquitto*, void* obj, int level, const char* text) {
  auto* link = static_cast<MqttLink*>(obj);
  if (level == MOSQ_LOG_ERR) {
    diagnostic(text);
  } else if (link->trace && level == MOSQ_LOG_DEBUG) {
    std::string line = trace_line_from_log(text, link->connect_fields);
    if (!line.empty()) print_trace(line);
  }
}

// Some libmosquitto versions make the whole process ignore SIGPIPE when a handle is made; the
// process's own setting is put back (SigpipeHeld protects the link's writes instead).
mosquitto* new_handle_keeping_sigpipe(MqttLink* link) {
  SigpipeSettingKept kept;
  return mosquitto_new(link->connect_fields.client_id.c_str(), link->connect_fields.clean_session, link);
}

mosquitto* make_handle(MqttLink* link) {
  mosquitto* mosq = new_handle_keeping_sigpipe(link);
  if (mosq == nullptr) return nullptr;
  if (mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) != MOSQ_ERR_SUCCESS ||
      // The client's own TLS settings, used as they are.
      mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
      mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, link->ssl_ctx) != MOSQ_ERR_SUCCESS ||
      // The client bounds what it hands over itself (publish_window).
      mosquitto_max_inflight_messages_set(mosq, 0) != MOSQ_ERR_SUCCESS ||
      // Small packets go out at once rather than waiting for the previous one's TCP ACK.
      mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(mosq);
    return nullptr;
  }
  mosquitto_connect_with_flags_callback_set(mosq, on_connect);
  mosquitto_disconnect_callback_set(mosq, on_disconnect);
  mosquitto_publish_callback_set(mosq, on_publish);
  mosquitto_message_callback_set(mosq, on_message);
  mosquitto_log_callback_set(mosq, on_log);
  return mosq;
}

}  // namespace

bool link_open(MqttLink* link, const ConnectFields& fields, SSL_CTX* ssl_ctx, std::string* why) {
  link->connect_fields = fields;
  link->ssl_ctx = ssl_ctx;
  link->mosq = make_handle(link);
  if (link->mosq == nullptr) *why = "cannot set up the MQTT client";
  return link->mosq != nullptr;
}

bool link_renew(MqttLink* link) {
  link_close(link);
  link->mosq = make_handle(link);
  return link->mosq != nullptr;
}

void link_close(MqttLink* link) {
  SigpipeHeld held;  // a TLS connection is closed with a last write
  if (link->mosq != nullptr) mosquitto_destroy(link->mosq);
  link->mosq = nullptr;
  link->events.clear();
}

void link_set_trace(MqttLink* link, bool on) { link->trace = on; }

int link_connect(MqttLink* link, const std::string& address, const std::string& password) {
  SigpipeHeld held;
  int rc = mosquitto_username_pw_set(link->mosq, link->connect_fields.user_name.c_str(), password.c_str());
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect_async(link->mosq, address.c_str(), hub_port, keep_alive_s);
  // Newer libmosquitto starts TLS at once on the new socket, so a connection refused before the
  // call returns shows up as a TLS error on a socket already closed: the TCP reason is looked up.
  if (rc == MOSQ_ERR_TLS && mosquitto_socket(link->mosq) < 0) {
    if (int error = immediate_connect_error(address, hub_port); error != 0) {
      errno = error;
      rc = MOSQ_ERR_ERRNO;
    }
  }
  return rc;
}

std::vector<Event> link_pump(MqttLink* link, std::int64_t now, bool answer_awaited) {
  link->last_look = now;
  // A hub that holds small writes back until its previous segment is acknowledged (Nagle) would
  // otherwise wait for this side's delayed ACK, some 40 ms, before sending the next answer.
  if (answer_awaited) socket_quick_acks(mosquitto_socket(link->mosq));
  int rc = 0;
  {
    SigpipeHeld held;
    rc = mosquitto_loop(link->mosq, 0, 1);
    // libmosquitto reads one packet per call unless many of its own messages are in flight, and
    // looks at the socket only: packets that TLS has already read ahead (a SUBACK with the answer
    // behind it, a burst of calls) would wait there for the next bytes on the wire.
    for (int round = 0; rc == MOSQ_ERR_SUCCESS && round < max_reads_ahead &&
                        link->events.size() < max_events_per_pump && tls_has_pending(link->mosq);
         ++round) {
      rc = mosquitto_loop_read(link->mosq, 1);
    }
  }
  bool reported = false;
  for (const Event& e : link->events) reported = reported || e.kind == Event::disconnect;
  if (rc != MOSQ_ERR_SUCCESS && !reported) link->events.push_back({Event::disconnect, rc, {}, {}});
  std::vector<Event> taken;
  taken.swap(link->events);
  return taken;
}

void link_forget_events(MqttLink* link) { link->events.clear(); }

bool link_has_output(const MqttLink* link) { return link->mosq != nullptr && mosquitto_want_write(link->mosq); }

bool link_has_input(const MqttLink* link) { return socket_readable_now(mosquitto_socket(link->mosq)); }

bool link_wait(const MqttLink* link, std::int64_t max_us) {
  return socket_wait(mosquitto_socket(link->mosq), mosquitto_want_write(link->mosq), max_us);
}

bool link_connect_failed(const MqttLink* link) {
  int error = socket_connect_error(mosquitto_socket(link->mosq));
  if (error == 0) return false;
  errno = error;
  return true;
}

int link_publish(MqttLink* link, const std::string& topic, const std::string& body, int* mid) {
  *mid = 0;
  SigpipeHeld held;  // libmosquitto writes a message at once when it can
  return mosquitto_publish(link->mosq, mid, topic.c_str(), static_cast<int>(body.size()), body.data(), 1, false);
}

int link_publish_once(MqttLink* link, const std::string& topic, const std::string& body) {
  SigpipeHeld held;
  return mosquitto_publish(link->mosq, nullptr, topic.c_str(), static_cast<int>(body.size()), body.data(), 0, false);
}

int link_subscribe(MqttLink* link, const std::string& filter, int qos) {
  SigpipeHeld held;
  return mosquitto_subscribe(link->mosq, nullptr, filter.c_str(), qos);
}

int link_unsubscribe(MqttLink* link, const std::string& filter) {
  SigpipeHeld held;
  return mosquitto_unsubscribe(link->mosq, nullptr, filter.c_str());
}

void link_set_clean_session(MqttLink* link, bool clean) { link->connect_fields.clean_session = clean; }

void link_batch(MqttLink* link, bool start) {
  if (link->mosq != nullptr) socket_hold_writes(mosquitto_socket(link->mosq), start);
}

void link_drop(MqttLink* link, bool connected) {
  if (connected) {
    SigpipeHeld held;
    mosquitto_disconnect(link->mosq);
  }
  link->events.clear();
}

std::string link_error_text(int rc) { return rc == MOSQ_ERR_ERRNO ? system_error_text(errno) : mosquitto_strerror(rc); }

}  // namespace hubclient

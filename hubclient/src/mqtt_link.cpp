#include "mqtt_link.h"

#include "socket_ops.h"

#include <mosquitto.h>

#include <cerrno>

namespace hubclient {

namespace {

void on_connect(mosquitto*, void* obj, int rc, int flags) {
  auto* c = static_cast<Client*>(obj);
  if (c->trace) print_trace(connack_trace_line((flags & 1) != 0, rc));
  c->events.push_back({Event::connack, rc});
}

void on_disconnect(mosquitto*, void* obj, int rc) {
  static_cast<Client*>(obj)->events.push_back({Event::disconnect, rc});
}

void on_publish(mosquitto*, void* obj, int mid) { static_cast<Client*>(obj)->events.push_back({Event::puback, mid}); }

void on_log(mosquitto*, void* obj, int level, const char* text) {
  auto* c = static_cast<Client*>(obj);
  if (level == MOSQ_LOG_ERR) {
    diagnostic(text);
  } else if (c->trace && level == MOSQ_LOG_DEBUG) {
    std::string line = trace_line_from_log(text, c->connect_fields);
    if (!line.empty()) print_trace(line);
  }
}

// Some libmosquitto versions make the whole process ignore SIGPIPE when a handle is made; the
// process's own setting is put back (SigpipeHeld protects the link's writes instead).
mosquitto* new_handle_keeping_sigpipe(Client* c) {
  SigpipeSettingKept kept;
  return mosquitto_new(c->settings.device_id.c_str(), c->connect_fields.clean_session, c);
}

mosquitto* make_handle(Client* c) {
  mosquitto* mosq = new_handle_keeping_sigpipe(c);
  if (mosq == nullptr) return nullptr;
  if (mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) != MOSQ_ERR_SUCCESS ||
      // The client's own TLS settings, used as they are.
      mosquitto_int_option(mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
      mosquitto_void_option(mosq, MOSQ_OPT_SSL_CTX, c->tls.get()) != MOSQ_ERR_SUCCESS ||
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
  mosquitto_log_callback_set(mosq, on_log);
  return mosq;
}

// While an answer is awaited (CONNACK, PUBACK), acknowledge what arrives at once: a hub that
// holds small writes back until its previous segment is acknowledged (Nagle) would otherwise wait
// for this side's delayed ACK, some 40 ms, before sending the next PUBACK.
void ask_quick_acks(Client* c) {
  bool waiting = c->link == Link::connecting || !c->in_flight.empty();
  if (waiting) socket_quick_acks(mosquitto_socket(c->mosq));
}

}  // namespace

bool link_open(Client* c, std::string* why) {
  c->mosq = make_handle(c);
  if (c->mosq == nullptr) *why = "cannot set up the MQTT client";
  return c->mosq != nullptr;
}

bool link_renew(Client* c) {
  link_close(c);
  c->mosq = make_handle(c);
  return c->mosq != nullptr;
}

void link_close(Client* c) {
  SigpipeHeld held;  // a TLS connection is closed with a last write
  if (c->mosq != nullptr) mosquitto_destroy(c->mosq);
  c->mosq = nullptr;
  c->events.clear();
}

int link_connect(Client* c, const std::string& address, const std::string& password) {
  SigpipeHeld held;
  int rc = mosquitto_username_pw_set(c->mosq, c->connect_fields.user_name.c_str(), password.c_str());
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect_async(c->mosq, address.c_str(), hub_port, keep_alive_s);
  // Newer libmosquitto starts TLS at once on the new socket, so a connection refused before the
  // call returns shows up as a TLS error on a socket already closed: the TCP reason is looked up.
  if (rc == MOSQ_ERR_TLS && mosquitto_socket(c->mosq) < 0) {
    if (int error = immediate_connect_error(address, hub_port); error != 0) {
      errno = error;
      rc = MOSQ_ERR_ERRNO;
    }
  }
  return rc;
}

void link_pump(Client* c) {
  ask_quick_acks(c);
  int rc = 0;
  {
    SigpipeHeld held;
    rc = mosquitto_loop(c->mosq, 0, 1);
  }
  bool reported = false;
  for (const Event& e : c->events) reported = reported || e.kind == Event::disconnect;
  if (rc != MOSQ_ERR_SUCCESS && !reported) c->events.push_back({Event::disconnect, rc});
}

bool link_has_output(Client* c) { return c->mosq != nullptr && mosquitto_want_write(c->mosq); }

bool link_wait(Client* c, std::int64_t max_us) {
  return socket_wait(mosquitto_socket(c->mosq), mosquitto_want_write(c->mosq), max_us);
}

bool link_connect_failed(Client* c) {
  int error = socket_connect_error(mosquitto_socket(c->mosq));
  if (error == 0) return false;
  errno = error;
  return true;
}

int link_publish(Client* c, Outgoing& m) {
  m.mid = 0;
  SigpipeHeld held;  // libmosquitto writes a message at once when it can
  return mosquitto_publish(c->mosq, &m.mid, m.topic.c_str(), static_cast<int>(m.body.size()), m.body.data(), 1, false);
}

void link_batch(Client* c, bool start) { socket_hold_writes(mosquitto_socket(c->mosq), start); }

void link_drop(Client* c) {
  if (c->link == Link::connected) {
    SigpipeHeld held;
    mosquitto_disconnect(c->mosq);
  }
  c->events.clear();
}

std::string link_error_text(int rc) { return rc == MOSQ_ERR_ERRNO ? system_error_text(errno) : mosquitto_strerror(rc); }

}  // namespace hubclient

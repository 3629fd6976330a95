#include "mqtt_link.h"

#include <mosquitto.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <ctime>
#include <cstring>

namespace hubclient {

namespace {

// libmosquitto and OpenSSL write to the socket with plain write(): to a connection the hub has
// closed, that raises SIGPIPE, whose default action ends the whole process. While one of the
// link's calls writes, SIGPIPE is held back for this thread only; a SIGPIPE that the write raised
// is taken away again (the write itself fails with EPIPE, a lost connection like any other), and
// the thread's mask is put back. The process's own handling of SIGPIPE is never touched, and the
// application's callbacks never run inside such a call.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeHeld() {
    sigset_t pending;
    if (!already_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
      const timespec at_once{0, 0};
      sigtimedwait(&pipe_, nullptr, &at_once);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool already_pending_ = false;
};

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
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  mosquitto* mosq = mosquitto_new(c->settings.device_id.c_str(), c->connect_fields.clean_session, c);
  sigaction(SIGPIPE, &before, nullptr);
  return mosq;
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
  int fd = mosquitto_socket(c->mosq);
  int on = 1;
  if (waiting && fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// The error of a TCP connection to the address that fails at once (a refusal on this machine's own
// addresses), or 0 when it does not.
int immediate_tcp_error(const std::string& address) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(hub_port).c_str(), &hints, &found) != 0) return 0;
  int error = 0;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    // A refusal on a loopback address arrives a moment after connect() returns.
    pollfd p{fd, POLLOUT, 0};
    socklen_t size = sizeof error;
    if (error == EINPROGRESS && poll(&p, 1, 5) > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == EINPROGRESS) error = 0;
    close(fd);
  }
  freeaddrinfo(found);
  return error;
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
    if (int error = immediate_tcp_error(address); error != 0) {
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
  pollfd p{mosquitto_socket(c->mosq), static_cast<short>(POLLIN | (mosquitto_want_write(c->mosq) ? POLLOUT : 0)), 0};
  if (p.fd < 0 || max_us <= 0) return false;
  timespec limit{static_cast<time_t>(max_us / 1000000), static_cast<long>(max_us % 1000000) * 1000};
  return ppoll(&p, 1, &limit, nullptr) > 0;
}

bool link_connect_failed(Client* c) {
  pollfd p{mosquitto_socket(c->mosq), POLLOUT, 0};
  if (p.fd < 0) {
    errno = ECONNREFUSED;
    return true;
  }
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
  errno = error != 0 ? error : ECONNREFUSED;  // OpenSSL may have taken the error already
  return true;
}

int link_publish(Client* c, Outgoing& m) {
  m.mid = 0;
  SigpipeHeld held;  // libmosquitto writes a message at once when it can
  return mosquitto_publish(c->mosq, &m.mid, m.topic.c_str(), static_cast<int>(m.body.size()), m.body.data(), 1, false);
}

void link_batch(Client* c, bool start) {
  int fd = mosquitto_socket(c->mosq);
  int on = start ? 1 : 0;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

void link_drop(Client* c) {
  if (c->link == Link::connected) {
    SigpipeHeld held;
    mosquitto_disconnect(c->mosq);
  }
  c->events.clear();
}

std::string link_error_text(int rc) { return rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc); }

}  // namespace hubclient

#include "do_work.h"

#include "clock.h"
#include "socket_ops.h"

#include <cerrno>
#include <vector>

namespace hubclient {

namespace {

// While connected with nothing on its way or left to send, the socket is looked at this often
// instead of on every DoWork: the hub has nothing to say then that cannot wait a few milliseconds
// (a PINGRESP, a closed connection), and an idle caller's DoWork then costs next to nothing. A
// client subscribed to calls or messages asks the system in between whether anything came (one
// poll without waiting), so that a method call is answered at the next DoWork.
constexpr std::int64_t idle_look_ms = 8;

// DoWork waits on the network at most this long in all, and only while an answer is on its way:
// the answers that arrive meanwhile are handled (and the window refilled) in the same call
// instead of after the caller's pause.
constexpr std::int64_t answer_wait_us = 1000;

bool connection_live(const Client* c) {
  return c->connection.state == ConnectionState::connecting || c->connection.state == ConnectionState::connected;
}

// An answer (CONNACK, PUBACK, a twin answer) is on its way, worth waiting a little for.
bool awaits_answer(const Client* c) {
  return c->connection.state == ConnectionState::connecting ||
         (c->connection.state == ConnectionState::connected &&
          (queue_awaits_puback(&c->queue) || device_awaits_answer(&c->device)));
}

// Hands each event to its owner, in the order libmosquitto reported them. Any of them may run a
// callback that asks for Destroy: then the rest are dropped.
void hand_over(Client* c, std::int64_t now, const std::vector<Event>& events) {
  for (const Event& e : events) {
    if (must_stop(c)) return;
    switch (e.kind) {
      case Event::connack:
        if (connection_connack(c, now, e.value)) {
          queue_resent_after_connack(&c->queue, now);
          device_connected(&c->device);
        }
        break;
      case Event::disconnect: connection_disconnected(c, now, e.value); break;
      case Event::puback: queue_acknowledged(c, e.value); break;
      case Event::message: device_received(c, e.topic, e.payload); break;
    }
  }
}

// Exchanges what the socket allows without waiting and hands on what arrived.
void exchange(Client* c, std::int64_t now) {
  if (!connection_live(c)) return;
  bool idle = c->connection.state == ConnectionState::connected && queue_is_empty(&c->queue) &&
              device_is_idle(c) && !link_has_output(&c->link);
  if (idle && now - c->link.last_look < idle_look_ms && !(device_listens(&c->device) && link_has_input(&c->link))) {
    return;
  }
  hand_over(c, now, link_pump(&c->link, now, awaits_answer(c)));
  if (!must_stop(c) && c->connection.state == ConnectionState::connecting && link_connect_failed(&c->link)) {
    std::string why = system_error_text(errno);
    connection_address_failed(c, now, why);
  }
}

// A message libmosquitto held was confirmed without PUBACK: libmosquitto has no call to forget
// one, so the handle is replaced, and the other messages it held are published again by the
// client on the next connection.
void replace_handle(Client* c, std::int64_t now) {
  if (connection_live(c)) connection_restart(c, now, IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
  queue_take_back_in_flight(&c->queue);
  if (!link_renew(&c->link)) {
    diagnostic("cannot set up the MQTT client again; no further attempts");
    connection_stop(c);
  }
}

// A client with a message callback keeps its session, so that the messages sent while it
// reconnects wait for it at the hub; libmosquitto takes the flag only with a new handle.
void use_persistent_session(Client* c, std::int64_t now) {
  link_set_clean_session(&c->link, false);
  replace_handle(c, now);
}

}  // namespace

void do_work(Client* c) {
  std::int64_t now = monotonic_ms();
  std::int64_t started_us = monotonic_us();
  if (device_take_persistent_due(&c->device)) use_persistent_session(c, now);
  if (!must_stop(c)) connection_start_if_due(c, now);
  for (;;) {
    if (!must_stop(c)) exchange(c, now);
    if (!must_stop(c) && c->connection.state == ConnectionState::connected) device_feed(c);
    if (!must_stop(c) && c->connection.state == ConnectionState::connected) queue_feed(c, now);
    if (must_stop(c) || !awaits_answer(c)) break;
    std::int64_t left_us = answer_wait_us - (monotonic_us() - started_us);
    if (left_us <= 0 || !link_wait(&c->link, left_us)) break;
  }
  if (!must_stop(c)) connection_check_timers(c, now);
  if (!must_stop(c)) {
    switch (queue_check_timers(c, now, c->connection.state == ConnectionState::connected)) {
      case QueueNeeds::nothing: break;
      case QueueNeeds::new_handle: replace_handle(c, now); break;
      case QueueNeeds::reconnect: connection_restart(c, now, IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR); break;
    }
  }
  // Nothing queued can ever be sent once the hub has refused the credential for good.
  if (!must_stop(c) && c->connection.state == ConnectionState::stopped) {
    queue_confirm_all(c, IOTHUB_CLIENT_CONFIRMATION_ERROR);
    if (!must_stop(c)) device_fail_all(c);
  }
}

}  // namespace hubclient

#include "connection.h"

#include "address_list.h"
#include "backoff.h"
#include "clock.h"
#include "mqtt_link.h"
#include "outgoing_queue.h"
#include "sas_token.h"

#include <mosquitto.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace hubclient {

namespace {

void schedule_retry(Client* c, std::int64_t now) {
  ++c->failures;
  c->link = Link::waiting;
  c->next_attempt = now + backoff_delay_ms(c->failures, c->random);
}

void attempt_failed(Client* c, std::int64_t now, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason,
                    const std::string& why) {
  char text[320];
  std::snprintf(text, sizeof text, "connection to %s:%d failed: %s", c->settings.host.c_str(), hub_port, why.c_str());
  diagnostic(text);
  schedule_retry(c, now);
  report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, reason);
}

// One address has failed, whether at once or later (refused, TLS, no CONNACK): said when another
// one follows.
void leave_address(Client* c, const std::string& why) {
  if (c->address_index + 1 < c->addresses.size()) {
    char text[320];
    std::snprintf(text, sizeof text, "%s:%d at %s: %s; trying the next address", c->settings.host.c_str(), hub_port,
                  c->addresses[c->address_index].c_str(), why.c_str());
    diagnostic(text);
  }
  c->last_failure = why;
  ++c->address_index;
}

// Connects to the addresses from address_index on, moving past those that fail at once (a
// refusal on this machine's own addresses may come before the call returns).
void try_addresses(Client* c, std::int64_t now) {
  while (c->address_index < c->addresses.size()) {
    // The token lives token_lifetime_s from now; it is renewed at 80 % of that, counted from
    // here rather than from the CONNACK, so always before the hub would cut the connection.
    std::int64_t made_wall_ms = wall_ms();
    std::int64_t expiry = made_wall_ms / 1000 + c->token_lifetime_s;
    std::optional<std::string> token = make_sas_token(c->settings.host, c->settings.device_id, c->settings.key, expiry);
    if (!token) {
      attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL, "cannot sign a token");
      return;
    }
    c->renew_at = now + (expiry * 1000 - made_wall_ms) * 4 / 5;
    const std::string& address = c->addresses[c->address_index];
    int rc = link_connect(c, address, *token);
    OPENSSL_cleanse(token->data(), token->size());
    if (rc == 0) {
      c->link = Link::connecting;
      c->attempt_started = now;
      return;
    }
    leave_address(c, link_error_text(rc));
  }
  c->link = Link::waiting;
  attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK, c->last_failure);
}

// This address failed (refused, TLS, no CONNACK): the next one is tried at once.
void address_failed(Client* c, std::int64_t now, const std::string& why) {
  leave_address(c, why);
  try_addresses(c, now);
}

void start_attempt(Client* c, std::int64_t now) {
  c->events.clear();
  std::string why;
  if (!c->tls.reload_trust(&why)) {
    attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK, why);
    return;
  }
  c->addresses = resolve_addresses(c->settings.host, hub_port, &why);  // the one blocking step
  c->address_index = 0;
  c->last_failure = why;
  try_addresses(c, now);
}

IOTHUB_CLIENT_CONNECTION_STATUS_REASON refusal_reason(int connack_code) {
  switch (connack_code) {
    case 3: return IOTHUB_CLIENT_CONNECTION_DEVICE_DISABLED;
    case 2:
    case 4:
    case 5: return IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL;
    default: return IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR;
  }
}

void handle_connack(Client* c, std::int64_t now, int code) {
  if (c->link != Link::connecting) return;
  if (code == 0) {
    c->link = Link::connected;
    c->failures = 0;
    queue_resent_after_connack(c, now);
    report_status(c, IOTHUB_CLIENT_CONNECTION_AUTHENTICATED, IOTHUB_CLIENT_CONNECTION_OK);
    return;
  }
  char why[64];
  std::snprintf(why, sizeof why, "refused by the hub (CONNACK %d)", code);
  // 2 (identifier rejected) and 4 (bad user name or password) name a credential that no retry
  // mends: stop for good. 3 (a disabled device) and 5 (not authorized) may change: retry.
  bool final_refusal = code == 2 || code == 4;
  if (final_refusal) {
    link_drop(c);
    c->link = Link::stopped;
    diagnostic(why);
    diagnostic("the hub refused the credential; no further attempts");
    report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, refusal_reason(code));
    return;
  }
  attempt_failed(c, now, refusal_reason(code), why);
}

void handle_disconnect(Client* c, std::int64_t now, int rc) {
  if (c->link == Link::connecting) {
    address_failed(c, now, link_error_text(rc));
  } else if (c->link == Link::connected) {
    bool ping = rc == MOSQ_ERR_KEEPALIVE;
    diagnostic(ping ? "no ping response from the hub" : "connection to the hub lost");
    schedule_retry(c, now);
    report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED,
                  ping ? IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE : IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
  }
}

void handle_events(Client* c, std::int64_t now) {
  std::vector<Event> events;
  events.swap(c->events);
  for (const Event& e : events) {
    if (must_stop(c)) return;
    switch (e.kind) {
      case Event::connack: handle_connack(c, now, e.value); break;
      case Event::disconnect: handle_disconnect(c, now, e.value); break;
      case Event::puback: queue_acknowledged(c, e.value); break;
    }
  }
}

}  // namespace

void report_status(Client* c, IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason) {
  if (c->status_reported && status == c->last_status && reason == c->last_reason) return;
  c->status_reported = true;
  c->last_status = status;
  c->last_reason = reason;
  if (c->status_callback == nullptr) return;
  ++c->callback_depth;
  c->status_callback(status, reason, c->status_context);
  --c->callback_depth;
}

void connection_start_if_due(Client* c, std::int64_t now) {
  if (c->link == Link::idle || (c->link == Link::waiting && now >= c->next_attempt)) start_attempt(c, now);
}

void connection_exchange(Client* c, std::int64_t now) {
  if (c->link != Link::connecting && c->link != Link::connected) return;
  bool idle = c->link == Link::connected && c->in_flight.empty() && c->waiting.empty() && c->resend.empty() &&
              !link_has_output(c);
  if (idle && now - c->last_look < idle_look_ms) return;
  c->last_look = now;
  link_pump(c);
  handle_events(c, now);
  if (!must_stop(c) && c->link == Link::connecting && link_connect_failed(c)) {
    std::string why = std::strerror(errno);
    address_failed(c, now, why);
  }
}

bool connection_awaits_answer(const Client* c) {
  return c->link == Link::connecting || (c->link == Link::connected && queue_awaits_puback(c));
}

void connection_check_timers(Client* c, std::int64_t now) {
  if (c->link == Link::connecting && now - c->attempt_started >= connack_timeout_ms) {
    address_failed(c, now, "no CONNACK within 30 s");
  }
  if (!must_stop(c) && c->link == Link::connected && now >= c->renew_at) {
    // A fresh token before the hub closes the connection at expiry.
    connection_restart(c, now, IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN);
  }
}

void connection_restart(Client* c, std::int64_t now, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason) {
  bool was_up = c->link == Link::connected;
  link_drop(c);
  if (c->link == Link::stopped) return;
  c->link = Link::waiting;
  c->next_attempt = now;
  if (was_up) report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, reason);
}

}  // namespace hubclient

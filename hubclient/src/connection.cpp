#include "connection.h"

#include "address_list.h"
#include "backoff.h"
#include "client.h"
#include "clock.h"
#include "mqtt_link.h"
#include "hubcodec/sas.h"
#include "socket_ops.h"
#include "trust_store.h"

#include <mosquitto.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace hubclient {

namespace {

// Calls the status callback when (status, reason) differs from the last report.
void report_status(Client* c, IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason) {
  Connection& k = c->connection;
  if (k.status_reported && status == k.last_status && reason == k.last_reason) return;
  k.status_reported = true;
  k.last_status = status;
  k.last_reason = reason;
  if (c->calls.status_callback == nullptr) return;
  run_callback(c, [&] { c->calls.status_callback(status, reason, c->calls.status_context); });
}

void schedule_retry(Client* c, std::int64_t now) {
  Connection& k = c->connection;
  ++k.failures;
  k.state = ConnectionState::waiting;
  k.next_attempt = now + backoff_delay_ms(k.failures, k.random);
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
  Connection& k = c->connection;
  if (k.address_index + 1 < k.addresses.size()) {
    char text[320];
    std::snprintf(text, sizeof text, "%s:%d at %s: %s; trying the next address", c->settings.host.c_str(), hub_port,
                  k.addresses[k.address_index].c_str(), why.c_str());
    diagnostic(text);
  }
  k.last_failure = why;
  ++k.address_index;
}

// Connects to the addresses from address_index on, moving past those that fail at once (a
// refusal on this machine's own addresses may come before the call returns).
void try_addresses(Client* c, std::int64_t now) {
  Connection& k = c->connection;
  while (k.address_index < k.addresses.size()) {
    // The token lives token_lifetime_s from now; it is renewed at 80 % of that, counted from
    // here rather than from the CONNACK, so always before the hub would cut the connection.
    std::int64_t made_wall_ms = wall_ms();
    std::int64_t expiry = made_wall_ms / 1000 + c->calls.token_lifetime_s;
    std::optional<std::string> token = hubcodec::make_sas_token(c->settings.host, c->settings.device_id, c->settings.key, expiry);
    if (!token) {
      attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL, "cannot sign a token");
      return;
    }
    k.renew_at = now + (expiry * 1000 - made_wall_ms) * 4 / 5;
    const std::string& address = k.addresses[k.address_index];
    int rc = link_connect(&c->link, address, *token);
    OPENSSL_cleanse(token->data(), token->size());
    if (rc == 0) {
      k.state = ConnectionState::connecting;
      k.attempt_started = now;
      return;
    }
    leave_address(c, link_error_text(rc));
  }
  k.state = ConnectionState::waiting;
  attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK, k.last_failure);
}

void start_attempt(Client* c, std::int64_t now) {
  Connection& k = c->connection;
  link_forget_events(&c->link);
  std::string why;
  if (!k.tls.reload_trust(&why)) {
    attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK, why);
    return;
  }
  k.addresses = resolve_addresses(c->settings.host, hub_port, &why);  // the one blocking step
  k.address_index = 0;
  k.last_failure = why;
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

}  // namespace

bool connection_init(Client* c, std::string* why) {
  return c->connection.tls.make(c->settings.host, system_trust_store(), why);
}

void connection_start_if_due(Client* c, std::int64_t now) {
  const Connection& k = c->connection;
  if (k.state == ConnectionState::idle || (k.state == ConnectionState::waiting && now >= k.next_attempt)) {
    start_attempt(c, now);
  }
}

bool connection_connack(Client* c, std::int64_t now, int code) {
  Connection& k = c->connection;
  if (k.state != ConnectionState::connecting) return false;
  if (code == 0) {
    k.state = ConnectionState::connected;
    k.failures = 0;
    report_status(c, IOTHUB_CLIENT_CONNECTION_AUTHENTICATED, IOTHUB_CLIENT_CONNECTION_OK);
    return true;
  }
  char why[64];
  std::snprintf(why, sizeof why, "refused by the hub (CONNACK %d)", code);
  // 2 (identifier rejected) and 4 (bad user name or password) name a credential that no retry
  // mends: stop for good. 3 (a disabled device) and 5 (not authorized) may change: retry.
  bool final_refusal = code == 2 || code == 4;
  if (final_refusal) {
    connection_stop(c);
    diagnostic(why);
    diagnostic("the hub refused the credential; no further attempts");
    report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, refusal_reason(code));
    return false;
  }
  attempt_failed(c, now, refusal_reason(code), why);
  return false;
}

void connection_disconnected(Client* c, std::int64_t now, int reason) {
  const Connection& k = c->connection;
  if (k.state == ConnectionState::connecting) {
    connection_address_failed(c, now, link_error_text(reason));
  } else if (k.state == ConnectionState::connected) {
    bool ping = reason == MOSQ_ERR_KEEPALIVE;
    diagnostic(ping ? "no ping response from the hub" : "connection to the hub lost");
    schedule_retry(c, now);
    report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED,
                  ping ? IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE : IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
  }
}

// This address failed (refused, TLS, no CONNACK): the next one is tried at once.
void connection_address_failed(Client* c, std::int64_t now, const std::string& why) {
  leave_address(c, why);
  try_addresses(c, now);
}

void connection_check_timers(Client* c, std::int64_t now) {
  const Connection& k = c->connection;
  if (k.state == ConnectionState::connecting && now - k.attempt_started >= connack_timeout_ms) {
    connection_address_failed(c, now, "no CONNACK within 30 s");
  }
  if (!must_stop(c) && k.state == ConnectionState::connected && now >= k.renew_at) {
    // A fresh token before the hub closes the connection at expiry.
    connection_restart(c, now, IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN);
  }
}

void connection_restart(Client* c, std::int64_t now, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason) {
  Connection& k = c->connection;
  bool was_up = k.state == ConnectionState::connected;
  link_drop(&c->link, was_up);
  if (k.state == ConnectionState::stopped) return;
  k.state = ConnectionState::waiting;
  k.next_attempt = now;
  if (was_up) report_status(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, reason);
}

void connection_stop(Client* c) {
  link_drop(&c->link, c->connection.state == ConnectionState::connected);
  c->connection.state = ConnectionState::stopped;
}

}  // namespace hubclient

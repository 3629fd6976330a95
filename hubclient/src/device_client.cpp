// The lower-layer device client: a small state machine driven by DoWork on the caller's thread,
// over one libmosquitto handle that is never given a thread of its own.
//
// libmosquitto's callbacks only record what happened; DoWork handles the records after
// mosquitto_loop returns, so that the application's callbacks never run inside libmosquitto.
// Messages handed to libmosquitto stay in its in-flight list across reconnections, and it sends
// them again with DUP set after the next CONNACK.
#include "iothub_device_client_ll.h"

#include "backoff.h"
#include "clock.h"
#include "connection_string.h"
#include "message.h"
#include "sas_token.h"
#include "trace.h"
#include "trust_store.h"
#include "url_encode.h"

#include <mosquitto.h>
#include <openssl/crypto.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <variant>
#include <vector>

using namespace hubclient;

namespace {

// The `_ms` values are compared with the monotonic clock, while the `_s` values go into the
// keep-alive setting and the token's expiry, so a change of unit here must be followed where they
// are used.
constexpr int hub_port = 8883;
constexpr int keep_alive_s = 240;
constexpr std::int64_t connack_timeout_ms = 30000;
// Must stay below message_timeout_ms: an unanswered message forces a reconnection after 60 s,
// which leaves the resent copy time to be acknowledged before the 120 s limit.
constexpr std::int64_t republish_after_ms = 60000;
constexpr std::int64_t message_timeout_ms = 120000;
constexpr std::int64_t default_token_lifetime_s = 3600;
constexpr std::int64_t max_token_lifetime_s = 365LL * 24 * 3600;

// One queued message, with its own copy of topic and body so that it outlives the caller's message
// handle. `first_sent` stays as it is across resends and drives the final timeout; `last_sent` is
// renewed at each CONNACK and drives the reconnection.
struct Outgoing {
    std::string topic;
    std::string body;
    IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback;
    void* context;
    int mid = 0;  // 0 until handed to libmosquitto
    std::int64_t first_sent = 0;
    std::int64_t last_sent = 0;
};

// `idle` lasts until the first DoWork, `waiting` until `next_attempt`, and `connecting` until the
// CONNACK or a failure. `stopped` is final: no attempt starts from it, and each DoWork then fails
// whatever is queued.
enum class Link { idle, waiting, connecting, connected, stopped };

// `value` holds the CONNACK code, libmosquitto's error code or the message id, depending on
// `kind`.
struct Event {
    enum Kind { connack, disconnect, puback } kind;
    int value;
};

}  // namespace

// All state of one client. Its address is given to libmosquitto as the callback object, so it must
// stay in place and outlive `mosq`.
struct IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG {
    ConnectionSettings settings;
    std::string topic_prefix;
    mosquitto* mosq = nullptr;
    ConnectFields connect_fields;
    bool trace = false;
    std::int64_t token_lifetime_s = default_token_lifetime_s;

    IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK status_callback = nullptr;
    void* status_context = nullptr;
    bool status_reported = false;
    IOTHUB_CLIENT_CONNECTION_STATUS last_status = IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED;
    IOTHUB_CLIENT_CONNECTION_STATUS_REASON last_reason = IOTHUB_CLIENT_CONNECTION_OK;

    Link link = Link::idle;
    // These three are monotonic milliseconds. `attempt_started` counts only while connecting,
    // `next_attempt` only while waiting and `renew_at` only while connected.
    std::int64_t attempt_started = 0;
    std::int64_t next_attempt = 0;
    std::int64_t renew_at = 0;
    // Failures in a row, which set the backoff delay; a successful CONNACK resets them, and a
    // planned reconnection does not add to them.
    int failures = 0;
    std::mt19937 random{std::random_device{}()};

    std::list<Outgoing> messages;  // unconfirmed, oldest first
    std::vector<Event> events;
};

using Client = IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG;

namespace {

void diagnostic(const char* text) {
    std::fprintf(stderr, "hubclient: %s\n", text);
}

void on_connect(mosquitto*, void* obj, int rc) {
    static_cast<Client*>(obj)->events.push_back({Event::connack, rc});
}

void on_disconnect(mosquitto*, void* obj, int rc) {
    static_cast<Client*>(obj)->events.push_back({Event::disconnect, rc});
}

void on_publish(mosquitto*, void* obj, int mid) {
    static_cast<Client*>(obj)->events.push_back({Event::puback, mid});
}

// Unlike the other callbacks this one acts at once, but it only prints and never enters
// application code. Errors are printed whether or not tracing is on.
void on_log(mosquitto*, void* obj, int level, const char* text) {
    auto* c = static_cast<Client*>(obj);
    if (level == MOSQ_LOG_ERR) {
        diagnostic(text);
    } else if (c->trace && level == MOSQ_LOG_DEBUG) {
        std::string line = trace_line_from_log(text, c->connect_fields);
        if (!line.empty()) print_trace(line);
    }
}

// Passes on changes only: ten failed attempts in a row with the same reason give one callback. The
// state is recorded even with no callback set, so one installed later hears nothing until the
// status or reason changes.
void report(Client* c, IOTHUB_CLIENT_CONNECTION_STATUS status, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason) {
    // `status_reported` lets the first report through even if it equals the initial values of the
    // two fields.
    if (c->status_reported && status == c->last_status && reason == c->last_reason) return;
    c->status_reported = true;
    c->last_status = status;
    c->last_reason = reason;
    if (c->status_callback != nullptr) c->status_callback(status, reason, c->status_context);
}

// Takes the message out of the list before calling back, so the callback may queue new ones.
void confirm(Client* c, std::list<Outgoing>::iterator it, IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
    Outgoing done = std::move(*it);
    c->messages.erase(it);
    if (done.callback != nullptr) done.callback(result, done.context);
}

void confirm_all(Client* c, IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
    while (!c->messages.empty()) confirm(c, c->messages.begin(), result);
}

// Ends the current connection on purpose; what libmosquitto reports about it is of no interest.
// Only an established connection gets a DISCONNECT; the socket of a failed attempt is closed by
// the next attempt (or by Destroy).
void drop_connection(Client* c) {
    // mosquitto_disconnect may itself record a disconnect, so the events are cleared after it;
    // otherwise the next pump would take a deliberate close for a lost connection. The caller sets
    // the new link state, and must do so after this call, which reads the old one.
    if (c->link == Link::connected) mosquitto_disconnect(c->mosq);
    c->events.clear();
}

void schedule_retry(Client* c, std::int64_t now) {
    // Counted before the delay is computed, so the first failure asks for the delay of failure 1,
    // not 0.
    ++c->failures;
    c->link = Link::waiting;
    c->next_attempt = now + backoff_delay_ms(c->failures, c->random);
}

void attempt_failed(Client* c, std::int64_t now, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, const char* why) {
    char text[160];
    std::snprintf(text, sizeof text, "connection to %s:%d failed: %s", c->settings.host.c_str(), hub_port, why);
    diagnostic(text);
    // The retry is scheduled before the report, so the application's callback runs with the link
    // already waiting. A long host name merely cuts the diagnostic short at 159 characters.
    schedule_retry(c, now);
    report(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, reason);
}

// Each attempt signs a new token, so a reconnection is also how a token is renewed. The expiry
// needs wall-clock time because the hub checks it, while the client's own timers use the monotonic
// `now`. A token that cannot be made takes the same path as a failed connect: backoff, then
// another try.
void start_attempt(Client* c, std::int64_t now) {
    c->events.clear();
    c->attempt_started = now;
    c->link = Link::connecting;
    std::optional<std::string> token =
        make_sas_token(c->settings.host, c->settings.device_id, c->settings.key, wall_seconds() + c->token_lifetime_s);
    int rc = token ? mosquitto_username_pw_set(c->mosq, c->connect_fields.user_name.c_str(), token->c_str())
                   : MOSQ_ERR_INVAL;
    // Wipes this copy of the token once libmosquitto has been given it; the string must not be
    // read afterwards.
    if (token) OPENSSL_cleanse(token->data(), token->size());
    // Success only means the connection has begun. The link stays `connecting` until pump brings
    // in the CONNACK.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_connect_async(c->mosq, c->settings.host.c_str(), hub_port, keep_alive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK,
                       rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    }
}

// Chooses only the reason that is reported. Whether to try again is decided in handle_connack,
// where code 4 alone ends the attempts; code 5 gives the same reason but is retried.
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
    // A CONNACK counts only for an attempt under way; in any other state it is ignored.
    if (c->link != Link::connecting) return;
    if (code == 0) {
        c->link = Link::connected;
        c->failures = 0;
        // With the default 3600 s this is 2,880,000 ms, or 48 minutes. The longest lifetime gives
        // about 25 billion ms, which needs the 64-bit type.
        c->renew_at = now + c->token_lifetime_s * 800;  // 80 % of the lifetime, in ms
        // libmosquitto resends every message still in flight right after CONNACK.
        for (Outgoing& m : c->messages) {
            // Without this, a message sent before a long outage would look overdue at once and
            // force another reconnection before its PUBACK could arrive.
            if (m.mid != 0) m.last_sent = now;
        }
        report(c, IOTHUB_CLIENT_CONNECTION_AUTHENTICATED, IOTHUB_CLIENT_CONNECTION_OK);
        return;
    }
    char why[64];
    std::snprintf(why, sizeof why, "refused by the hub (CONNACK %d)", code);
    attempt_failed(c, now, refusal_reason(code), why);
    if (code == 4) {
        // A wrong key stays wrong: stop trying. Nothing queued can ever be sent now.
        diagnostic("the hub refused the credential; no further attempts");
        // Set after attempt_failed, which leaves the link in `waiting`; in the other order the
        // client would go on trying.
        c->link = Link::stopped;
        drop_connection(c);
    }
}

void handle_disconnect(Client* c, std::int64_t now, int rc) {
    // In `waiting` or `stopped` nothing happens. A hub that refuses with a CONNACK and then closes
    // the socket is thus counted as one failure, not two.
    if (c->link == Link::connecting) {
        attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK,
                       rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
    } else if (c->link == Link::connected) {
        bool ping = rc == MOSQ_ERR_KEEPALIVE;
        diagnostic(ping ? "no ping response from the hub" : "connection to the hub lost");
        schedule_retry(c, now);
        report(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED,
               ping ? IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE : IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
    }
}

// An id that matches no message is ignored, as when the PUBACK arrives after the message has timed
// out and left the list. Messages not yet handed over have id 0, which libmosquitto does not
// assign.
void handle_puback(Client* c, int mid) {
    for (auto it = c->messages.begin(); it != c->messages.end(); ++it) {
        if (it->mid == mid) {
            confirm(c, it, IOTHUB_CLIENT_CONFIRMATION_OK);
            return;
        }
    }
}

void handle_events(Client* c, std::int64_t now) {
    std::vector<Event> events;
    // Works on a batch of its own, because a handler may call drop_connection, which clears
    // `c->events` and would otherwise break this loop.
    events.swap(c->events);
    for (const Event& e : events) {
        switch (e.kind) {
            case Event::connack: handle_connack(c, now, e.value); break;
            case Event::disconnect: handle_disconnect(c, now, e.value); break;
            case Event::puback: handle_puback(c, e.value); break;
        }
    }
}

// libmosquitto does not notice a refused TCP connection while its TLS handshake waits to start;
// the socket itself tells.
bool connect_failed(Client* c) {
    pollfd p{mosquitto_socket(c->mosq), POLLOUT, 0};
    if (p.fd < 0) return true;
    // With a zero timeout poll only looks. A connection still being set up shows neither flag and
    // is left to the CONNACK timer.
    if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return false;
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    errno = error != 0 ? error : ECONNREFUSED;  // OpenSSL may have taken the error already
    return true;
}

// While an answer is awaited (CONNACK, PUBACK), acknowledge what arrives at once: a hub that
// holds small writes back until its previous segment is acknowledged (Nagle) would otherwise wait
// for this side's delayed ACK, some 40 ms, before sending the next PUBACK.
void ask_quick_acks(Client* c) {
    // Linux does not keep TCP_QUICKACK set for good, so it is asked for again before each
    // mosquitto_loop.
    bool waiting = c->link == Link::connecting;
    for (const Outgoing& m : c->messages) waiting = waiting || m.mid != 0;
    int fd = mosquitto_socket(c->mosq);
    int on = 1;
    if (waiting && fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// One turn of network work without waiting: mosquitto_loop gets a timeout of 0, then the recorded
// events are handled.
void pump(Client* c, std::int64_t now) {
    ask_quick_acks(c);
    int rc = mosquitto_loop(c->mosq, 0, 1);
    bool reported = false;
    for (const Event& e : c->events) reported = reported || e.kind == Event::disconnect;
    // Some errors come back only as a return code, without the disconnect callback. Recording them
    // as an event gives both kinds one path, and the check keeps one loss from being handled
    // twice.
    if (rc != MOSQ_ERR_SUCCESS && !reported) c->events.push_back({Event::disconnect, rc});
    handle_events(c, now);
    // Looked at after the events, so a failure libmosquitto did report has already moved the link
    // on and is not counted again. The error text is copied first because closing or printing may
    // change errno.
    if (c->link == Link::connecting && connect_failed(c)) {
        std::string why = std::strerror(errno);
        drop_connection(c);
        attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK, why.c_str());
    }
}

// Errors that lie in the message itself, so that sending it again would fail the same way. Any
// other error leaves the message queued.
bool payload_refused(int rc) {
    return rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL ||
           rc == MOSQ_ERR_MALFORMED_UTF8;
}

void publish_waiting(Client* c, std::int64_t now) {
    for (auto it = c->messages.begin(); it != c->messages.end() && c->link == Link::connected;) {
        // Steps on before the message can be erased, since confirm invalidates its iterator.
        auto current = it++;
        // A message with an id belongs to libmosquitto, which resends it by itself; publishing it
        // again here would send it twice.
        if (current->mid != 0) continue;
        int mid = 0;
        int rc = mosquitto_publish(c->mosq, &mid, current->topic.c_str(), static_cast<int>(current->body.size()),
                                   current->body.data(), 1, false);
        if (payload_refused(rc)) {
            diagnostic("message refused by the MQTT layer");
            confirm(c, current, IOTHUB_CLIENT_CONFIRMATION_ERROR);
            continue;
        }
        // On a write error libmosquitto still keeps a message it has numbered, and sends it again
        // after reconnecting; the lost connection shows up in the next loop.
        if (mid != 0) {
            current->mid = mid;
            current->first_sent = current->last_sent = now;
        }
        // Stops at the first other error to keep the order. A message that got no id stays at 0
        // and is offered again by a later DoWork.
        if (rc != MOSQ_ERR_SUCCESS) break;
    }
}

void check_timers(Client* c, std::int64_t now) {
    if (c->link == Link::connecting && now - c->attempt_started >= connack_timeout_ms) {
        drop_connection(c);
        attempt_failed(c, now, IOTHUB_CLIENT_CONNECTION_NO_NETWORK, "no CONNACK within 30 s");
    }
    // A planned reconnection skips schedule_retry, so there is no backoff and the next DoWork
    // starts the attempt. Messages in flight stay in the list and are resent after the CONNACK.
    if (c->link == Link::connected && now >= c->renew_at) {
        // Reconnect with a fresh token before the hub closes the connection at expiry.
        drop_connection(c);
        c->link = Link::waiting;
        c->next_attempt = now;
        report(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN);
    }
    for (auto it = c->messages.begin(); it != c->messages.end();) {
        auto current = it++;
        // Measured from the first send, so reconnecting does not extend it. A message never handed
        // over has no time limit here and waits for a connection.
        if (current->mid != 0 && now - current->first_sent >= message_timeout_ms) {
            confirm(c, current, IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT);
        }
    }
    // Comes after the timeouts, so a message just given up cannot cause a reconnection. The link
    // is tested again because a token renewal above may have ended the connection.
    if (c->link == Link::connected) {
        for (const Outgoing& m : c->messages) {
            if (m.mid != 0 && now - m.last_sent >= republish_after_ms) {
                // MQTT 3.1.1 resends unacknowledged messages on a new connection; libmosquitto does
                // so, with DUP set, right after the next CONNACK.
                diagnostic("no PUBACK within 60 s; reconnecting to publish again");
                drop_connection(c);
                c->link = Link::waiting;
                c->next_attempt = now;
                report(c, IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED, IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR);
                break;
            }
        }
    }
}

void destroy_client(Client* c) {
    // libmosquitto's handle goes first, as its callbacks point into `c`. It may be null when
    // creation failed halfway.
    if (c->mosq != nullptr) mosquitto_destroy(c->mosq);
    OPENSSL_cleanse(c->settings.key.data(), c->settings.key.size());
    delete c;
    mosquitto_lib_cleanup();
}

}  // namespace

extern "C" IOTHUB_DEVICE_CLIENT_LL_HANDLE IoTHubDeviceClient_LL_CreateFromConnectionString(
    const char* connectionString, IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol) {
    // The provider is called only to see that it yields something; its result is not used further.
    if (protocol == nullptr || protocol() == nullptr) {
        diagnostic("no transport provider given");
        return nullptr;
    }
    auto parsed = parse_connection_string(connectionString);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
        std::string text = "connection string refused: " + *reason;
        diagnostic(text.c_str());
        return nullptr;
    }
    mosquitto_lib_init();
    auto* c = new (std::nothrow) Client;
    if (c == nullptr) {
        mosquitto_lib_cleanup();
        return nullptr;
    }
    c->settings = std::move(std::get<ConnectionSettings>(parsed));
    c->topic_prefix = "devices/" + c->settings.device_id + "/messages/events/";
    c->connect_fields = {c->settings.device_id, c->settings.host + "/" + c->settings.device_id + "/?api-version=2021-04-12",
                         keep_alive_s};
    // A null result is not tested until after the trust store, which is fine because
    // destroy_client accepts it. `true` asks for a clean session, so unacknowledged messages
    // survive a reconnection on this side only.
    c->mosq = mosquitto_new(c->settings.device_id.c_str(), true, c);
    TrustStore trust = system_trust_store();
    if (trust.file.empty() && trust.dir.empty()) {
        diagnostic("no trusted certificates found (SSL_CERT_FILE, SSL_CERT_DIR or the system's store)");
        destroy_client(c);
        return nullptr;
    }
    if (c->mosq == nullptr || mosquitto_int_option(c->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) != 0 ||
        mosquitto_tls_set(c->mosq, trust.file.empty() ? nullptr : trust.file.c_str(),
                          trust.dir.empty() ? nullptr : trust.dir.c_str(), nullptr, nullptr, nullptr) != 0 ||
        mosquitto_max_inflight_messages_set(c->mosq, 0) != 0 ||
        // Small packets go out at once rather than waiting for the previous one's TCP ACK.
        mosquitto_int_option(c->mosq, MOSQ_OPT_TCP_NODELAY, 1) != 0) {
        diagnostic("cannot set up the MQTT client");
        destroy_client(c);
        return nullptr;
    }
    mosquitto_connect_callback_set(c->mosq, on_connect);
    mosquitto_disconnect_callback_set(c->mosq, on_disconnect);
    mosquitto_publish_callback_set(c->mosq, on_publish);
    mosquitto_log_callback_set(c->mosq, on_log);
    return c;
}

extern "C" void IoTHubDeviceClient_LL_Destroy(IOTHUB_DEVICE_CLIENT_LL_HANDLE c) {
    if (c == nullptr) return;
    if (c->link == Link::connected) mosquitto_disconnect(c->mosq);
    c->events.clear();
    // Every message still queued gets its callback here, while the client still exists, so each
    // context can be released by its owner.
    confirm_all(c, IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY);
    destroy_client(c);
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendEventAsync(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_MESSAGE_HANDLE message,
    IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback, void* context) {
    if (c == nullptr || message == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
    try {
        // Only queues; a later DoWork publishes. The body is copied, so the caller may destroy the
        // message after this returns. If memory runs out nothing is queued and the callback will
        // not be called.
        c->messages.push_back({c->topic_prefix + encode_properties(message->properties), message->body, callback, context});
    } catch (const std::bad_alloc&) {
        return IOTHUB_CLIENT_ERROR;
    }
    return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void* context) {
    if (c == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
    c->status_callback = callback;
    c->status_context = context;
    return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetOption(IOTHUB_DEVICE_CLIENT_LL_HANDLE c,
                                                                const char* name, const void* value) {
    if (c == nullptr || name == nullptr || value == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
    if (std::strcmp(name, "logtrace") == 0) {
        // The option's name fixes the type behind `value`: a bool here, a size_t for the token
        // lifetime.
        c->trace = *static_cast<const bool*>(value);
        return IOTHUB_CLIENT_OK;
    }
    if (std::strcmp(name, "sas_token_lifetime") == 0) {
        std::size_t seconds = *static_cast<const std::size_t*>(value);
        // Checked while still unsigned, so a huge value cannot turn negative in the cast. The
        // range is 1 to 31,536,000 s; a connection already up keeps its renewal time.
        if (seconds < 1 || seconds > static_cast<std::size_t>(max_token_lifetime_s)) return IOTHUB_CLIENT_INVALID_ARG;
        c->token_lifetime_s = static_cast<std::int64_t>(seconds);
        return IOTHUB_CLIENT_OK;
    }
    return IOTHUB_CLIENT_INVALID_ARG;
}

// All steps share one `now`. A new attempt is pumped in the same call, and a CONNACK that arrives
// lets the queue go out at once. Timers come last, so a PUBACK just received counts before its
// message can time out.
extern "C" void IoTHubDeviceClient_LL_DoWork(IOTHUB_DEVICE_CLIENT_LL_HANDLE c) {
    if (c == nullptr) return;
    std::int64_t now = monotonic_ms();
    if (c->link == Link::idle || (c->link == Link::waiting && now >= c->next_attempt)) start_attempt(c, now);
    if (c->link == Link::connecting || c->link == Link::connected) pump(c, now);
    if (c->link == Link::connected) publish_waiting(c, now);
    check_timers(c, now);
    if (c->link == Link::stopped) confirm_all(c, IOTHUB_CLIENT_CONFIRMATION_ERROR);
}

/*
 * Keeps an MQTT session with the hub going on a thread of its own, and turns messages over such a
 * session into blocking request calls. run() makes one attempt after another; libmosquitto's
 * callbacks, fired from the loop it drives, record how the session fares, and set_state() passes
 * each change on. OwnerRequests::request() works on the caller's thread: it registers an entry
 * under a new id, publishes, and sleeps until another thread marks that entry or the time is up.
 * It relies on reply() and connection_lost() being called from outside as the link's messages and
 * state changes arrive.
 */
#include "view_hub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mosquitto.h>
#include <openssl/ssl.h>

#include "json_input.h"
#include "password_file.h"

namespace hubsim::view {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Long enough for a busy hub, short enough that a frozen one shows within seconds.
constexpr int keepalive_s = 10;
// Runs from the start of the connection until the last subscription is granted, since connected_
// becomes true only then.
constexpr auto login_limit = 10s;
constexpr auto retry_after = 1s;

// Why nothing accepts connections on the hub's port of 127.0.0.1 (empty when something does).
// libmosquitto's own connection, made without waiting, shows a refusal only once the login's
// time has passed.
std::string unreachable(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return std::strerror(errno);
  // On Linux the send timeout bounds a blocking connect() too, so a port that never answers holds
  // the link's thread for about a second.
  const timeval second{1, 0};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Taken before close(), which may change errno.
  const std::string why = connected ? "" : std::strerror(errno);
  close(socket);
  return why;
}

}  // namespace

HubLink::HubLink(LinkSettings settings, OnMessage on_message, OnState on_state)
    : settings_(std::move(settings)), on_message_(std::move(on_message)), on_state_(std::move(on_state)) {
  // A clean session: the hub keeps no subscriptions between connections, so on_connect makes them
  // anew each time. `this` comes back to the callbacks as their data pointer, so the object must
  // stay where it is.
  client_ = mosquitto_new(settings_.client_id.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("cannot make an MQTT client");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // Another thread (a page's request) publishes while this link's thread runs the loop.
  mosquitto_threaded_set(client_, true);
  // TLS trusting the hub's CA alone, in a context of the view's own: libmosquitto's own setup makes
  // a fresh helper of OpenSSL's at each connection and keeps only the last (a leak per link).
  const std::string ca = settings_.state + "/ca.crt";
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  const bool ready = context != nullptr && SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_load_verify_locations(context, ca.c_str(), nullptr) == 1;
  if (ready) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The client holds a reference of its own, freed with it.
    mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, context);
    // With the defaults off, libmosquitto uses the context as set up above rather than applying
    // its own TLS settings to it.
    mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
  }
  // Gives up this function's reference on both paths; a null context is allowed.
  SSL_CTX_free(context);
  // The destructor does not run for a constructor that throws, so the client is destroyed here.
  if (!ready) {
    mosquitto_destroy(client_);
    throw std::runtime_error("cannot read the hub's CA " + ca);
  }
  mosquitto_connect_callback_set(client_, &HubLink::on_connect);
  mosquitto_subscribe_callback_set(client_, &HubLink::on_subscribe);
  mosquitto_disconnect_callback_set(client_, &HubLink::on_disconnect);
  mosquitto_message_callback_set(client_, &HubLink::on_message);
}

// The thread has to be joined before the client goes, as run() uses it to its last line.
HubLink::~HubLink() {
  stop();
  mosquitto_destroy(client_);
}

void HubLink::start() {
  thread_ = std::thread([this] { run(); });
}

// May be called again, but not from on_message_ or on_state_: they run on the link's thread, which
// cannot join itself. stopping_ is never cleared, so a stopped link cannot be started again.
void HubLink::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Both a poll (0ms) and a pause that stop() cuts short. State changes wake the same condition
// variable, but the predicate lets only a stop end the wait early.
bool HubLink::wait_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopping_changed_.wait_for(lock, limit, [this] { return stopping_; });
}

std::string HubLink::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

// An unchanged state is not reported, so a hub that stays down for a minute of retries with one
// reason gives one call. on_state_ runs with the mutex released, so that it can call reason()
// without a deadlock.
void HubLink::set_state(bool connected, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (connected == connected_ && reason == reason_) return;
    connected_ = connected;
    reason_ = reason;
  }
  stopping_changed_.notify_all();
  on_state_(connected, reason);
}

bool HubLink::wait_connected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopping_changed_.wait_for(lock, limit, [this] { return connected_ || stopping_; }) && connected_;
}

// True means that libmosquitto took the message, not that the hub has it.
bool HubLink::publish(const std::string& topic, const std::string& payload) {
  if (!connected_) return false;
  return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                           false) == MOSQ_ERR_SUCCESS;
}

void HubLink::run() {
  const std::string where = "localhost:" + std::to_string(settings_.port);
  while (!wait_stop(0ms)) {
    const std::string password = hubsim::read_password_file(settings_.state + "/" + settings_.password_file);
    if (password.empty()) {
      set_state(false, "no hub has been started in '" + settings_.state + "'");
      if (wait_stop(retry_after)) break;
      continue;
    }
    if (const std::string why = settings_.knock_first ? unreachable(settings_.port) : ""; !why.empty()) {
      set_state(false, "cannot reach the hub on " + where + ": " + why);
      if (wait_stop(retry_after)) break;
      continue;
    }
    mosquitto_username_pw_set(client_, settings_.user.c_str(), password.c_str());
    // Reset for each attempt: the last connection's end leaves session_over_ true, which would end
    // the loop below before the login.
    session_over_ = false;
    subscriptions_pending_ = 0;
    // Cleared so that an older failure's errno is not given as the reason.
    errno = 0;
    int result = mosquitto_connect_async(client_, "localhost", settings_.port, keepalive_s);
    if (result != MOSQ_ERR_SUCCESS) {
      const std::string why = result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result);
      set_state(false, "cannot reach the hub on " + where + ": " + why);
      mosquitto_disconnect(client_);
      if (wait_stop(retry_after)) break;
      continue;
    }
    const auto login_deadline = std::chrono::steady_clock::now() + login_limit;
    while (!session_over_ && !wait_stop(0ms)) {
      // The callbacks run inside this call. It waits at most 100 ms for traffic, which bounds how
      // late a stop is noticed.
      result = mosquitto_loop(client_, 100, 1);
      if (result != MOSQ_ERR_SUCCESS) {
        // A callback that ended the session has the more exact reason, such as a refused login;
        // the loop's general error must not replace it.
        if (!session_over_) {
          const std::string why = result == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(result);
          set_state(false, "the connection to the hub on " + where + " ended: " + why);
        }
        break;
      }
      // Until the hub has answered, the loop may return at once: not a busy wait.
      if (!connected_ && wait_stop(std::chrono::milliseconds(5))) break;
      if (!connected_ && std::chrono::steady_clock::now() > login_deadline) {
        set_state(false, "the hub on " + where + " did not answer the login");
        break;
      }
    }
    mosquitto_disconnect(client_);
    // What the hub was sent last (the disconnect) goes out before the next try, or the end.
    mosquitto_loop(client_, 10, 1);
    // Still connected here means that no callback has reported the end, so it is reported now.
    if (connected_) set_state(false, "the connection to the hub on " + where + " ended");
    if (wait_stop(retry_after)) break;
  }
  mosquitto_disconnect(client_);
}

void HubLink::on_connect(mosquitto* client, void* data, int code) {
  auto& self = *static_cast<HubLink*>(data);
  if (code != 0) {
    self.session_over_ = true;
    self.set_state(false, "the hub refused the login of " + self.settings_.user + ": " + mosquitto_connack_string(code));
    return;
  }
  // Counts one answer per subscribe call: two filters give 2, and the second answer brings it to 0
  // and the link to connected. Waiting for that keeps a request from going out before its reply
  // can be received. Without filters the link is connected at once.
  self.subscriptions_pending_ = static_cast<int>(self.settings_.subscriptions.size());
  for (const std::string& filter : self.settings_.subscriptions) mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
  if (self.subscriptions_pending_ == 0) self.set_state(true, "");
}

void HubLink::on_subscribe(mosquitto*, void* data, int, int count, const int* granted) {
  auto& self = *static_cast<HubLink*>(data);
  for (int i = 0; i < count; ++i) {
    // Granted QoS values are 0 to 2; MQTT 3.1.1 marks a refused filter with 128.
    if (granted[i] > 2) {
      self.session_over_ = true;
      self.set_state(false, "the hub refused the subscriptions of " + self.settings_.user);
      return;
    }
  }
  if (--self.subscriptions_pending_ == 0) self.set_state(true, "");
}

void HubLink::on_disconnect(mosquitto*, void* data, int code) {
  auto& self = *static_cast<HubLink*>(data);
  self.session_over_ = true;
  // Before the subscriptions are granted there is no connected state to take back, and a refusal's
  // reason is left as it is.
  if (self.connected_)
    self.set_state(false, code == 0 ? "disconnected" : "the connection to the hub was lost");
}

void HubLink::on_message(mosquitto*, void* data, const mosquitto_message* message) {
  auto& self = *static_cast<HubLink*>(data);
  std::string payload;
  // The payload is not NUL-terminated, so its length decides; an empty one may come with a null
  // pointer.
  if (message->payloadlen > 0)
    payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  self.on_message_(message->topic, payload);
}

// ---- OwnerRequests ----

namespace {

Reply error_reply(int status, const std::string& message) {
  return {status, {{"status", status}, {"message", message}}};
}

}  // namespace

// Blocks the calling thread. The wait for the connection comes on top of `wait`: 10 s can become
// 13 s, and 1 s can become 2 s.
Reply OwnerRequests::request(json request, std::chrono::milliseconds wait) {
  // A view that has just started, or a hub that has just started again, is being logged in to: a
  // moment's wait spares the page a refusal.
  if (!link_.wait_connected(std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(3))))
    return error_reply(503, "the view is not connected to the hub: " + link_.reason());
  // Lives on this call's stack while waiting_ points to it, so no path may leave after the
  // registration without the erase below.
  Waiting waiting;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return error_reply(503, "the view is stopping");
    id = "view-" + std::to_string(next_id_++);
    // Registered before the publish, because the reply may arrive before publish() has returned.
    waiting_[id] = &waiting;
  }
  request["requestId"] = id;
  // Invalid UTF-8 is replaced; the strict handler would throw, skip the erase and leave a dangling
  // pointer in waiting_.
  const bool sent = link_.publish("$hubsim/request", request.dump(-1, ' ', false, json::error_handler_t::replace));
  std::unique_lock lock(mutex_);
  if (sent) replied_.wait_for(lock, wait, [&] { return waiting.done || waiting.lost || waiting.ended || stopped_; });
  waiting_.erase(id);
  if (!sent) return error_reply(503, "the view is not connected to the hub: " + link_.reason());
  // The flags decide, not the wait's result, and a reply comes first: one that arrived just before
  // the connection was lost is still returned.
  if (waiting.done) {
    json answer = json::parse(waiting.reply, nullptr, false);
    const WholeNumber status = whole_number_field(answer, "status", 100, 599);
    if (!status.value) return error_reply(502, "the hub's answer is not a JSON object with a status");
    answer.erase("requestId");  // the view's own, of no use to the page
    return {static_cast<int>(*status.value), std::move(answer)};
  }
  if (waiting.lost) return error_reply(503, "the connection to the hub was lost before it answered");
  if (waiting.ended) return error_reply(401, "the view's token was replaced");
  if (stopped_) return error_reply(503, "the view is stopping");
  // Whole seconds, cut off: a wait of 1500 ms reads "1 s".
  return error_reply(504, "the hub did not answer within " +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
}

void OwnerRequests::reply(const std::string& payload) {
  const json answer = json::parse(payload, nullptr, false);
  if (!answer.is_object() || !answer.contains("requestId") || !answer["requestId"].is_string()) return;
  {
    std::lock_guard lock(mutex_);
    const auto found = waiting_.find(answer["requestId"].get<std::string>());
    // A reply whose request has already given up finds no entry and is dropped; of two replies to
    // one id the first is kept.
    if (found == waiting_.end() || found->second->done) return;
    found->second->done = true;
    found->second->reply = payload;
  }
  // All waiting requests share one condition variable, so waking just one could wake the wrong
  // one.
  replied_.notify_all();
}

void OwnerRequests::connection_lost() {
  {
    std::lock_guard lock(mutex_);
    // Marks the entries present now rather than the whole object, so requests made after a
    // reconnect are not affected.
    for (auto& [id, waiting] : waiting_) waiting->lost = true;
  }
  replied_.notify_all();
}

void OwnerRequests::end_waiting() {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, waiting] : waiting_) waiting->ended = true;
  }
  replied_.notify_all();
}

void OwnerRequests::stop() {
  {
    std::lock_guard lock(mutex_);
    // Unlike the marks on single entries this one is lasting: later requests are refused with 503
    // too.
    stopped_ = true;
  }
  replied_.notify_all();
}

}  // namespace hubsim::view

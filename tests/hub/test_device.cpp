/*
 * Runs an MQTT device against the test hub, with the test's thread and a network thread sharing
 * the device's fields under one mutex. The network thread calls libmosquitto's loop, whose
 * callbacks record what happened through update, and update wakes whoever sleeps in wait. The
 * test's calls send something and then wait until the fields show the outcome, the connection ends
 * or a limit passes. The mutex must be free while the library's loop runs, because the callbacks
 * lock it. The thread must also have ended before the client is destroyed.
 */
#include "test_device.h"

#include "hubcodec/sas.h"

#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include <gtest/gtest.h>
#include <mosquitto.h>

#include "text_helpers.h"

namespace hubtest {

using namespace std::chrono_literals;

namespace {

// libmosquitto wants its one initialisation before the first client; it lasts until the program ends.
void initialise_library_once() {
  // A function's static is initialised once even when several threads build their first device
  // together.
  static const int initialised = [] {
    // The tests' devices write to connections that the hub, or the test itself, closes on purpose:
    // a write there must fail, not end the test program (newer libmosquitto leaves SIGPIPE on).
    std::signal(SIGPIPE, SIG_IGN);
    return mosquitto_lib_init();
  }();
  (void)initialised;
}

}  // namespace

std::string key_of_device(const LocalHub& hub, const std::string& id) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, std::string> keys;  // (state folder, id) -> key
  // Held while add_device runs, so that two threads asking for the same new device register it
  // once. The price is that requests for other devices wait as well.
  std::lock_guard lock(mutex);
  // The state folder is part of the name because two hubs can each have a device with the same id
  // but different keys.
  const auto name = std::make_pair(hub.state(), id);
  auto found = keys.find(name);
  if (found == keys.end()) found = keys.emplace(name, key_of(hub.add_device(id))).first;
  return found->second;
}

// Signed with the codec the client and the hub share; hubsim_test checks the hub against
// hubsim/sas-token.sh, which signs independently with the openssl command.
std::string password_of(const LocalHub& hub, const std::string& id, const std::string& host) {
  const std::int64_t expiry = static_cast<std::int64_t>(std::time(nullptr)) + 600;
  return hubcodec::make_sas_token(host, id, key_of_device(hub, id), expiry).value_or("");
}

Device::Device(const LocalHub& hub, const std::string& id, DeviceOptions options) : id_(id) {
  initialise_library_once();
  const std::string password = password_of(hub, id, options.host);
  // The callbacks get this pointer back as self, so the Device must stay at one address for the
  // client's whole life.
  client_ = mosquitto_new(id.c_str(), options.clean_session, this);
  // The loop runs on a thread of ours, not libmosquitto's: publishing from the test's thread then
  // only wakes that loop, which does all the writing.
  mosquitto_threaded_set(client_, true);
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(client_, hub.ca_file().c_str(), nullptr, nullptr, nullptr, nullptr);
  // For device d1 with the default options this gives
  // "localhost/d1/?api-version=2021-04-12&DeviceClientType=hubtest".
  const std::string user = options.host + "/" + id + "/?api-version=" + options.api_version + "&DeviceClientType=hubtest";
  mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
    static_cast<Device*>(self)->update([&](Device& d) { d.connack_ = code; });
  });
  mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int) {
    static_cast<Device*>(self)->update([](Device& d) { d.disconnected_ = true; });
  });
  mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int count, const int* granted) {
    static_cast<Device*>(self)->update([&](Device& d) { d.granted_.assign(granted, granted + count); });
  });
  // An acknowledgement can arrive before publish has begun to wait. The set keeps the id until
  // publish looks for it, so none is missed.
  mosquitto_publish_callback_set(client_, [](mosquitto*, void* self, int mid) {
    static_cast<Device*>(self)->update([&](Device& d) { d.acked_.insert(mid); });
  });
  mosquitto_message_callback_set(client_, [](mosquitto* client, void* self, const mosquitto_message* message) {
    static_cast<Device*>(self)->on_message(client, message);
  });
  // This opens the connection and sends CONNECT; the CONNACK is read later by the loop thread.
  // Setting disconnected_ without the lock is possible only because that thread does not exist
  // yet.
  if (mosquitto_connect(client_, options.host.c_str(), 8883, options.keepalive_s) != MOSQ_ERR_SUCCESS) disconnected_ = true;
  loop_ = std::thread([this] { run_loop(); });
  wait([](const Device& d) { return d.connack_ >= 0 || d.disconnected_; }, 10s);
}

Device::~Device() {
  bool connected = false;
  // A paused device must run its loop again, or the disconnect below would not be completed and
  // the wait would last its full five seconds.
  update([&](Device& d) {
    connected = !d.dropped_ && !d.disconnected_;
    d.paused_ = false;
  });
  if (connected) {
    mosquitto_disconnect(client_);
    wait([](const Device& d) { return d.disconnected_; }, 5s);
  }
  // The thread uses client_ until it is joined, so this must come before mosquitto_destroy.
  stop_loop();
  mosquitto_destroy(client_);
}

// Holds the mutex except while sleeping or inside mosquitto_loop. A paused or disconnected device
// parks here instead of ending the thread, so that resume_reading can set it going again.
void Device::run_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (paused_ || disconnected_) {
      // Set only for a pause, and only here, where the thread is certainly outside mosquitto_loop.
      // pause_reading relies on that.
      held_ = paused_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return stopping_ || (!paused_ && !disconnected_); });
      held_ = false;
      continue;
    }
    // The callbacks run inside mosquitto_loop and lock this mutex through update; keeping it
    // locked would deadlock.
    lock.unlock();
    // Returns after at most 50 ms, or as soon as the socket or a publish from another thread wakes it.
    const int result = mosquitto_loop(client_, 50, 1);
    lock.lock();
    // Any error counts as the connection's end, and nothing here reconnects. Waiters are woken so
    // that they need not sit out their limits.
    if (result != MOSQ_ERR_SUCCESS) {
      disconnected_ = true;
      changed_.notify_all();
    }
  }
}

void Device::stop_loop() {
  update([](Device& d) { d.stopping_ = true; });
  // drop_connection and the destructor may both come here; the second call finds nothing left to
  // join.
  if (loop_.joinable()) loop_.join();
}

int Device::connack() const {
  std::lock_guard lock(mutex_);
  return connack_;
}

bool Device::disconnected() {
  std::lock_guard lock(mutex_);
  return disconnected_;
}

std::vector<int> Device::subscribe(const std::vector<std::string>& filters) {
  std::vector<char*> pointers;
  for (const std::string& filter : filters) pointers.push_back(const_cast<char*>(filter.c_str()));
  // Cleared before the request goes out, so that the grants of an earlier subscription are not
  // taken for this answer, nor this answer wiped by a late clear. Without an answer the result
  // stays empty.
  update([](Device& d) { d.granted_.clear(); });
  mosquitto_subscribe_multiple(client_, nullptr, static_cast<int>(filters.size()), pointers.data(), 1, 0, nullptr);
  wait([](const Device& d) { return !d.granted_.empty() || d.disconnected_; }, 10s);
  std::lock_guard lock(mutex_);
  return granted_;
}

void Device::subscribe_all() {
  const std::vector<int> granted = subscribe({"$iothub/twin/res/#", "$iothub/twin/PATCH/properties/desired/#",
                                              "$iothub/methods/POST/#", "devices/" + id_ + "/messages/devicebound/#"});
  EXPECT_EQ(granted, (std::vector<int>{1, 1, 1, 1})) << id_;
}

bool Device::publish(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit) {
  int mid = 0;
  if (mosquitto_publish(client_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false) !=
      MOSQ_ERR_SUCCESS)
    return false;
  const bool done = wait([mid](const Device& d) { return d.acked_.contains(mid) || d.disconnected_; }, limit);
  std::lock_guard lock(mutex_);
  // Message ids are reused in time, and an old entry would then pass for a new acknowledgement.
  acked_.erase(mid);
  return done && !disconnected_;
}

bool Device::publish_at_most_once(const std::string& topic, const std::string& payload) {
  return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                           false) == MOSQ_ERR_SUCCESS;
}

std::optional<Received> Device::message_on(const std::string& prefix, std::chrono::milliseconds limit) {
  const std::vector<Received> found = messages_on(prefix, 1, limit);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<Received> Device::messages_on(const std::string& prefix, std::size_t count,
                                          std::chrono::milliseconds limit) {
  std::vector<Received> found;
  wait(
      [&](const Device& d) {
        // The condition is tested again at every wake, so the list is rebuilt each time; otherwise
        // the same messages would be added twice. The end of the connection does not cut this wait
        // short.
        found.clear();
        for (const Received& r : d.received_) {
          if (r.topic.starts_with(prefix)) found.push_back(r);
        }
        return found.size() >= count;
      },
      limit);
  return found;
}

std::vector<Received> Device::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<Received> Device::twin_request(const std::string& request, const std::string& payload,
                                             std::chrono::milliseconds limit) {
  // A fresh id for each request keeps older answers in received_ from matching. rid_ changes
  // without the lock, so twin requests must come from one thread at a time.
  const std::string rid = std::to_string(++rid_);
  EXPECT_TRUE(publish(request + "?$rid=" + rid, payload, limit)) << id_ << ": " << request;
  std::optional<Received> answer;
  wait(
      [&](const Device& d) {
        for (const Received& r : d.received_) {
          // The id must end the topic or be followed by "&", so that request 1 does not take the
          // answer to request 12: "?$rid=1&$version=5" matches, "?$rid=12" does not.
          if (r.topic.starts_with("$iothub/twin/res/") &&
              (r.topic.ends_with("?$rid=" + rid) || r.topic.find("?$rid=" + rid + "&") != std::string::npos)) {
            answer = r;
            return true;
          }
        }
        return d.disconnected_;  // no answer will come
      },
      limit);
  return answer;
}

void Device::answer_methods(int status, const std::string& payload) {
  update([&](Device& d) {
    d.method_status_ = status;
    d.method_payload_ = payload;
  });
}

bool Device::wait_until_disconnected(std::chrono::milliseconds limit) {
  return wait([](const Device& d) { return d.disconnected_; }, limit);
}

void Device::pause_reading() {
  update([](Device& d) { d.paused_ = true; });
  // The thread may still be inside mosquitto_loop when the flag is set. Returning before it is
  // held would let it read more messages.
  const bool held = wait([](const Device& d) { return d.held_ || d.disconnected_; }, 10s);
  EXPECT_TRUE(held) << id_ << ": the network loop did not stop";
}

void Device::resume_reading() {
  update([](Device& d) { d.paused_ = false; });
}

void Device::drop_connection() {
  // Marked first, so that the destructor tries no clean disconnect. The loop is then stopped
  // before the socket is shut down, so nothing more is read or sent in between.
  update([](Device& d) { d.dropped_ = true; });
  stop_loop();
  // The socket's end, without TLS's close or MQTT's DISCONNECT: to the broker the connection is lost.
  shutdown(mosquitto_socket(client_), SHUT_RDWR);
  // No callback will report this end, since the loop no longer runs; setting the flag by hand lets
  // later waits finish.
  update([](Device& d) { d.disconnected_ = true; });
}

// Tests the condition before sleeping, so a change that came earlier counts, and once more at the
// limit. The condition runs with the mutex held: it must read the fields directly, as calling
// connack() or received() would lock again.
bool Device::wait(const std::function<bool(const Device&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(*this); });
}

void Device::on_message(mosquitto* client, const mosquitto_message* message) {
  Received r{message->topic,
             std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen))};
  int status = -1;
  std::string answer;
  // Stores the message and copies the status and payload under one lock, so that an answer never
  // mixes two answer_methods calls.
  update([&](Device& d) {
    d.received_.push_back(r);
    status = d.method_status_;
    answer = d.method_payload_;
  });
  const std::size_t rid = r.topic.find("?$rid=");
  // A status of -1 means no answers were asked for. With status 200,
  // "$iothub/methods/POST/reboot/?$rid=3" is answered on "$iothub/methods/res/200/?$rid=3". This
  // runs on the loop thread, so it must not wait for the acknowledgement, which the same thread
  // has to read.
  if (status >= 0 && r.topic.starts_with("$iothub/methods/POST/") && rid != std::string::npos) {
    const std::string topic = "$iothub/methods/res/" + std::to_string(status) + "/" + r.topic.substr(rid);
    mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(answer.size()), answer.data(), 1, false);
  }
}

}  // namespace hubtest

// A device of the hub tests' own, written from the hub's documented protocol (hubsim/README.md) on
// plain libmosquitto: it logs in to a LocalHub with a password signed here, subscribes, publishes,
// makes twin requests, answers direct method calls and keeps everything it receives. Its network
// loop runs on a thread of its own that the test can hold: a device that stops reading stops
// calling the loop altogether, so that what the broker writes to it backs up as it would behind a
// slow or stuck device.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "local_hub.h"

struct mosquitto;
struct mosquitto_message;

namespace hubtest {

// The key of a device of this hub, registered (add-device.sh) on first use. The keys of the
// devices registered so far are kept per hub (by its state folder), so that a device connects
// many times for the cost of one script.
std::string key_of_device(const LocalHub& hub, const std::string& id);

// A device's password for this hub: a shared access signature for localhost/devices/ID, valid for
// ten minutes, made by the codec the client and the hub share. (hubsim_test checks sas-token.sh's,
// made independently, against the plugin; here many devices log in, and the script would cost most
// of the time.)
std::string password_of(const LocalHub& hub, const std::string& id, const std::string& host = "localhost");

struct Received {
  std::string topic;
  std::string payload;
};

struct DeviceOptions {
  std::string api_version = "2021-04-12";
  // Off: the broker keeps the device's subscriptions and unacknowledged messages while it is away.
  bool clean_session = true;
  int keepalive_s = 60;
  // The hub's name the device gives (its user name and token) and connects to; the hub's
  // certificate must carry it.
  std::string host = "localhost";
};

class Device {
 public:
  // Connects and waits for the hub's CONNACK (or the connection's end).
  Device(const LocalHub& hub, const std::string& id, DeviceOptions options = {});
  // Disconnects cleanly unless the connection was dropped.
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& id() const { return id_; }
  // The CONNACK code; -1 when none came.
  int connack() const;
  bool disconnected();

  // Subscribes and gives the granted QoS of each filter (128: refused), in order.
  std::vector<int> subscribe(const std::vector<std::string>& filters);
  // The four subscriptions a device SDK makes for twins, methods and cloud-to-device messages.
  void subscribe_all();

  // Publishes with QoS 1 and waits for the hub's acknowledgement (false: none came, or the
  // connection ended).
  bool publish(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Publishes with QoS 0: handed to the network loop, nothing waited for.
  bool publish_at_most_once(const std::string& topic, const std::string& payload);

  // The first message received (since the start) on a topic starting with this prefix; waits for it.
  std::optional<Received> message_on(const std::string& prefix,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The messages received on topics starting with this prefix, in order, once there are at least
  // `count` of them or the limit has passed.
  std::vector<Received> messages_on(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit);
  std::vector<Received> received();

  // A twin request and its answer (matched by its request id): the answer's topic and payload;
  // none when none came within the limit or the connection ended.
  std::optional<Received> twin_request(const std::string& request, const std::string& payload,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

  // From now on every method call is answered with this status and payload.
  void answer_methods(int status, const std::string& payload);

  bool wait_until_disconnected(std::chrono::milliseconds limit);

  // Stops calling the network loop (returns once the loop thread is held): nothing more is read
  // from the connection, nothing acknowledged, no keep-alive sent; the connection stays open.
  void pause_reading();
  // Calls the network loop again: what waited in the connection is read and acknowledged.
  void resume_reading();
  // Ends the connection at once, as a device losing its network does: no DISCONNECT, nothing more
  // read or acknowledged. The device is of no further use.
  void drop_connection();

 private:
  template <typename Change>
  void update(Change change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    changed_.notify_all();
  }
  bool wait(const std::function<bool(const Device&)>& done, std::chrono::milliseconds limit);
  void run_loop();
  void stop_loop();
  void on_message(mosquitto* client, const mosquitto_message* message);

  std::string id_;
  mosquitto* client_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int connack_ = -1;
  bool disconnected_ = false;
  std::set<int> acked_;  // message ids the client has finished sending (QoS 1: acknowledged)
  int rid_ = 0;
  std::vector<int> granted_;
  std::vector<Received> received_;
  int method_status_ = -1;
  std::string method_payload_;
  // The loop thread's state, under mutex_.
  bool paused_ = false;
  bool held_ = false;  // the loop thread has seen paused_ and calls the loop no more
  bool stopping_ = false;
  bool dropped_ = false;
  std::thread loop_;
};

}  // namespace hubtest

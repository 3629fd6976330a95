// The view's two connections to the hub, as the scripts make them: the owner (requests on
// "$hubsim/request", replies on "$hubsim/reply", matched by their requestId) and the monitor (every
// device's telemetry). Each runs on a thread of its own and, when the connection is lost or
// refused, tries again every second with the passwords read anew (each hub start makes new ones).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

struct mosquitto;
struct mosquitto_message;

namespace hubsim::view {

struct LinkSettings {
  std::string state;          // the hub's state folder: ca.crt and the password file
  std::string user;           // hubsim-owner or hubsim-monitor
  std::string password_file;  // in the state folder
  std::string client_id;
  int port = 8883;
  std::vector<std::string> subscriptions;
  // Whether to look first that something accepts connections on the port (a plain TCP connection,
  // which the broker logs as a failed TLS handshake), for a quick reason when nothing does.
  bool knock_first = true;
};

// One MQTT connection to the hub on localhost, kept up until stop().
class HubLink {
 public:
  using OnMessage = std::function<void(const std::string& topic, const std::string& payload)>;
  // Connected (subscribed to everything) or not, and why not.
  using OnState = std::function<void(bool connected, const std::string& reason)>;

  HubLink(LinkSettings settings, OnMessage on_message, OnState on_state);
  ~HubLink();
  HubLink(const HubLink&) = delete;
  HubLink& operator=(const HubLink&) = delete;

  void start();
  void stop();
  // QoS 1; false when not connected.
  bool publish(const std::string& topic, const std::string& payload);
  bool connected() const { return connected_; }
  // Waits at most `limit` for the link to be connected; whether it is.
  bool wait_connected(std::chrono::milliseconds limit);
  std::string reason() const;

 private:
  void run();
  void set_state(bool connected, const std::string& reason);
  bool wait_stop(std::chrono::milliseconds limit);

  static void on_connect(mosquitto* client, void* self, int code);
  static void on_subscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
  static void on_disconnect(mosquitto* client, void* self, int code);
  static void on_message(mosquitto* client, void* self, const mosquitto_message* message);

  LinkSettings settings_;
  OnMessage on_message_;
  OnState on_state_;
  mosquitto* client_ = nullptr;
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> session_over_{false};  // this connection has ended or was refused
  int subscriptions_pending_ = 0;           // on the link's thread only
  mutable std::mutex mutex_;
  std::condition_variable stopping_changed_;  // and the state's changes
  bool stopping_ = false;
  std::string reason_ = "connecting";
};

// What the hub answered a request, as the view's HTTP answer gives it: the HTTP status (the hub's
// status; 504 when it did not answer in time, 503 when the view is not connected to it) and the
// answer JSON (with "message" for an error of the view's own).
struct Reply {
  int status = 0;
  nlohmann::ordered_json body;
};

// The owner's requests, several outstanding at once.
class OwnerRequests {
 public:
  explicit OwnerRequests(HubLink& link) : link_(link) {}

  // Sends the request (a "requestId" of its own added) and waits for its reply, at most `wait`.
  Reply request(nlohmann::ordered_json request, std::chrono::milliseconds wait);
  // A message on "$hubsim/reply" (the owner link's thread).
  void reply(const std::string& payload);
  // The connection is gone: the requests waiting get no reply on it.
  void connection_lost();
  // Every waiting request ends (the view stops).
  void stop();
  // Every request waiting now ends at once with 401 (the token it came with was replaced); later
  // requests wait as before.
  void end_waiting();

 private:
  struct Waiting {
    bool done = false;
    bool lost = false;
    bool ended = false;  // by end_waiting
    std::string reply;
  };
  HubLink& link_;
  std::mutex mutex_;
  std::condition_variable replied_;
  std::map<std::string, Waiting*> waiting_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace hubsim::view

// Cloud-to-device messages: what each device has outstanding. The broker's plugin interface tells
// nothing of a device's acknowledgement, so a message handed to a device's session counts as
// outstanding for its whole hour of life, as one that waits for the device does; a device has at
// most `limit` of them, and the broker is told to hold more than that for each client, so that it
// never drops one. Messages that wait are kept in the state folder until they are sent or expire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "outgoing.h"

namespace hubsim {

constexpr std::size_t max_c2d_size = 64 * 1024;  // body and application properties
constexpr std::size_t default_c2d_limit = 50;    // messages sent or waiting per device
constexpr std::int64_t c2d_lifetime_s = 3600;    // a message's time to live

struct C2dMessage {
  std::string message_id;
  std::string topic;  // devices/{id}/messages/devicebound/{properties}
  std::string body;
  std::int64_t expiry = 0;  // seconds since 1970
};

// The text of a device's file of waiting messages, and the messages read back from it.
std::string waiting_file_text(const std::string& device_id, const std::vector<C2dMessage>& waiting);
bool parse_waiting_file(const std::string& device_id, const std::string& text, std::vector<C2dMessage>& waiting,
                        std::string& problem);

class CloudToDevice {
 public:
  // `folder` (made when missing) keeps the waiting messages; "" keeps them in memory only.
  void open(const std::string& folder, std::size_t limit);
  std::size_t limit() const { return limit_; }

  // The owner's message for a device (`connected`: it has a connection; `subscribed`: that
  // connection has subscribed to its messages): sent at once, kept until the device subscribes, or
  // refused. `now`: seconds since 1970.
  OwnerAnswer send(const std::string& device_id, const nlohmann::ordered_json& request, bool connected,
                   bool subscribed, std::int64_t now);
  // The device has subscribed to its messages: those waiting go now.
  Outbox subscribed(const std::string& device_id, std::int64_t now);

  // Messages sent or waiting within their life (0 when they cannot be read: see problem()).
  std::size_t outstanding(const std::string& device_id, std::int64_t now);

  // A message handed to the device's session now.
  void sent(const std::string& device_id, std::int64_t expiry);
  // Keeps a message until the device can take it; false (with why) when it could not be kept.
  bool keep(const std::string& device_id, const C2dMessage& message, std::int64_t now, std::string& problem);
  // The messages still alive, now to be sent (they count as sent from here on), and how many had
  // expired. Their file is removed; false (with why) when it could not be.
  bool take_waiting(const std::string& device_id, std::int64_t now, std::vector<C2dMessage>& alive,
                    std::size_t& expired, std::string& problem);
  // A device removed from the registry: everything kept of it goes, its waiting messages' file
  // durably (`waiting`: how many were kept; a file that cannot be read counts none). False, with
  // why, when the file stays.
  bool remove(const std::string& device_id, std::size_t& waiting, std::string& problem);

 private:
  struct Device {
    bool loaded = false;
    std::vector<C2dMessage> waiting;
    std::deque<std::int64_t> sent;  // expiries, in the order sent
  };
  Device* device(const std::string& device_id, std::string& problem);
  void forget_expired(Device& device, std::int64_t now) const;
  std::string file_of(const std::string& device_id) const;

  std::string folder_;
  std::size_t limit_ = 50;
  std::map<std::string, Device> devices_;
};

}  // namespace hubsim

// Direct methods: the owner's call goes to the device on "$iothub/methods/POST/{method}/?$rid=R",
// and the device's answer on "$iothub/methods/res/{status}/?$rid=R" goes back to the caller, or 504
// when none came in time. The part keeps the calls waiting for an answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "json_input.h"
#include "outgoing.h"

namespace hubsim {

constexpr std::size_t max_method_payload = 128 * 1024;  // a call's payload and its answer
constexpr int min_method_timeout_s = 1, max_method_timeout_s = 300, default_method_timeout_s = 30;
// The cloud hub documents no nesting limit of method payloads; this one keeps the hub's stack safe.
constexpr JsonRules method_payload_rules{max_method_payload, 32, false};

class Methods {
 public:
  using Clock = std::chrono::steady_clock;

  // The owner's call of a method of a device (`calls_subscribed`: the device is connected and has
  // subscribed to its calls; `connected`: it is connected at all). Answered at once when it is
  // refused; otherwise it is sent to the device and answered when the device answers, or at its
  // time-out.
  // The later answer carries the owner's `request_id` (none when empty).
  OwnerAnswer call(const std::string& owner, const std::string& request_id, const std::string& device_id,
                   const nlohmann::ordered_json& request, bool connected, bool calls_subscribed, Clock::time_point now);
  // A device's answer: to its caller, when its call is waiting.
  Outbox answer(const std::string& device_id, const std::string& topic, const std::string& body);
  // The calls whose time is up are answered 504.
  Outbox expire(Clock::time_point now);

  std::size_t waiting() const { return calls_.size(); }

 private:
  struct Waiting {
    std::string device_id;
    std::string caller;  // the owner's client id
    std::string caller_request_id;
    std::string method;
    Clock::time_point deadline;
  };
  std::map<std::string, Waiting> calls_;  // by request id
  std::uint64_t counter_ = 0;
};

}  // namespace hubsim

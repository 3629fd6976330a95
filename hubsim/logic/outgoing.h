// What the hub's parts hand back for the broker to send: each message to one client alone, or
// routed to its subscribers like any other.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "topics.h"

namespace hubsim {

struct Outgoing {
  std::string client_id;  // empty: routed to every subscriber of the topic
  std::string topic;
  std::string payload;
  int qos = 0;
};
using Outbox = std::vector<Outgoing>;

// An answer of the owner's requests that refuses: the cloud hub's status and why.
inline nlohmann::ordered_json failure(int status, const std::string& message) {
  return {{"status", status}, {"message", message}};
}

// JSON as the hub sends it: one line, bytes that are not UTF-8 replaced.
inline std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An answer to the owner, on its reply topic, to its client alone; with the request's id when it
// gave one.
inline Outgoing owner_reply(const std::string& owner, nlohmann::ordered_json answer,
                            const std::string& request_id = "") {
  if (!request_id.empty()) answer["requestId"] = request_id;
  return Outgoing{owner, owner_reply_topic, json_text(answer), 1};
}

// What one of the owner's requests gets: its answer (none yet when the device answers it later),
// and the messages it sends to the device.
struct OwnerAnswer {
  OwnerAnswer() = default;
  // An answer now, with nothing sent.
  OwnerAnswer(nlohmann::ordered_json now) : answer(std::move(now)) {}  // NOLINT(google-explicit-constructor)

  nlohmann::ordered_json answer;
  bool answered_later = false;
  Outbox to_device;
};

}  // namespace hubsim

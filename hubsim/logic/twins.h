// The twins' side of the hub: a device's GET and reported patches on "$iothub/twin/...", and the
// owner's reading and patching of the desired properties. Given a request and the twins, the
// handlers give the answer and what to send; the twins themselves are kept by TwinStore (twin.h).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "outgoing.h"
#include "twin.h"

namespace hubsim {

// The answer of a twin request on "$iothub/twin/res/{status}/?$rid=R{extra}"; dropped (and
// logged) when the device has not subscribed to its answers.
Outbox twin_answer(const std::string& device_id, bool answers_subscribed, const std::string& status,
                   const std::string& rid, const std::string& payload, const std::string& extra = "");

class Twins {
 public:
  void open(const std::string& folder) { store_.open(folder); }

  // A device's request on "$iothub/twin/...", of at most the size of a device's message.
  Outbox device_request(const std::string& device_id, const std::string& topic, const std::string& body,
                        bool answers_subscribed);
  // The owner's patch of the desired properties, sent on to the device when it has subscribed.
  OwnerAnswer update_desired(const std::string& device_id, const nlohmann::ordered_json& request,
                             bool patches_subscribed);
  // The owner's reading of a twin.
  nlohmann::ordered_json twin_of(const std::string& device_id);
  // A device removed from the registry: its twin goes, from memory and disk (see TwinStore).
  bool remove(const std::string& device_id, bool& had_one, std::string& problem) {
    return store_.remove(device_id, had_one, problem);
  }

 private:
  // The device's twin; null (answered 500, logged) when its file is there but cannot be read.
  const Twin* readable(const std::string& device_id, const std::string& rid, bool answers_subscribed, Outbox& out);
  Outbox reported_patch(const std::string& device_id, const std::string& rid, const std::string& body,
                        bool answers_subscribed);

  TwinStore store_;
};

}  // namespace hubsim

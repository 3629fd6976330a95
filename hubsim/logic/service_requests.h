// The service side's requests to the hub (the owner's, owner.h), as its scripts and the view make
// them: each checked here as the cloud hub's service API checks it before anything is sent, so
// that both refuse the same things with the same words.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace hubsim {

struct ServiceRequest {
  nlohmann::ordered_json request;  // what to publish on the owner's request topic
  int wait_s = 10;                 // how long to wait for its answer
  std::string error;               // not empty: refused before it is sent, with this message
};

// A cloud-to-device message with its application properties, in their order.
ServiceRequest c2d_request(const std::string& id, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& properties);
// A direct method call; the payload as JSON text, the time-out as the decimal text of 1 to 300
// seconds, as typed.
ServiceRequest method_request(const std::string& id, const std::string& method, const std::string& payload_json,
                              const std::string& timeout_s);
// A patch of the desired properties, as JSON text.
ServiceRequest desired_request(const std::string& id, const std::string& patch_json);
ServiceRequest twin_request(const std::string& id);
ServiceRequest enabled_request(const std::string& id, bool enabled);
// Takes a device out of the hub: its registry entry, its connection, its twin, its waiting messages.
ServiceRequest remove_request(const std::string& id);
ServiceRequest status_request();

// A property given as "NAME=VALUE" (the value may hold '=' too); an error message when the text
// is not of that form, else empty.
std::string read_property(const std::string& text, std::pair<std::string, std::string>& property);

}  // namespace hubsim

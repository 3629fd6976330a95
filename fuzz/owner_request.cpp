// The owner's request to the hub ("$hubsim/request", as hubsim-service sends it): the input is its
// JSON text. The owner gets exactly one answer, at once or, for a method call that went out to
// dev1, once dev1 answers. What a request did can be seen from outside the way it says: a message
// sent reaches dev1 with its body, a message kept for dev2 is in its file and reaches dev2 when it
// subscribes, a desired patch is saved (and sent to dev1) under the version answered, the status
// shows both devices as they are, a device enabled or disabled is so in the registry file (and a
// disabled dev1 is cut off at the next tick). Every answer to a request with a well-formed
// "requestId" carries it, and no other answer has one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "c2d.h"
#include "hub_fixture.h"
#include "owner.h"

namespace {

using fuzz::ordered_json;

std::vector<hubsim::Outgoing> to_device(const std::vector<hubsim::Outgoing>& out) {
  std::vector<hubsim::Outgoing> messages;
  for (const hubsim::Outgoing& message : out) {
    if (message.client_id != fuzz::owner_client) messages.push_back(message);
  }
  return messages;
}

// The request's id, when it is a JSON object with a well-formed one (its answers must echo it).
std::string request_id_of(const std::string& text) {
  const ordered_json request = ordered_json::parse(text, nullptr, false);
  if (!request.is_object() || !request.contains("requestId") || !request["requestId"].is_string()) return "";
  const std::string id = request["requestId"];
  return hubsim::is_good_owner_request_id(id) ? id : "";
}

void check_request_id(const ordered_json& reply, const std::string& request_id) {
  if (request_id.empty()) {
    FUZZ_CHECK(!reply.contains("requestId"), reply.dump());
  } else {
    FUZZ_CHECK(reply.contains("requestId") && reply["requestId"] == request_id, reply.dump());
  }
}

// A method call went out instead of an answer: dev1's answer is passed on to the owner.
void answer_call(fuzz::HubState& hub, hubsim::Hub& served, const hubsim::Outgoing& call,
                 const std::string& request_id) {
  FUZZ_CHECK(call.client_id == "dev1" && call.topic.starts_with("$iothub/methods/POST/"), call.topic);
  FUZZ_CHECK(ordered_json::accept(call.payload), call.payload);
  const std::string answer_topic = "$iothub/methods/res/201/?$rid=" + hubsim::query_value(call.topic, "$rid");
  const std::string body = R"({"done":true})";
  const hubsim::Outbox out = hub.device_sends(served, 1, "dev1", answer_topic, body);
  FUZZ_CHECK(out.size() == 1 && out[0].client_id == fuzz::owner_client, call.topic);
  const ordered_json reply = fuzz::parsed_object(out[0].payload);
  FUZZ_CHECK(fuzz::status_of(reply) == 201 && reply["payload"] == ordered_json::parse(body), out[0].payload);
  check_request_id(reply, request_id);
}

// A message kept for dev2 is in its file as sent, and is sent when dev2 subscribes.
void check_kept(fuzz::HubState& hub, const std::string& message_id, const std::string& body) {
  std::vector<hubsim::C2dMessage> waiting;
  std::string problem;
  const std::string text = fuzz::read_whole(hub.waiting_file("dev2"));
  FUZZ_CHECK(hubsim::parse_waiting_file("dev2", text, waiting, problem), problem + ": " + text);
  FUZZ_CHECK(waiting.size() == 1 && waiting[0].message_id == message_id && waiting[0].body == body, text);
  FUZZ_CHECK(hubsim::waiting_file_text("dev2", waiting) == text, text);
  const std::unique_ptr<hubsim::Hub> later = hub.open();
  const hubsim::Outbox out = fuzz::connect_with_all_inboxes(*later, 2, "dev2");
  fuzz::check_outbox(out);
  FUZZ_CHECK(
      out.size() == 1 && out[0].client_id == "dev2" && out[0].topic == waiting[0].topic && out[0].payload == body,
      text);
  FUZZ_CHECK(!fuzz::file_exists(hub.waiting_file("dev2")), text);
}

// The status names every registered device once, in the order of their ids, as it is: dev1
// connected since it logged in, dev2 away, neither with a message or a refusal; nothing is sent.
void check_status(const ordered_json& reply, const std::vector<hubsim::Outgoing>& sent) {
  const std::string text = reply.dump();
  FUZZ_CHECK(sent.empty() && reply["hubStarted"].is_string() && reply["devices"].is_array(), text);
  const ordered_json& devices = reply["devices"];
  FUZZ_CHECK(devices.size() == 2 && devices[0]["deviceId"] == "dev1" && devices[1]["deviceId"] == "dev2", text);
  for (const ordered_json& device : devices) {
    const bool dev1 = device["deviceId"] == "dev1";
    FUZZ_CHECK(device["enabled"] == true && device["connected"] == dev1, text);
    FUZZ_CHECK(device["connectedSince"] == (dev1 ? ordered_json(hubsim::utc_text(fuzz::wall_now)) : ordered_json()),
               text);
    FUZZ_CHECK(device["messagesLastMinute"] == 0 && device["messagesTotal"] == 0, text);
    FUZZ_CHECK(device["lastMessageTime"].is_null() && device["lastRefusal"].is_null(), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HubState& hub = fuzz::hub_state();
  const std::string text = fuzz::text_of(data, size);
  hub.reset();
  const std::unique_ptr<hubsim::Hub> served = hub.open();
  fuzz::connect_with_all_inboxes(*served, 1, "dev1");

  const hubsim::Outbox out = hub.owner(*served, text);
  const std::vector<hubsim::Outgoing> sent = to_device(out);
  const std::size_t replies = out.size() - sent.size();
  if (replies == 0) {
    FUZZ_CHECK(sent.size() == 1, text);
    answer_call(hub, *served, sent[0], request_id_of(text));
  } else {
    FUZZ_CHECK(replies == 1 && out.back().client_id == fuzz::owner_client, text);
    ordered_json reply = fuzz::parsed_object(out.back().payload);
    // (A malformed id is refused before the request is read further, so it is never echoed.)
    check_request_id(reply, request_id_of(text));
    if (fuzz::status_of(reply) != 200) {
      FUZZ_CHECK(sent.empty() && reply["message"].is_string(), out.back().payload);
    } else {
      // Accepted, so within the request's limits: its fields tell what must have happened.
      ordered_json request = ordered_json::parse(text);
      const std::string op = request["op"];
      if (op == "status") {
        check_status(reply, sent);
        return 0;
      }
      const std::string id = request["deviceId"];
      if (op == "c2d") {
        const std::string body = request["body"];
        const std::string message_id = reply["messageId"];
        if (id == "dev1") {
          FUZZ_CHECK(reply["result"] == "sent" && sent.size() == 1, out.back().payload);
          FUZZ_CHECK(sent[0].topic.starts_with("devices/dev1/messages/devicebound/") && sent[0].payload == body,
                     sent[0].topic);
          FUZZ_CHECK(sent[0].topic.find("%24.mid=" + message_id) != std::string::npos, sent[0].topic);
        } else {
          FUZZ_CHECK(reply["result"] == "queued" && sent.empty(), out.back().payload);
          check_kept(hub, message_id, body);
        }
      } else if (op == "desired") {
        const std::int64_t version = reply["version"];
        hubsim::Twin twin;
        std::string problem;
        const std::string file = fuzz::read_whole(hub.twin_file(id));
        FUZZ_CHECK(hubsim::parse_twin_file(id, file, twin, problem) && twin.desired_version == version, file);
        FUZZ_CHECK(reply["delivered"] == (id == "dev1") && sent.size() == (id == "dev1" ? 1u : 0u), out.back().payload);
        if (!sent.empty()) {
          FUZZ_CHECK(sent[0].topic == "$iothub/twin/PATCH/properties/desired/?$version=" + std::to_string(version),
                     sent[0].topic);
          FUZZ_CHECK(fuzz::parsed_object(sent[0].payload)["$version"] == version, sent[0].payload);
        }
        hub.check_twin(*served, id);
      } else if (op == "enabled") {
        const bool enabled = request["enabled"];
        FUZZ_CHECK(sent.empty() && reply["enabled"] == enabled, out.back().payload);
        const ordered_json registry = fuzz::parsed_object(fuzz::read_whole(hub.registry_file()));
        FUZZ_CHECK(registry["devices"][id]["enabled"] == enabled && registry["devices"].size() == 2, registry.dump());
        const hubsim::Effects later = served->tick(fuzz::wall_now, hub.steady_start + std::chrono::milliseconds(1));
        const bool cut = later.cuts.size() == 1 && later.cuts[0].device_id == "dev1";
        FUZZ_CHECK(cut == (id == "dev1" && !enabled) && later.cuts.size() <= 1, out.back().payload);
      } else {
        FUZZ_CHECK(op == "twin" && sent.empty() && reply["twin"]["deviceId"] == id, out.back().payload);
        hub.check_twin(*served, id);
      }
    }
  }
  return 0;
}

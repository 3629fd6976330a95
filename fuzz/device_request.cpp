// A device's PUBLISH to the hub's "$iothub/..." topics, as dev1 sends it: the input is the topic,
// a NUL byte and the payload (none without the NUL). Before an answer to a method call
// ("$iothub/methods/res/..."), a call of the owner waits for it as $rid=1, so that answers reach
// one. Every answer goes to dev1 on one of its inboxes (a twin answer with the request's $rid) or
// to the owner, and the hub never fails; what dev1 reports is saved so that a restarted hub reads
// the same twin back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hub_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HubState& hub = fuzz::hub_state();
  const auto [topic, body] = fuzz::split_once(fuzz::text_of(data, size), '\0');
  hub.reset();
  const std::unique_ptr<hubsim::Hub> served = hub.open();
  fuzz::connect_with_all_inboxes(*served, 1, "dev1");
  const bool method_answer = topic.starts_with("$iothub/methods/res/");
  if (method_answer) {
    const std::vector<hubsim::Outgoing> call =
        hub.owner(*served, R"({"op":"method","deviceId":"dev1","method":"m","payload":{"n":1},"timeout":300})");
    FUZZ_CHECK(call.size() == 1 && call[0].topic == "$iothub/methods/POST/m/?$rid=1",
               call.empty() ? "" : call[0].topic);
  }

  const hubsim::Outbox out = hub.device_sends(*served, 1, "dev1", topic, body);
  FUZZ_CHECK(out.size() <= 1, topic);
  if (out.empty()) return 0;
  const hubsim::Outgoing& answer = out[0];
  if (answer.client_id == fuzz::owner_client) {
    // Only an answer to the waiting call reaches the owner.
    FUZZ_CHECK(method_answer, topic);
    return 0;
  }
  FUZZ_CHECK(answer.client_id == "dev1" && answer.topic.starts_with("$iothub/twin/res/"), answer.topic);
  FUZZ_CHECK(hubsim::query_value(answer.topic, "$rid") == hubsim::query_value(topic, "$rid"), answer.topic);
  // The state folder is sound, so the hub never fails (500 is its answer to an exception, too).
  FUZZ_CHECK(!answer.topic.starts_with("$iothub/twin/res/500/"), answer.topic);
  if (answer.topic.starts_with("$iothub/twin/res/204/")) {
    FUZZ_CHECK(hubsim::query_value(answer.topic, "$version") != "", answer.topic);
    hub.check_twin(*served, "dev1");
  }
  return 0;
}

// A twin answer or desired patch as the device client reads it: the input is the topic, a NUL
// byte and the document. Two requests wait (a whole twin with request id 1, a reported state with
// id 2); an answer settles at most the one its request id names, exactly once, and a twin callback
// gets a document only within its limits and as it came.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client_fixture.h"
#include "device_topics.h"
#include "fuzz_support.h"

namespace {

struct TwinSeen {
  int whole = 0, patches = 0, asked = 0, reported = 0;
  int reported_status = 0;
  std::string document;
};
TwinSeen twin_seen;

void twin_callback(DEVICE_TWIN_UPDATE_STATE state, const unsigned char* payload, std::size_t size, void*) {
  FUZZ_CHECK(payload != nullptr, "a twin callback without a document");
  (state == DEVICE_TWIN_UPDATE_COMPLETE ? twin_seen.whole : twin_seen.patches) += 1;
  twin_seen.document.assign(reinterpret_cast<const char*>(payload), size);
}

void asked_callback(DEVICE_TWIN_UPDATE_STATE state, const unsigned char* payload, std::size_t size, void*) {
  FUZZ_CHECK(state == DEVICE_TWIN_UPDATE_COMPLETE, "a requested twin that is not whole");
  FUZZ_CHECK(payload != nullptr || size == 0, "a null twin with a size");
  ++twin_seen.asked;
  if (payload != nullptr) twin_seen.document.assign(reinterpret_cast<const char*>(payload), size);
}

void reported_callback(int status, void*) {
  ++twin_seen.reported;
  twin_seen.reported_status = status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [topic, document] = fuzz::split_once(fuzz::text_of(data, size), '\0');
  std::optional<hubclient::TwinAnswer> answer = hubclient::parse_twin_answer(topic);
  if (answer) {
    FUZZ_CHECK(answer->status >= 100 && answer->status <= 999, topic);
    FUZZ_CHECK(hubclient::is_request_id(answer->rid), topic);
    FUZZ_CHECK(!answer->version || *answer->version >= 0, topic);
  }
  if (std::optional<std::int64_t> version = hubclient::desired_patch_version(topic)) {
    FUZZ_CHECK(*version >= 0 && hubclient::is_desired_patch_topic(topic), topic);
  }

  hubclient::Client* client = fuzz::device_client();
  FUZZ_CHECK(client != nullptr, "no client");
  IoTHubDeviceClient_LL_SetDeviceTwinCallback(client, twin_callback, nullptr);
  IoTHubDeviceClient_LL_GetTwinAsync(client, asked_callback, nullptr);
  const unsigned char patch[] = "{\"a\":1}";
  IoTHubDeviceClient_LL_SendReportedState(client, patch, 7, reported_callback, nullptr);
  // As if both had been sent on this connection (the client has no hub here to send them to).
  hubclient::DeviceSide& device = client->device;
  device.twin_requests.back().rid = "1";
  device.reported.back().rid = "2";

  twin_seen = TwinSeen{};
  hubclient::device_received(client, topic, document);
  const bool for_request = answer && answer->rid == "1";
  const bool for_report = answer && answer->rid == "2";
  FUZZ_CHECK(twin_seen.asked == (for_request ? 1 : 0), topic);
  FUZZ_CHECK(twin_seen.reported == (for_report ? 1 : 0), topic);
  if (for_report) FUZZ_CHECK(twin_seen.reported_status == answer->status, topic);
  FUZZ_CHECK(twin_seen.whole == 0, topic);  // the twin callback's own request was never sent
  FUZZ_CHECK(twin_seen.patches <= 1, topic);
  if (twin_seen.patches == 1) {
    FUZZ_CHECK(hubclient::desired_patch_version(topic).has_value(), topic);
    FUZZ_CHECK(twin_seen.document == document, topic);
  }
  if (twin_seen.asked == 1 && !twin_seen.document.empty()) {
    FUZZ_CHECK(answer->status == 200 && twin_seen.document == document, topic);
    FUZZ_CHECK(document.size() <= hubclient::max_twin_document_bytes, topic);
  }

  // What is still waiting is failed through its callback, once, and the client is as before.
  twin_seen = TwinSeen{};
  hubclient::device_fail_all(client);
  FUZZ_CHECK(twin_seen.asked == (for_request ? 0 : 1), topic);
  FUZZ_CHECK(twin_seen.reported == (for_report ? 0 : 1), topic);
  FUZZ_CHECK(device.twin_requests.size() <= 1 && device.reported.empty(), topic);
  device.twin_requests.clear();  // the twin callback's own request for the whole twin
  return 0;
}

// A cloud-to-device message as the device client reads it: the input is the topic, a NUL byte and
// the body. Its property list is taken only when every part is well formed, with no more than the
// client's limit of application properties, none named empty or "$."; what the client itself would
// send of them reads back the same; the message callback sees the body and every property as
// parsed, through the SDK's calls.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client_fixture.h"
#include "device_topics.h"
#include "fuzz_support.h"
#include "message.h"

namespace {

struct MessageSeen {
  int calls = 0;
  std::string body;
  hubcodec::PropertyList properties;
  std::string message_id;
};
MessageSeen message_seen;

IOTHUBMESSAGE_DISPOSITION_RESULT message_callback(IOTHUB_MESSAGE_HANDLE message, void*) {
  ++message_seen.calls;
  const unsigned char* body = nullptr;
  std::size_t size = 0;
  FUZZ_CHECK(IoTHubMessage_GetByteArray(message, &body, &size) == IOTHUB_MESSAGE_OK, "no byte array");
  message_seen.body.assign(reinterpret_cast<const char*>(body), size);
  const char* const* keys = nullptr;
  const char* const* values = nullptr;
  std::size_t count = 0;
  FUZZ_CHECK(Map_GetInternals(IoTHubMessage_Properties(message), &keys, &values, &count) == MAP_OK, "no map");
  for (std::size_t i = 0; i < count; ++i) {
    message_seen.properties.emplace_back(keys[i], values[i]);
    FUZZ_CHECK(IoTHubMessage_GetProperty(message, keys[i]) != nullptr, keys[i]);
  }
  const char* id = IoTHubMessage_GetMessageId(message);
  message_seen.message_id = id == nullptr ? "" : id;
  return IOTHUBMESSAGE_ACCEPTED;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [topic, body] = fuzz::split_once(fuzz::text_of(data, size), '\0');
  std::optional<hubclient::ReceivedProperties> received = hubclient::parse_c2d_topic(topic, "dev-1");
  if (received) {
    FUZZ_CHECK(received->application.size() <= hubclient::max_c2d_properties, topic);
    for (const auto& [name, value] : received->application) {
      FUZZ_CHECK(!name.empty() && !name.starts_with("$."), topic);
    }
    const std::string again = "devices/dev-1/messages/devicebound/" +
                              hubclient::encode_message_properties(received->application, received->system);
    std::optional<hubclient::ReceivedProperties> back = hubclient::parse_c2d_topic(again, "dev-1");
    FUZZ_CHECK(back.has_value(), again);
    FUZZ_CHECK(back->application == received->application, again);
    FUZZ_CHECK(back->system.message_id == received->system.message_id, again);
    FUZZ_CHECK(back->system.correlation_id == received->system.correlation_id, again);
    FUZZ_CHECK(back->system.content_type == received->system.content_type, again);
    FUZZ_CHECK(back->system.content_encoding == received->system.content_encoding, again);
  }

  hubclient::Client* client = fuzz::device_client();
  FUZZ_CHECK(client != nullptr, "no client");
  IoTHubDeviceClient_LL_SetMessageCallback(client, message_callback, nullptr);
  message_seen = MessageSeen{};
  hubclient::device_received(client, topic, body);
  FUZZ_CHECK(message_seen.calls <= 1, topic);
  if (message_seen.calls == 1) {
    FUZZ_CHECK(received.has_value(), topic);
    FUZZ_CHECK(message_seen.body == body, topic);
    FUZZ_CHECK(message_seen.properties == received->application, topic);
    FUZZ_CHECK(message_seen.message_id == received->system.message_id, topic);
  } else if (received && topic.size() + body.size() <= hubclient::max_c2d_bytes + 512) {
    FUZZ_CHECK(false, "a well-formed message within the limit was dropped: " + topic);
  }
  return 0;
}

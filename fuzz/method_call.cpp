// A direct method call as the device client reads it: the input is the topic, a NUL byte and the
// payload. A call is taken only with a name (one topic level) and a request id of the hub's rule,
// which its answer's topic carries back unchanged; the method callback sees exactly that name and
// the payload as it came, and runs only for a payload within the hub's 128 KB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_fixture.h"
#include "device_topics.h"
#include "fuzz_support.h"

namespace {

struct MethodSeen {
  int calls = 0;
  std::string name, payload;
};
MethodSeen method_seen;

int method_callback(const char* name, const unsigned char* payload, std::size_t size, unsigned char** response,
                    std::size_t* response_size, void*) {
  ++method_seen.calls;
  method_seen.name = name;
  method_seen.payload.assign(reinterpret_cast<const char*>(payload), size);
  // An answer as an application makes it, which the client must free.
  *response = static_cast<unsigned char*>(std::malloc(2));
  std::memcpy(*response, "{}", 2);
  *response_size = 2;
  return 200;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [topic, payload] = fuzz::split_once(fuzz::text_of(data, size), '\0');
  std::optional<hubclient::MethodCall> call = hubclient::parse_method_call(topic);
  if (call) {
    FUZZ_CHECK(!call->name.empty() && call->name.find('/') == std::string::npos, topic);
    FUZZ_CHECK(call->name.size() <= hubclient::max_method_name_bytes, topic);
    FUZZ_CHECK(hubclient::is_request_id(call->rid), topic);
    FUZZ_CHECK(topic.starts_with("$iothub/methods/POST/" + call->name + "/?"), topic);
    const std::string answer = hubclient::method_answer_topic(204, call->rid);
    FUZZ_CHECK(answer == "$iothub/methods/res/204/?$rid=" + call->rid, answer);
  }

  hubclient::Client* client = fuzz::device_client();
  FUZZ_CHECK(client != nullptr, "no client");
  IoTHubDeviceClient_LL_SetDeviceMethodCallback(client, method_callback, nullptr);
  method_seen = MethodSeen{};
  hubclient::device_received(client, topic, payload);
  const bool runs = call && payload.size() <= hubclient::max_method_payload_bytes;
  FUZZ_CHECK(method_seen.calls == (runs ? 1 : 0), topic);
  if (runs) {
    FUZZ_CHECK(method_seen.name == call->name, topic);
    FUZZ_CHECK(method_seen.payload == payload, topic);
  }
  return 0;
}

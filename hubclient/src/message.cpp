/*
 * Builds and changes the message handles that the client reads: a body fixed at creation and a
 * list of properties with unique keys. Memory failures become return values, so no std::bad_alloc
 * crosses the C interface.
 */
#include "message.h"

#include <cstring>
#include <new>

namespace {

// Accepts 0x20 to 0x7E, so a tab or a UTF-8 byte such as 0xC3 is refused. An empty string passes,
// which is why SetProperty tests for an empty key itself.
bool printable_ascii(const char* text) {
  for (; *text != '\0'; ++text) {
    auto c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char* source) {
  if (source == nullptr) return nullptr;
  try {
    return new IOTHUB_MESSAGE_HANDLE_DATA_TAG{source, {}};
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key,
                                                           const char* value) {
  if (msg_handle == nullptr || key == nullptr || value == nullptr || *key == '\0' || !printable_ascii(key) ||
      !printable_ascii(value)) {
    return IOTHUB_MESSAGE_INVALID_ARG;
  }
  try {
    for (auto& property : msg_handle->properties) {
      if (property.first == key) {
        // Setting a key again replaces its value but keeps its place in the order.
        property.second = value;
        return IOTHUB_MESSAGE_OK;
      }
    }
    msg_handle->properties.emplace_back(key, value);
  } catch (const std::bad_alloc&) {
    return IOTHUB_MESSAGE_ERROR;
  }
  return IOTHUB_MESSAGE_OK;
}

extern "C" void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle) { delete iotHubMessageHandle; }

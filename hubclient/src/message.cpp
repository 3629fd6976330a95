#include "message.h"

#include <cstring>
#include <new>

namespace {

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
    return new (std::nothrow) IOTHUB_MESSAGE_HANDLE_DATA_TAG{source, {}};
}

extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key,
                                                           const char* value) {
    if (msg_handle == nullptr || key == nullptr || value == nullptr || *key == '\0' || !printable_ascii(key) ||
        !printable_ascii(value)) {
        return IOTHUB_MESSAGE_INVALID_ARG;
    }
    for (auto& property : msg_handle->properties) {
        if (property.first == key) {
            property.second = value;
            return IOTHUB_MESSAGE_OK;
        }
    }
    msg_handle->properties.emplace_back(key, value);
    return IOTHUB_MESSAGE_OK;
}

extern "C" void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle) {
    delete iotHubMessageHandle;
}

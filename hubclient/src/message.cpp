/*
 * Creates messages, reads and changes them, and serves the property map inside each, behind C
 * functions. Both constructors end in one helper, and the application property setters share one
 * set of rules whether called through the message or through its map. System properties go through
 * a setter and getter pair told which field to use. Failed allocations become null or an error
 * code, so that std::bad_alloc does not cross into C callers. Texts and buffers given out belong
 * to the message and last until it is changed or destroyed.
 */
#include "message.h"

#include <cstring>
#include <new>

namespace {

// Accepts printable ASCII, space (0x20) to tilde (0x7E). Tabs, line ends, DEL and the bytes of
// non-ASCII UTF-8 are refused; an empty text passes, so callers that need content must check for
// it. The pointer must not be null.
bool property_text_ok(const char* text) {
  for (; *text != '\0'; ++text) {
    // Plain char may be signed; the cast makes a byte such as 0xC3 compare as 195 on every
    // platform.
    auto c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Takes the body by value and moves it in, so the one allocation here that can fail is the message
// itself; nothing is left to free when it does.
IOTHUB_MESSAGE_HANDLE make(std::string body, IOTHUBMESSAGE_CONTENT_TYPE kind) {
  try {
    auto* m = new IOTHUB_MESSAGE_HANDLE_DATA_TAG;
    m->body = std::move(body);
    m->kind = kind;
    return m;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The field is a pointer to member, which lets one function serve all the system properties below.
// An empty value passes the checks and is stored, which in effect unsets the property, since
// get_system reports an empty field as null.
IOTHUB_MESSAGE_RESULT set_system(IOTHUB_MESSAGE_HANDLE m, std::string hubclient::SystemProperties::*field,
                                 const char* value) {
  if (m == nullptr || value == nullptr || !property_text_ok(value)) return IOTHUB_MESSAGE_INVALID_ARG;
  try {
    m->system.*field = value;
  } catch (const std::bad_alloc&) {
    return IOTHUB_MESSAGE_ERROR;
  }
  return IOTHUB_MESSAGE_OK;
}

// An empty system property is one not set (an empty value never travels).
const char* get_system(IOTHUB_MESSAGE_HANDLE m, std::string hubclient::SystemProperties::*field) {
  if (m == nullptr || (m->system.*field).empty()) return nullptr;
  return (m->system.*field).c_str();
}

}  // namespace

namespace hubclient {

IOTHUB_MESSAGE_RESULT set_property(MAP_HANDLE_DATA_TAG* map, const char* key, const char* value) {
  // The null tests must come first, as the later ones read through the pointers. An empty key is
  // refused, while an empty value is allowed.
  if (map == nullptr || key == nullptr || value == nullptr || *key == '\0' || !property_text_ok(key) ||
      !property_text_ok(value)) {
    return IOTHUB_MESSAGE_INVALID_ARG;
  }
  try {
    // Keys are compared exactly, case included. A known key keeps its place and gets the new
    // value, so setting a, b, then a again leaves the order a, b.
    for (auto& property : map->pairs) {
      if (property.first == key) {
        property.second = value;
        return IOTHUB_MESSAGE_OK;
      }
    }
    // Growing the list may move its strings, so pointers obtained earlier from the map must not be
    // used after this.
    map->pairs.emplace_back(key, value);
  } catch (const std::bad_alloc&) {
    return IOTHUB_MESSAGE_ERROR;
  }
  return IOTHUB_MESSAGE_OK;
}

}  // namespace hubclient

extern "C" IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char* source) {
  if (source == nullptr) return nullptr;
  try {
    // The std::string argument is built before make is entered, so its allocation failure is
    // caught here and not by make's own handler.
    return make(source, IOTHUBMESSAGE_STRING);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromByteArray(const unsigned char* byteArray, size_t size) {
  // A null pointer with size 0 is accepted and makes an empty body.
  if (byteArray == nullptr && size != 0) return nullptr;
  try {
    // The explicit size keeps zero bytes inside the body, and the empty case avoids building a
    // string from a null pointer.
    return make(size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(byteArray), size),
                IOTHUBMESSAGE_BYTEARRAY);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE m, const unsigned char** buffer,
                                                            size_t* size) {
  if (m == nullptr || buffer == nullptr || size == nullptr) return IOTHUB_MESSAGE_INVALID_ARG;
  // There is no conversion between kinds: a message made from a string is refused here, and
  // IoTHubMessage_GetString gives null for a byte array.
  if (m->kind != IOTHUBMESSAGE_BYTEARRAY) return IOTHUB_MESSAGE_INVALID_TYPE;
  *buffer = reinterpret_cast<const unsigned char*>(m->body.data());
  *size = m->body.size();
  return IOTHUB_MESSAGE_OK;
}

extern "C" const char* IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE m) {
  if (m == nullptr || m->kind != IOTHUBMESSAGE_STRING) return nullptr;
  return m->body.c_str();
}

extern "C" IOTHUBMESSAGE_CONTENT_TYPE IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE m) {
  return m == nullptr ? IOTHUBMESSAGE_UNKNOWN : m->kind;
}

extern "C" MAP_HANDLE IoTHubMessage_Properties(IOTHUB_MESSAGE_HANDLE m) {
  // This is the message's own map, not a copy: changes made through it show in the message, and it
  // dies with the message.
  return m == nullptr ? nullptr : &m->properties;
}

extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key,
                                                           const char* value) {
  if (msg_handle == nullptr) return IOTHUB_MESSAGE_INVALID_ARG;
  return hubclient::set_property(&msg_handle->properties, key, value);
}

extern "C" const char* IoTHubMessage_GetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key) {
  return msg_handle == nullptr ? nullptr : Map_GetValueFromKey(&msg_handle->properties, key);
}

extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetMessageId(IOTHUB_MESSAGE_HANDLE m, const char* value) {
  return set_system(m, &hubclient::SystemProperties::message_id, value);
}
extern "C" const char* IoTHubMessage_GetMessageId(IOTHUB_MESSAGE_HANDLE m) {
  return get_system(m, &hubclient::SystemProperties::message_id);
}
extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetCorrelationId(IOTHUB_MESSAGE_HANDLE m, const char* value) {
  return set_system(m, &hubclient::SystemProperties::correlation_id, value);
}
extern "C" const char* IoTHubMessage_GetCorrelationId(IOTHUB_MESSAGE_HANDLE m) {
  return get_system(m, &hubclient::SystemProperties::correlation_id);
}
extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE m, const char* value) {
  return set_system(m, &hubclient::SystemProperties::content_type, value);
}
extern "C" const char* IoTHubMessage_GetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE m) {
  return get_system(m, &hubclient::SystemProperties::content_type);
}
extern "C" IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE m,
                                                                                const char* value) {
  return set_system(m, &hubclient::SystemProperties::content_encoding, value);
}
extern "C" const char* IoTHubMessage_GetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE m) {
  return get_system(m, &hubclient::SystemProperties::content_encoding);
}

// Deleting null does nothing, so a null handle is harmless.
extern "C" void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle) { delete iotHubMessageHandle; }

extern "C" MAP_RESULT Map_GetInternals(MAP_HANDLE map, const char* const** keys, const char* const** values,
                                       size_t* count) {
  if (map == nullptr || keys == nullptr || values == nullptr || count == nullptr) return MAP_INVALIDARG;
  try {
    // The arrays are rebuilt at each call, so those from an earlier call on the same map are no
    // longer valid.
    map->keys.clear();
    map->values.clear();
    // Binding by reference matters: the pointers must lead to the stored strings, not to copies
    // that end with the loop. keys[i] and values[i] belong together.
    for (const auto& [key, value] : map->pairs) {
      map->keys.push_back(key.c_str());
      map->values.push_back(value.c_str());
    }
  } catch (const std::bad_alloc&) {
    // The caller's outputs are assigned after the loop, so they stay untouched on failure.
    return MAP_ERROR;
  }
  *keys = map->keys.data();
  *values = map->values.data();
  *count = map->pairs.size();
  return MAP_OK;
}

extern "C" MAP_RESULT Map_AddOrUpdate(MAP_HANDLE map, const char* key, const char* value) {
  // An existing key is replaced, so this gives MAP_OK and not MAP_KEYEXISTS.
  switch (hubclient::set_property(map, key, value)) {
    case IOTHUB_MESSAGE_OK: return MAP_OK;
    case IOTHUB_MESSAGE_ERROR: return MAP_ERROR;
    default: return MAP_INVALIDARG;
  }
}

extern "C" const char* Map_GetValueFromKey(MAP_HANDLE map, const char* key) {
  if (map == nullptr || key == nullptr) return nullptr;
  for (const auto& [name, value] : map->pairs) {
    // The pointer leads into the map; a caller that needs the text after a later change must copy
    // it. A property set to an empty value gives "", not null.
    if (name == key) return value.c_str();
  }
  return nullptr;
}

// The texts of MU_ENUM_TO_STRING: each value's own name, "NULL" for one outside its enum.
#include "iothub_client_core_common.h"
#include "iothub_message.h"
#include "azure_c_shared_utility/map.h"

namespace {

// Looks a value up by position, so it suits an enum whose values count up from 0 without gaps,
// with the table in the same order. The array is taken by reference so that its length is deduced:
// the upper bound follows the table when a name is added.
template <typename Enum, std::size_t count>
const char* name_of(Enum value, const char* const (&names)[count]) {
  // A signed type keeps a negative value negative, so the first test catches it before it can
  // index the table.
  auto index = static_cast<long long>(value);
  return index >= 0 && index < static_cast<long long>(count) ? names[index] : "NULL";
}

}  // namespace

// The text returned is a string literal, so it stays valid for the whole run and the caller must
// not free it; the same holds for the functions below.
extern "C" const char* IOTHUB_CLIENT_RESULT_ToString(IOTHUB_CLIENT_RESULT value) {
  // With five names, value 4 gives "IOTHUB_CLIENT_INDEFINITE_TIME" and value 5 gives "NULL".
  static const char* const names[] = {"IOTHUB_CLIENT_OK", "IOTHUB_CLIENT_INVALID_ARG", "IOTHUB_CLIENT_ERROR",
                                      "IOTHUB_CLIENT_INVALID_SIZE", "IOTHUB_CLIENT_INDEFINITE_TIME"};
  return name_of(value, names);
}

extern "C" const char* IOTHUB_CLIENT_CONFIRMATION_RESULT_ToString(IOTHUB_CLIENT_CONFIRMATION_RESULT value) {
  static const char* const names[] = {"IOTHUB_CLIENT_CONFIRMATION_OK", "IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY",
                                      "IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT", "IOTHUB_CLIENT_CONFIRMATION_ERROR"};
  return name_of(value, names);
}

extern "C" const char* IOTHUB_CLIENT_CONNECTION_STATUS_ToString(IOTHUB_CLIENT_CONNECTION_STATUS value) {
  static const char* const names[] = {"IOTHUB_CLIENT_CONNECTION_AUTHENTICATED",
                                      "IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED"};
  return name_of(value, names);
}

extern "C" const char* IOTHUB_CLIENT_CONNECTION_STATUS_REASON_ToString(IOTHUB_CLIENT_CONNECTION_STATUS_REASON value) {
  // Success is not first here: "IOTHUB_CLIENT_CONNECTION_OK" stands at index 6, and a zeroed value
  // reads as "IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN".
  static const char* const names[] = {
      "IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN", "IOTHUB_CLIENT_CONNECTION_DEVICE_DISABLED",
      "IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL",    "IOTHUB_CLIENT_CONNECTION_RETRY_EXPIRED",
      "IOTHUB_CLIENT_CONNECTION_NO_NETWORK",        "IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR",
      "IOTHUB_CLIENT_CONNECTION_OK",                "IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE"};
  return name_of(value, names);
}

extern "C" const char* DEVICE_TWIN_UPDATE_STATE_ToString(DEVICE_TWIN_UPDATE_STATE value) {
  static const char* const names[] = {"DEVICE_TWIN_UPDATE_COMPLETE", "DEVICE_TWIN_UPDATE_PARTIAL"};
  return name_of(value, names);
}

extern "C" const char* IOTHUBMESSAGE_DISPOSITION_RESULT_ToString(IOTHUBMESSAGE_DISPOSITION_RESULT value) {
  static const char* const names[] = {"IOTHUBMESSAGE_ACCEPTED", "IOTHUBMESSAGE_REJECTED", "IOTHUBMESSAGE_ABANDONED",
                                      "IOTHUBMESSAGE_ASYNC_ACK"};
  return name_of(value, names);
}

extern "C" const char* IOTHUB_MESSAGE_RESULT_ToString(IOTHUB_MESSAGE_RESULT value) {
  static const char* const names[] = {"IOTHUB_MESSAGE_OK", "IOTHUB_MESSAGE_INVALID_ARG", "IOTHUB_MESSAGE_INVALID_TYPE",
                                      "IOTHUB_MESSAGE_ERROR"};
  return name_of(value, names);
}

extern "C" const char* IOTHUBMESSAGE_CONTENT_TYPE_ToString(IOTHUBMESSAGE_CONTENT_TYPE value) {
  // "IOTHUBMESSAGE_UNKNOWN" is an ordinary entry at index 2, distinct from the "NULL" given for 3
  // and above.
  static const char* const names[] = {"IOTHUBMESSAGE_BYTEARRAY", "IOTHUBMESSAGE_STRING", "IOTHUBMESSAGE_UNKNOWN"};
  return name_of(value, names);
}

extern "C" const char* MAP_RESULT_ToString(MAP_RESULT value) {
  // A name inserted in the middle would shift the texts of those after it, so the order must
  // change together with the enum.
  static const char* const names[] = {"MAP_OK",        "MAP_ERROR",       "MAP_INVALIDARG",
                                      "MAP_KEYEXISTS", "MAP_KEYNOTFOUND", "MAP_FILTER_REJECT"};
  return name_of(value, names);
}

// What the client keeps of a message: its body, its application properties (the map that
// IoTHubMessage_Properties gives) and its system properties.
#pragma once

#include "iothub_message.h"

#include "device_topics.h"
#include "hubcodec/property_list.h"

#include <string>
#include <utility>
#include <vector>

struct MAP_HANDLE_DATA_TAG {
  hubcodec::PropertyList pairs;  // in the order first set
  // What Map_GetInternals last gave out: pointers into pairs, made afresh at each call.
  std::vector<const char*> keys, values;
};

struct IOTHUB_MESSAGE_HANDLE_DATA_TAG {
  std::string body;
  MAP_HANDLE_DATA_TAG properties;
  hubclient::SystemProperties system;
  IOTHUBMESSAGE_CONTENT_TYPE kind = IOTHUBMESSAGE_STRING;
};

namespace hubclient {

// Adds or replaces a property under SetProperty's rules; false when they refuse it.
IOTHUB_MESSAGE_RESULT set_property(MAP_HANDLE_DATA_TAG* map, const char* key, const char* value);

}  // namespace hubclient

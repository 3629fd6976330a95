// What the client reads from a message handle.
#pragma once

#include "iothub_message.h"

#include <string>
#include <utility>
#include <vector>

struct IOTHUB_MESSAGE_HANDLE_DATA_TAG {
  std::string body;
  std::vector<std::pair<std::string, std::string>> properties;  // in the order first set
};

// A scripted stand-in for the device-client library, linked into a second build of skypost so that
// the tests can choose what the client reports (confirmation results, status reports, refusals)
// and see every call the program makes. Driven by environment variables:
//   SKYPOST_FAKE_LOG      file that receives one line per call
//   SKYPOST_FAKE_RESULTS  comma-separated confirmation results, in order (default: all 0)
//   SKYPOST_FAKE_STATUS   comma-separated status reports, one per work call, before any confirmation
//   SKYPOST_FAKE_REFUSE   "client", or "create:N", "property:N", "send:N" for the N-th message
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "azure_c_shared_utility/threadapi.h"
#include "iothub.h"
#include "iothub_device_client_ll.h"
#include "iothub_message.h"
#include "iothubtransportmqtt.h"

// Completes the type behind the TRANSPORT_PROVIDER pointer, so that MQTT_Protocol has an object
// whose address it can return. Its field is never read here.
struct TRANSPORT_PROVIDER_TAG {
  int unused;
};

// One client's scripted state, made by CreateFromConnectionString and deleted by Destroy. Work
// calls take entries from the front of the three queues, so the order of the script and of the
// sends is the order of delivery.
struct IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG {
  IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK status_callback = nullptr;
  // Callback and context of the sends accepted but not yet confirmed, oldest first. The message is
  // not kept, so the program may destroy it as soon as the send returns.
  std::deque<std::pair<IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK, void*>> pending;
  std::deque<int> results;
  std::deque<int> statuses;
};

struct IOTHUB_MESSAGE_HANDLE_DATA_TAG {
  std::string text;
  std::string properties;
};

namespace {

// An unset variable and an empty one give the same result, since a std::string must not be built
// from getenv's null.
std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Empty items are skipped and text that is no number counts as 0: "2,,x" gives 2 and 0.
std::deque<int> numbers(const std::string& list) {
  std::deque<int> out;
  std::istringstream stream(list);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) out.push_back(std::atoi(item.c_str()));
  }
  return out;
}

// The file is opened for appending and closed again for each line, so earlier calls stay in the
// log even if the program then crashes. A file that cannot be opened is ignored.
void log(const std::string& line) {
  const std::string path = setting("SKYPOST_FAKE_LOG");
  if (path.empty()) return;
  if (FILE* file = std::fopen(path.c_str(), "a")) {
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
  }
}

// Compares the whole setting, so one run can script one refusal: "send:2" matches only for "send"
// with number 2.
bool refused(const std::string& what, int number) {
  return setting("SKYPOST_FAKE_REFUSE") == what + ":" + std::to_string(number);
}

// Counts every creation, refused ones included, for the life of the process. Property and send
// calls carry no number of their own and use this count, so N-th means the message created last:
// the program must finish with one message before it creates the next.
int messages_created = 0;
TRANSPORT_PROVIDER_TAG mqtt{0};

}  // namespace

extern "C" {

int IoTHub_Init(void) {
  log("init");
  return 0;
}

void IoTHub_Deinit(void) { log("deinit"); }

const TRANSPORT_PROVIDER* MQTT_Protocol(void) { return &mqtt; }

IOTHUB_DEVICE_CLIENT_LL_HANDLE IoTHubDeviceClient_LL_CreateFromConnectionString(
    const char* connectionString, IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol) {
  // Logs whether a connection string came, not its text, so the device key stays out of the log.
  // The call is logged before a refusal is decided and so shows up either way.
  log(std::string("create ") + (connectionString != nullptr ? "string" : "null") +
      (protocol == MQTT_Protocol ? " mqtt" : " other"));
  if (setting("SKYPOST_FAKE_REFUSE") == "client") return nullptr;
  auto* client = new IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG;
  client->results = numbers(setting("SKYPOST_FAKE_RESULTS"));
  client->statuses = numbers(setting("SKYPOST_FAKE_STATUS"));
  return client;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetOption(IOTHUB_DEVICE_CLIENT_LL_HANDLE, const char* optionName,
                                                     const void* value) {
  // The value is read as a bool whatever the option's name is, so an option with a value of
  // another type needs its own case here.
  log(std::string("option ") + optionName + " " + (*static_cast<const bool*>(value) ? "true" : "false"));
  return IOTHUB_CLIENT_OK;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE client, IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void* context) {
  log(std::string("status_callback ") + (context == nullptr ? "null" : "context"));
  client->status_callback = callback;
  return IOTHUB_CLIENT_OK;
}

IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char* source) {
  ++messages_created;
  if (refused("create", messages_created)) {
    log("message_create refused");
    return nullptr;
  }
  log(std::string("message_create ") + source);
  return new IOTHUB_MESSAGE_HANDLE_DATA_TAG{source, ""};
}

IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE message, const char* key, const char* value) {
  if (message == nullptr || refused("property", messages_created)) {
    log("property refused");
    return IOTHUB_MESSAGE_ERROR;
  }
  log(std::string("property ") + key + "=" + value);
  message->properties += std::string(key) + "=" + value;
  return IOTHUB_MESSAGE_OK;
}

IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendEventAsync(IOTHUB_DEVICE_CLIENT_LL_HANDLE client,
                                                          IOTHUB_MESSAGE_HANDLE message,
                                                          IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback,
                                                          void* context) {
  // A refused send queues nothing, so its callback never runs. The null test also covers a message
  // whose creation was refused.
  if (message == nullptr || refused("send", messages_created)) {
    log("send refused");
    return IOTHUB_CLIENT_ERROR;
  }
  log("send " + message->text + " " + message->properties + (context == nullptr ? " null" : " context"));
  client->pending.emplace_back(callback, context);
  return IOTHUB_CLIENT_OK;
}

void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE message) {
  log("message_destroy");
  delete message;
}

// Each work call delivers one scripted status report, or else confirms the oldest queued message.
void IoTHubDeviceClient_LL_DoWork(IOTHUB_DEVICE_CLIENT_LL_HANDLE client) {
  log("work");
  // Reports hold back confirmations: with two scripted reports and one message sent, the first two
  // work calls report and the third confirms.
  if (!client->statuses.empty()) {
    const int status = client->statuses.front();
    client->statuses.pop_front();
    if (client->status_callback != nullptr) {
      client->status_callback(static_cast<IOTHUB_CLIENT_CONNECTION_STATUS>(status), IOTHUB_CLIENT_CONNECTION_OK,
                              nullptr);
    }
    return;
  }
  if (client->pending.empty()) return;
  // The pair is copied and popped before the callback runs. A reference would dangle after the
  // pop, and the callback may itself send, which changes the queue.
  const auto [callback, context] = client->pending.front();
  client->pending.pop_front();
  // Once the scripted results run out, the rest are 0: with results "1" and two messages, the
  // first is confirmed with 1 and the second with 0.
  int result = 0;
  if (!client->results.empty()) {
    result = client->results.front();
    client->results.pop_front();
  }
  callback(static_cast<IOTHUB_CLIENT_CONFIRMATION_RESULT>(result), context);
}

void IoTHubDeviceClient_LL_Destroy(IOTHUB_DEVICE_CLIENT_LL_HANDLE client) {
  log("destroy");
  // Messages still unconfirmed get their callback now, so each accepted send is confirmed exactly
  // once. The callback must not send on this client, as that would change the queue during the
  // loop.
  for (const auto& [callback, context] : client->pending) callback(IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY, context);
  delete client;
}

// Returns at once: the log shows the wait that was asked for, and the tests do not spend the time.
void ThreadAPI_Sleep(unsigned int milliseconds) { log("sleep " + std::to_string(milliseconds)); }

}  // extern "C"

// thermostat: a sample device written against the device SDK's lower-layer calls. It sends a
// temperature every few seconds, answers the direct methods setInterval and stop, keeps its
// interval in step with the twin's desired property "interval" (reporting it back), and prints
// every cloud-to-device message with its properties. The connection string is read from the
// environment variable IOTHUB_DEVICE_CONNECTION_STRING (the command line would show it to other
// users of the machine).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "azure_c_shared_utility/threadapi.h"
#include "iothub.h"
#include "iothub_client_options.h"
#include "iothub_device_client_ll.h"
#include "iothub_message.h"
#include "iothubtransportmqtt.h"

namespace {

constexpr int shortestInterval = 1, longestInterval = 3600;

// Shared with the callbacks, which the client calls on this thread from inside DoWork.
IOTHUB_DEVICE_CLIENT_LL_HANDLE device = nullptr;
int intervalSeconds = 5;
int messagesSent = 0;
bool keepRunning = true;

// Each line is flushed at once: on a pipe the program's progress would otherwise show late.
void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string textOf(const unsigned char* bytes, size_t size) {
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), size);
}

// An interval in seconds from a JSON value: a whole number from 1 to 3600, else 0.
int intervalFrom(const nlohmann::json& value) {
  if (!value.is_number_integer()) return 0;
  long long seconds = value.get<long long>();
  return seconds >= shortestInterval && seconds <= longestInterval ? static_cast<int>(seconds) : 0;
}

void reportedStateCallback(int statusCode, void*) { say("reported state answered " + std::to_string(statusCode)); }

void reportInterval() {
  const std::string reported = "{\"interval\":" + std::to_string(intervalSeconds) + "}";
  IOTHUB_CLIENT_RESULT result = IoTHubDeviceClient_LL_SendReportedState(
      device, reinterpret_cast<const unsigned char*>(reported.data()), reported.size(), reportedStateCallback, nullptr);
  say("reporting " + reported + ": " + MU_ENUM_TO_STRING(IOTHUB_CLIENT_RESULT, result));
}

void connectionStatusCallback(IOTHUB_CLIENT_CONNECTION_STATUS result, IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason,
                              void*) {
  say(std::string("connection: ") + MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONNECTION_STATUS, result) + " " +
      MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONNECTION_STATUS_REASON, reason));
}

void sendConfirmCallback(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void* context) {
  say("message " + std::to_string(reinterpret_cast<intptr_t>(context)) + " confirmed: " +
      MU_ENUM_TO_STRING(IOTHUB_CLIENT_CONFIRMATION_RESULT, result));
}

// The answer's payload goes back in a buffer of malloc's, which the client frees.
int answer(int status, const std::string& payload, unsigned char** response, size_t* responseSize) {
  *response = static_cast<unsigned char*>(std::malloc(payload.size()));
  if (*response == nullptr) {
    *responseSize = 0;
    return 500;
  }
  std::memcpy(*response, payload.data(), payload.size());
  *responseSize = payload.size();
  return status;
}

// setInterval takes {"seconds": N} (1 to 3600); stop ends the program.
int deviceMethodCallback(const char* methodName, const unsigned char* payload, size_t size, unsigned char** response,
                         size_t* responseSize, void*) {
  const std::string name = methodName, text = textOf(payload, size);
  say("method " + name + " called with " + text);
  if (name == "setInterval") {
    nlohmann::json request = nlohmann::json::parse(text, nullptr, false);
    int seconds = request.is_object() && request.contains("seconds") ? intervalFrom(request["seconds"]) : 0;
    if (seconds == 0) {
      return answer(400, "{\"error\":\"expected {\\\"seconds\\\": 1 to 3600}\"}", response, responseSize);
    }
    intervalSeconds = seconds;
    say("interval now " + std::to_string(intervalSeconds) + " s");
    return answer(200, "{\"interval\":" + std::to_string(intervalSeconds) + "}", response, responseSize);
  }
  if (name == "stop") {
    keepRunning = false;
    return answer(200, "{\"stopping\":true}", response, responseSize);
  }
  return answer(404, "{\"error\":\"no such method\"}", response, responseSize);
}

// The whole twin ({"desired": ..., "reported": ...}) after each connection, then each desired patch.
void deviceTwinCallback(DEVICE_TWIN_UPDATE_STATE updateState, const unsigned char* payload, size_t size, void*) {
  const std::string text = textOf(payload, size);
  say(std::string("twin ") + MU_ENUM_TO_STRING(DEVICE_TWIN_UPDATE_STATE, updateState) + ": " + text);
  nlohmann::json twin = nlohmann::json::parse(text, nullptr, false);
  if (!twin.is_object()) return;
  nlohmann::json desired = updateState == DEVICE_TWIN_UPDATE_COMPLETE ? twin.value("desired", nlohmann::json()) : twin;
  nlohmann::json reported = updateState == DEVICE_TWIN_UPDATE_COMPLETE ? twin.value("reported", nlohmann::json())
                                                                      : nlohmann::json();
  if (!desired.is_object() || !desired.contains("interval")) return;
  int seconds = intervalFrom(desired["interval"]);
  if (seconds == 0) {
    say("desired interval refused: not a whole number of seconds from 1 to 3600");
    return;
  }
  intervalSeconds = seconds;
  // The reported value is sent only when it differs from what the twin holds already.
  if (!reported.is_object() || !reported.contains("interval") || intervalFrom(reported["interval"]) != seconds) {
    reportInterval();
  }
}

std::string orDash(const char* text) { return text == nullptr ? "-" : text; }

IOTHUBMESSAGE_DISPOSITION_RESULT receiveMessageCallback(IOTHUB_MESSAGE_HANDLE message, void*) {
  const unsigned char* body = nullptr;
  size_t size = 0;
  if (IoTHubMessage_GetByteArray(message, &body, &size) != IOTHUB_MESSAGE_OK) {
    say("message without a body");
    return IOTHUBMESSAGE_REJECTED;
  }
  say("cloud-to-device message: " + textOf(body, size));
  say("  message id: " + orDash(IoTHubMessage_GetMessageId(message)) +
      ", correlation id: " + orDash(IoTHubMessage_GetCorrelationId(message)) +
      ", content type: " + orDash(IoTHubMessage_GetContentTypeSystemProperty(message)) +
      ", content encoding: " + orDash(IoTHubMessage_GetContentEncodingSystemProperty(message)));
  const char* const* keys = nullptr;
  const char* const* values = nullptr;
  size_t count = 0;
  if (Map_GetInternals(IoTHubMessage_Properties(message), &keys, &values, &count) == MAP_OK) {
    for (size_t i = 0; i < count; ++i) say(std::string("  property ") + keys[i] + " = " + values[i]);
  }
  return IOTHUBMESSAGE_ACCEPTED;
}

void sendTemperature() {
  ++messagesSent;
  // A temperature that moves a little, so that the monitor shows something change.
  const double temperature = 20.0 + (messagesSent % 10) * 0.5;
  char body[64];
  std::snprintf(body, sizeof body, "{\"temperature\":%.1f}", temperature);
  IOTHUB_MESSAGE_HANDLE message = IoTHubMessage_CreateFromString(body);
  if (message == nullptr) {
    say("cannot make a message");
    return;
  }
  (void)IoTHubMessage_SetContentTypeSystemProperty(message, "application/json");
  (void)IoTHubMessage_SetContentEncodingSystemProperty(message, "utf-8");
  (void)IoTHubMessage_SetProperty(message, "sensor", "thermostat");
  IOTHUB_CLIENT_RESULT result = IoTHubDeviceClient_LL_SendEventAsync(
      device, message, sendConfirmCallback, reinterpret_cast<void*>(static_cast<intptr_t>(messagesSent)));
  say("message " + std::to_string(messagesSent) + " " + body + ": " + MU_ENUM_TO_STRING(IOTHUB_CLIENT_RESULT, result));
  IoTHubMessage_Destroy(message);
}

}  // namespace

int main() {
  const char* connectionString = std::getenv("IOTHUB_DEVICE_CONNECTION_STRING");
  if (connectionString == nullptr || connectionString[0] == '\0') {
    say("Set IOTHUB_DEVICE_CONNECTION_STRING to the device's connection string.");
    return 1;
  }
  if (IoTHub_Init() != 0) {
    say("IoTHub_Init failed");
    return 1;
  }
  device = IoTHubDeviceClient_LL_CreateFromConnectionString(connectionString, MQTT_Protocol);
  if (device == nullptr) {
    say("Failure creating the device client. Hint: check the connection string.");
    IoTHub_Deinit();
    return 1;
  }
  bool urlEncode = true;
  (void)IoTHubDeviceClient_LL_SetOption(device, OPTION_AUTO_URL_ENCODE_DECODE, &urlEncode);
  (void)IoTHubDeviceClient_LL_SetConnectionStatusCallback(device, connectionStatusCallback, nullptr);
  (void)IoTHubDeviceClient_LL_SetDeviceMethodCallback(device, deviceMethodCallback, nullptr);
  (void)IoTHubDeviceClient_LL_SetDeviceTwinCallback(device, deviceTwinCallback, nullptr);
  (void)IoTHubDeviceClient_LL_SetMessageCallback(device, receiveMessageCallback, nullptr);
  say("thermostat running; call its method stop to end it");

  // DoWork every 10 ms; a message every intervalSeconds, counted in those steps.
  const int stepMs = 10;
  int msSinceMessage = intervalSeconds * 1000;
  while (keepRunning) {
    if (msSinceMessage >= intervalSeconds * 1000) {
      sendTemperature();
      msSinceMessage = 0;
    }
    IoTHubDeviceClient_LL_DoWork(device);
    ThreadAPI_Sleep(stepMs);
    msSinceMessage += stepMs;
  }
  // A last DoWork or two sends the answer to stop before the client goes.
  for (int i = 0; i < 10; ++i) {
    IoTHubDeviceClient_LL_DoWork(device);
    ThreadAPI_Sleep(stepMs);
  }
  IoTHubDeviceClient_LL_Destroy(device);
  IoTHub_Deinit();
  say("thermostat stopped");
  return 0;
}

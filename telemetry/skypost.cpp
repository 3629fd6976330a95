// skypost: sends five telemetry messages to the hub as one device, waits until each has been
// settled, then waits for a key. The device connection string is read from the environment
// variable IOTHUB_DEVICE_CONNECTION_STRING (the command line would show it to other users).
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "azure_c_shared_utility/threadapi.h"
#include "iothub.h"
#include "iothub_client_options.h"
#include "iothub_device_client_ll.h"
#include "iothub_message.h"
#include "iothubtransportmqtt.h"

// Every line is flushed as soon as it is printed: the program may wait a long time for the hub,
// and on a pipe its progress would otherwise show only at the end, or never if it is ended.

static const size_t messageTotal = 5;

// Shared with the callbacks, which the client calls on this thread from inside its own calls.
static bool keepRunning = true;
static size_t confirmedCount = 0;
// Messages that never reached the client's queue: no confirmation will ever come for them, so
// they count as settled, or the loop would wait forever.
static size_t unqueuedCount = 0;
static const char* connectionString = NULL;

static const char* confirmationName(IOTHUB_CLIENT_CONFIRMATION_RESULT result);
static void connectionStatusCallback(IOTHUB_CLIENT_CONNECTION_STATUS result,
                                     IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void* userContextCallback);
static void sendConfirmCallback(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void* userContextCallback);

int main(void) {
  size_t sentCount = 0;
  const char* messageText = "Hello from Windows Device";

  // Unset or empty counts as missing; the client then cannot be created.
  connectionString = getenv("IOTHUB_DEVICE_CONNECTION_STRING");
  if (connectionString != NULL && connectionString[0] == '\0') {
    connectionString = NULL;
  }

  (void)IoTHub_Init();
  printf("Creating IoTHub Device handle\r\n");
  IOTHUB_DEVICE_CLIENT_LL_HANDLE deviceHandle =
      connectionString != NULL ? IoTHubDeviceClient_LL_CreateFromConnectionString(connectionString, MQTT_Protocol)
                               : NULL;
  if (deviceHandle == NULL) {
    printf("Failure creating IotHub device. Hint: Check your connection string.\r\n");
  } else {
    bool traceOn = true;
    (void)IoTHubDeviceClient_LL_SetOption(deviceHandle, OPTION_LOG_TRACE, &traceOn);
    (void)IoTHubDeviceClient_LL_SetConnectionStatusCallback(deviceHandle, connectionStatusCallback, NULL);

    do {
      if (sentCount < messageTotal) {
        const int number = (int)(sentCount + 1);
        IOTHUB_MESSAGE_HANDLE messageHandle = IoTHubMessage_CreateFromString(messageText);
        // A message without its property is not the message we mean to send.
        bool queued = messageHandle != NULL &&
                      IoTHubMessage_SetProperty(messageHandle, "property_key", "property_value") == IOTHUB_MESSAGE_OK;
        if (queued) {
          printf("Sending message %d to IoTHub\r\n", number);
          fflush(stdout);
          queued = IoTHubDeviceClient_LL_SendEventAsync(deviceHandle, messageHandle, sendConfirmCallback, NULL) ==
                   IOTHUB_CLIENT_OK;
        }
        if (!queued) {
          unqueuedCount++;
          fprintf(stderr, "Message %d could not be queued and will not be sent\r\n", number);
        }
        if (messageHandle != NULL) {
          IoTHubMessage_Destroy(messageHandle);
        }
        sentCount++;
      } else if (confirmedCount + unqueuedCount >= messageTotal) {
        keepRunning = false;
      }
      IoTHubDeviceClient_LL_DoWork(deviceHandle);
      ThreadAPI_Sleep(1);
    } while (keepRunning);

    IoTHubDeviceClient_LL_Destroy(deviceHandle);
  }
  IoTHub_Deinit();

  printf("Press any key to continue");
  fflush(stdout);
  (void)getchar();
  return 0;
}

static const char* confirmationName(IOTHUB_CLIENT_CONFIRMATION_RESULT result) {
  switch (result) {
    case IOTHUB_CLIENT_CONFIRMATION_OK: return "IOTHUB_CLIENT_CONFIRMATION_OK";
    case IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY: return "IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY";
    case IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT: return "IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT";
    case IOTHUB_CLIENT_CONFIRMATION_ERROR: return "IOTHUB_CLIENT_CONFIRMATION_ERROR";
    default: return "NULL";
  }
}

static void connectionStatusCallback(IOTHUB_CLIENT_CONNECTION_STATUS result,
                                     IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason, void* userContextCallback) {
  (void)reason;
  (void)userContextCallback;
  if (result == IOTHUB_CLIENT_CONNECTION_AUTHENTICATED) {
    printf("The device client is connected to iothub\r\n");
  } else {
    printf("The device client has been disconnected\r\n");
  }
  fflush(stdout);
}

static void sendConfirmCallback(IOTHUB_CLIENT_CONFIRMATION_RESULT result, void* userContextCallback) {
  (void)userContextCallback;
  confirmedCount++;
  printf("Confirmation callback received for message %lu with result %s\r\n", (unsigned long)confirmedCount,
         confirmationName(result));
  fflush(stdout);
}

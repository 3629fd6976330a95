/* Telemetry messages: a body and application properties. */
#ifndef IOTHUB_MESSAGE_H
#define IOTHUB_MESSAGE_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum IOTHUB_MESSAGE_RESULT_TAG {
  IOTHUB_MESSAGE_OK = 0,
  IOTHUB_MESSAGE_INVALID_ARG = 1,
  IOTHUB_MESSAGE_INVALID_TYPE = 2,
  IOTHUB_MESSAGE_ERROR = 3
} IOTHUB_MESSAGE_RESULT;

typedef struct IOTHUB_MESSAGE_HANDLE_DATA_TAG* IOTHUB_MESSAGE_HANDLE;

/* Copies the text; null on failure. */
IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char* source);

/* Adds or replaces an application property. Keys must be non-empty; keys and values must be
   printable ASCII. */
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key, const char* value);

/* Harmless on a null handle. */
void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);

#ifdef __cplusplus
}
#endif

#endif

/* Messages: a body (text or bytes), application properties and the system properties message id,
   correlation id, content type and content encoding. Telemetry messages are the caller's; a
   cloud-to-device message handed to a callback is the client's and lives during the call. */
#ifndef IOTHUB_MESSAGE_H
#define IOTHUB_MESSAGE_H

#include <stddef.h>

#include "azure_c_shared_utility/map.h"
#include "azure_macro_utils/macro_utils.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum IOTHUB_MESSAGE_RESULT_TAG {
  IOTHUB_MESSAGE_OK = 0,
  IOTHUB_MESSAGE_INVALID_ARG = 1,
  IOTHUB_MESSAGE_INVALID_TYPE = 2,
  IOTHUB_MESSAGE_ERROR = 3
} IOTHUB_MESSAGE_RESULT;

/* What the body was made from (a cloud-to-device message's body is a byte array). */
typedef enum IOTHUBMESSAGE_CONTENT_TYPE_TAG {
  IOTHUBMESSAGE_BYTEARRAY = 0,
  IOTHUBMESSAGE_STRING = 1,
  IOTHUBMESSAGE_UNKNOWN = 2
} IOTHUBMESSAGE_CONTENT_TYPE;

typedef struct IOTHUB_MESSAGE_HANDLE_DATA_TAG* IOTHUB_MESSAGE_HANDLE;

/* Copies the text; null on failure. */
IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromString(const char* source);

/* Copies size bytes (source may be null only when size is 0); null on failure. */
IOTHUB_MESSAGE_HANDLE IoTHubMessage_CreateFromByteArray(const unsigned char* byteArray, size_t size);

/* A byte-array message's body (*buffer valid while the message lives; not terminated).
   IOTHUB_MESSAGE_INVALID_TYPE for a message made from a string, IOTHUB_MESSAGE_INVALID_ARG for a
   null argument. */
IOTHUB_MESSAGE_RESULT IoTHubMessage_GetByteArray(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle, const unsigned char** buffer,
                                                 size_t* size);

/* A string message's text; null for a byte-array message or a null handle. */
const char* IoTHubMessage_GetString(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);

/* IOTHUBMESSAGE_UNKNOWN for a null handle. */
IOTHUBMESSAGE_CONTENT_TYPE IoTHubMessage_GetContentType(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);

/* The application properties as a map the message owns (Map_GetInternals lists them all); null for
   a null handle. Map_AddOrUpdate on it is IoTHubMessage_SetProperty. */
MAP_HANDLE IoTHubMessage_Properties(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);

/* Adds or replaces an application property. Keys must be non-empty; keys and values must be
   printable ASCII. */
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key, const char* value);

/* The value of an application property; null when there is none. */
const char* IoTHubMessage_GetProperty(IOTHUB_MESSAGE_HANDLE msg_handle, const char* key);

/* System properties: each setter copies a printable ASCII value (replacing the one before), each
   getter gives the value (valid until it is set again or the message is destroyed) or null. */
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetMessageId(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle, const char* messageId);
const char* IoTHubMessage_GetMessageId(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetCorrelationId(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle, const char* correlationId);
const char* IoTHubMessage_GetCorrelationId(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle,
                                                                 const char* contentType);
const char* IoTHubMessage_GetContentTypeSystemProperty(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);
IOTHUB_MESSAGE_RESULT IoTHubMessage_SetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle,
                                                                     const char* contentEncoding);
const char* IoTHubMessage_GetContentEncodingSystemProperty(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);

/* Harmless on a null handle. */
void IoTHubMessage_Destroy(IOTHUB_MESSAGE_HANDLE iotHubMessageHandle);

const char* IOTHUB_MESSAGE_RESULT_ToString(IOTHUB_MESSAGE_RESULT value);
const char* IOTHUBMESSAGE_CONTENT_TYPE_ToString(IOTHUBMESSAGE_CONTENT_TYPE value);

#ifdef __cplusplus
}
#endif

#endif

/* Types shared by the device client calls: results, statuses, callbacks, transport provider. */
#ifndef IOTHUB_CLIENT_CORE_COMMON_H
#define IOTHUB_CLIENT_CORE_COMMON_H

#include <stdbool.h>
#include <stddef.h>

#include "azure_macro_utils/macro_utils.h"
#include "iothub_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum IOTHUB_CLIENT_RESULT_TAG {
  IOTHUB_CLIENT_OK = 0,
  IOTHUB_CLIENT_INVALID_ARG = 1,
  IOTHUB_CLIENT_ERROR = 2,
  IOTHUB_CLIENT_INVALID_SIZE = 3,
  IOTHUB_CLIENT_INDEFINITE_TIME = 4
} IOTHUB_CLIENT_RESULT;

typedef enum IOTHUB_CLIENT_CONFIRMATION_RESULT_TAG {
  IOTHUB_CLIENT_CONFIRMATION_OK = 0,
  IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY = 1,
  IOTHUB_CLIENT_CONFIRMATION_MESSAGE_TIMEOUT = 2,
  IOTHUB_CLIENT_CONFIRMATION_ERROR = 3
} IOTHUB_CLIENT_CONFIRMATION_RESULT;

typedef enum IOTHUB_CLIENT_CONNECTION_STATUS_TAG {
  IOTHUB_CLIENT_CONNECTION_AUTHENTICATED = 0,
  IOTHUB_CLIENT_CONNECTION_UNAUTHENTICATED = 1
} IOTHUB_CLIENT_CONNECTION_STATUS;

typedef enum IOTHUB_CLIENT_CONNECTION_STATUS_REASON_TAG {
  IOTHUB_CLIENT_CONNECTION_EXPIRED_SAS_TOKEN = 0,
  IOTHUB_CLIENT_CONNECTION_DEVICE_DISABLED = 1,
  IOTHUB_CLIENT_CONNECTION_BAD_CREDENTIAL = 2,
  IOTHUB_CLIENT_CONNECTION_RETRY_EXPIRED = 3,
  IOTHUB_CLIENT_CONNECTION_NO_NETWORK = 4,
  IOTHUB_CLIENT_CONNECTION_COMMUNICATION_ERROR = 5,
  IOTHUB_CLIENT_CONNECTION_OK = 6,
  IOTHUB_CLIENT_CONNECTION_NO_PING_RESPONSE = 7
} IOTHUB_CLIENT_CONNECTION_STATUS_REASON;

typedef void (*IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK)(IOTHUB_CLIENT_CONFIRMATION_RESULT result,
                                                          void* userContextCallback);

typedef void (*IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK)(IOTHUB_CLIENT_CONNECTION_STATUS result,
                                                         IOTHUB_CLIENT_CONNECTION_STATUS_REASON reason,
                                                         void* userContextCallback);

typedef enum DEVICE_TWIN_UPDATE_STATE_TAG {
  DEVICE_TWIN_UPDATE_COMPLETE = 0, /* the whole twin: {"desired": {...}, "reported": {...}} */
  DEVICE_TWIN_UPDATE_PARTIAL = 1   /* a patch of the desired properties, with its "$version" */
} DEVICE_TWIN_UPDATE_STATE;

/* What a cloud-to-device message's callback decides. Over MQTT every one of them acknowledges the
   message (MQTT 3.1.1 has no way to refuse or give back a message): see the client's README. */
typedef enum IOTHUBMESSAGE_DISPOSITION_RESULT_TAG {
  IOTHUBMESSAGE_ACCEPTED = 0,
  IOTHUBMESSAGE_REJECTED = 1,
  IOTHUBMESSAGE_ABANDONED = 2,
  IOTHUBMESSAGE_ASYNC_ACK = 3
} IOTHUBMESSAGE_DISPOSITION_RESULT;

/* A direct method: its name, its payload (JSON, not terminated), and where the callback leaves its
   answer: *response a buffer it allocates with malloc (the client frees it), *response_size its
   length. The return value is the status the caller gets. */
typedef int (*IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC)(const char* method_name, const unsigned char* payload,
                                                          size_t size, unsigned char** response,
                                                          size_t* response_size, void* userContextCallback);

/* A twin, whole or as a desired patch; payload is JSON, not terminated, valid during the call. */
typedef void (*IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK)(DEVICE_TWIN_UPDATE_STATE update_state, const unsigned char* payload,
                                                   size_t size, void* userContextCallback);

/* The hub's answer to a reported state: 204 when it took it; see SendReportedState. */
typedef void (*IOTHUB_CLIENT_REPORTED_STATE_CALLBACK)(int status_code, void* userContextCallback);

/* A cloud-to-device message; the message is the client's, valid during the call. */
typedef IOTHUBMESSAGE_DISPOSITION_RESULT (*IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC)(IOTHUB_MESSAGE_HANDLE message,
                                                                                 void* userContextCallback);

/* The names of the values, for MU_ENUM_TO_STRING. */
const char* IOTHUB_CLIENT_RESULT_ToString(IOTHUB_CLIENT_RESULT value);
const char* IOTHUB_CLIENT_CONFIRMATION_RESULT_ToString(IOTHUB_CLIENT_CONFIRMATION_RESULT value);
const char* IOTHUB_CLIENT_CONNECTION_STATUS_ToString(IOTHUB_CLIENT_CONNECTION_STATUS value);
const char* IOTHUB_CLIENT_CONNECTION_STATUS_REASON_ToString(IOTHUB_CLIENT_CONNECTION_STATUS_REASON value);
const char* DEVICE_TWIN_UPDATE_STATE_ToString(DEVICE_TWIN_UPDATE_STATE value);
const char* IOTHUBMESSAGE_DISPOSITION_RESULT_ToString(IOTHUBMESSAGE_DISPOSITION_RESULT value);

/* A transport is chosen by passing the address of its provider function (MQTT_Protocol). */
typedef struct TRANSPORT_PROVIDER_TAG TRANSPORT_PROVIDER;
typedef const TRANSPORT_PROVIDER* (*IOTHUB_CLIENT_TRANSPORT_PROVIDER)(void);

#ifdef __cplusplus
}
#endif

#endif

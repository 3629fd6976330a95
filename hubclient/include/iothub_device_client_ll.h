/* The lower-layer device client: no thread of its own; all network work and every callback
   happen inside IoTHubDeviceClient_LL_DoWork (and IoTHubDeviceClient_LL_Destroy) on the caller's
   thread. The calls are not thread-safe: use one client from one thread at a time.

   Calls made from inside a callback (status, confirmation, method, twin, reported state, message):
   - IoTHubDeviceClient_LL_SendEventAsync: queues as usual; during Destroy it is refused with
     IOTHUB_CLIENT_ERROR (the message stays the caller's), so Destroy always ends.
   - IoTHubDeviceClient_LL_Destroy: carried out when the DoWork that ran the callback returns
     (the handle must not be used after that DoWork); every message not yet confirmed then gets
     BECAUSE_DESTROY. From a callback that Destroy itself runs, it does nothing.
   - IoTHubDeviceClient_LL_DoWork: does nothing (the outer DoWork goes on).
   - IoTHubDeviceClient_LL_SetOption, IoTHubDeviceClient_LL_SetConnectionStatusCallback and the
     other Set...Callback calls, GetTwinAsync, SendReportedState: take effect at once (the network
     work they ask for is done by the next DoWork).
   Once Destroy has been asked for, every call other than Destroy is refused with
   IOTHUB_CLIENT_ERROR (or does nothing). Every message gets exactly one confirmation. */
#ifndef IOTHUB_DEVICE_CLIENT_LL_H
#define IOTHUB_DEVICE_CLIENT_LL_H

#include "iothub_client_core_common.h"
#include "iothub_message.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IOTHUB_CLIENT_CORE_LL_HANDLE_DATA_TAG* IOTHUB_CLIENT_CORE_LL_HANDLE;
typedef IOTHUB_CLIENT_CORE_LL_HANDLE IOTHUB_DEVICE_CLIENT_LL_HANDLE;

/* Parses "HostName=...;DeviceId=...;SharedAccessKey=..." and makes a client; does no network
   work. protocol must be MQTT_Protocol. Returns null when the string is refused (one line on
   standard error names the fault by the pair's position, never showing text from the string
   other than the host name and device id), when no trust store is found, or when memory runs
   out. Runs no callback. */
IOTHUB_DEVICE_CLIENT_LL_HANDLE IoTHubDeviceClient_LL_CreateFromConnectionString(
    const char* connectionString, IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol);

/* Sends DISCONNECT when connected, confirms every message not yet confirmed with
   IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY (running those confirmation callbacks; the status
   callback is not called), frees the client and calls nothing afterwards. Returns nothing.
   Harmless on a null handle. Called from a callback, see above. */
void IoTHubDeviceClient_LL_Destroy(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle);

/* Copies the message (body and properties) into the client's queue; the caller keeps its
   message in every case and may destroy it at once. The message goes out with QoS 1 once
   connected, in order, and its callback (may be null) is called exactly once, inside DoWork or
   Destroy: OK on PUBACK, MESSAGE_TIMEOUT 120 s after its first PUBLISH without PUBACK (it is
   then never sent again), ERROR when the hub refused the credential for good, BECAUSE_DESTROY
   from Destroy. Returns IOTHUB_CLIENT_OK; IOTHUB_CLIENT_INVALID_ARG for a null handle or message;
   IOTHUB_CLIENT_INVALID_SIZE when its PUBLISH (body, topic and properties) would exceed the
   hub's 256 KB; IOTHUB_CLIENT_ERROR when out of memory or while the client is being destroyed.
   Runs no callback. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendEventAsync(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle, IOTHUB_MESSAGE_HANDLE eventMessageHandle,
    IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK eventConfirmationCallback, void* userContextCallback);

/* Sets (or with null, clears) the status callback, called inside DoWork at every change of
   (status, reason): AUTHENTICATED/OK on connection; UNAUTHENTICATED with BAD_CREDENTIAL (CONNACK
   2, 4: no further attempts; 5: retried), DEVICE_DISABLED (3, retried), NO_NETWORK (every address
   failed: look-up, TCP, TLS, no CONNACK within 30 s), COMMUNICATION_ERROR, NO_PING_RESPONSE,
   EXPIRED_SAS_TOKEN (renewal). Returns IOTHUB_CLIENT_OK, IOTHUB_CLIENT_INVALID_ARG for a null
   handle, IOTHUB_CLIENT_ERROR once Destroy has been asked for. Runs no callback. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
    IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK connectionStatusCallback, void* userContextCallback);

/* Does the client's work: connects (or waits for the next attempt), sends, receives, runs the
   timers and calls the status and confirmation callbacks. Waits on the network 1 ms at most in
   all, and only while an answer (CONNACK, PUBACK) is on its way; the name look-up at the start
   of a connection attempt is the one step that may block longer. Call it about every
   millisecond while messages are pending, and regularly while idle (keep-alive, renewal).
   Returns nothing. Runs the status, confirmation, method, twin, reported-state and message callbacks (what they
   may call: see above);
   a Destroy asked for by one of them is carried out before it returns. Harmless on a null
   handle; does nothing from inside a callback or once Destroy has been asked for. */
void IoTHubDeviceClient_LL_DoWork(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle);

/* Options (iothub_client_options.h): OPTION_LOG_TRACE (const bool*), OPTION_SAS_TOKEN_LIFETIME
   (const size_t*, seconds, 10 to one year; applies from the next token),
   OPTION_AUTO_URL_ENCODE_DECODE (const bool*; properties are always encoded and decoded). Returns
   IOTHUB_CLIENT_OK, IOTHUB_CLIENT_INVALID_ARG for a null argument, an unknown option or a value
   out of range, IOTHUB_CLIENT_ERROR once Destroy has been asked for. Runs no callback. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetOption(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
                                                     const char* optionName, const void* value);

/* Direct methods: with a callback, the client subscribes to method calls (at the next DoWork, and
   again after every reconnection) and answers each call with the callback's return value as the
   status and *response (malloc'd by the callback, freed by the client; may be left null) as the
   payload, which should be JSON. An answer over the hub's 128 KB (131072 bytes) is not sent: the
   caller gets status 413 and a short JSON text instead. A call whose payload is over 128 KB is
   answered 400 without calling back. A null callback unsubscribes. Returns IOTHUB_CLIENT_OK,
   IOTHUB_CLIENT_INVALID_ARG for a null handle, IOTHUB_CLIENT_ERROR once Destroy has been asked
   for. The callback runs inside DoWork. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetDeviceMethodCallback(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
                                                                   IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC deviceMethodCallback,
                                                                   void* userContextCallback);

/* Twins: with a callback, the client subscribes to twin answers and desired patches, asks for the
   whole twin and calls back with DEVICE_TWIN_UPDATE_COMPLETE and the twin, then with
   DEVICE_TWIN_UPDATE_PARTIAL and each desired patch. After every reconnection it asks for the
   whole twin again (a patch sent while it was away would be lost otherwise) and calls back with
   COMPLETE again. A null callback stops the calls (and unsubscribes from patches). Results as for
   SetDeviceMethodCallback. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetDeviceTwinCallback(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
                                                                 IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK deviceTwinCallback,
                                                                 void* userContextCallback);

/* Asks once for the whole twin; the callback is called exactly once, inside DoWork (or Destroy),
   with DEVICE_TWIN_UPDATE_COMPLETE and the twin, or with a null payload and size 0 when the hub
   answered with an error, when the hub refused the credential for good, or from Destroy. A request
   whose connection ends before the answer is asked again on the next one. Returns IOTHUB_CLIENT_OK,
   IOTHUB_CLIENT_INVALID_ARG for a null handle or callback, IOTHUB_CLIENT_ERROR when out of memory
   or once Destroy has been asked for. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_GetTwinAsync(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
                                                        IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK deviceTwinCallback,
                                                        void* userContextCallback);

/* Copies a reported-properties patch (a JSON object; null deletes a property) and sends it once
   connected, in order. The callback (may be null) is called exactly once with the hub's status
   (204 when it took it, 400 for a malformed patch, 413 over its limit, ...), or with 0 when the
   hub refused the credential for good or from Destroy. A patch whose connection ends before the
   answer is sent again on the next one. Returns IOTHUB_CLIENT_OK; IOTHUB_CLIENT_INVALID_ARG for a
   null handle or patch, a size of 0 or a patch over the hub's 32 KB (32768 bytes) for the reported
   section; IOTHUB_CLIENT_ERROR when out of memory or once Destroy has been asked for. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendReportedState(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
                                                             const unsigned char* reportedState, size_t size,
                                                             IOTHUB_CLIENT_REPORTED_STATE_CALLBACK reportedStateCallback,
                                                             void* userContextCallback);

/* Cloud-to-device messages: with a callback, the client subscribes to them and connects with a
   persistent session (clean session off), so that a message sent while it reconnects still
   arrives; each message is handed to the callback inside DoWork, with its body (a byte array), its
   application properties (IoTHubMessage_Properties) and its system properties decoded. Whatever the
   callback returns, the message is acknowledged (see the README). Setting the first callback on a
   client that is connected reconnects it, with the persistent session. A null callback
   unsubscribes. Results as for SetDeviceMethodCallback. */
IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetMessageCallback(IOTHUB_DEVICE_CLIENT_LL_HANDLE iotHubClientHandle,
                                                              IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC messageCallback,
                                                              void* userContextCallback);

#ifdef __cplusplus
}
#endif

#endif

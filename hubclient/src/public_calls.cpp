// The device client's C calls. Each guards the client against what a callback may call: every
// callback runs inside DoWork or Destroy, and Destroy asked for by a callback is carried out when
// the outermost call returns, so no call ever works on freed memory. No exception leaves a call.
#include "iothub_client_options.h"
#include "iothub_device_client_ll.h"

#include "client.h"
#include "connection_string.h"
#include "do_work.h"
#include "message.h"

#include <mosquitto.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <variant>

using namespace hubclient;

namespace {

// Also undoes a client that create could not finish, so each step has to work on a half-built one.
// The link is closed while the settings and the TLS context still exist, and the last call pairs
// with the mosquitto_lib_init in create.
void free_client(Client* c) {
  link_close(&c->link);
  // Freed memory keeps its bytes until something reuses it, so the key is overwritten first.
  // OPENSSL_cleanse is used because a plain memset just before delete may be optimised away.
  OPENSSL_cleanse(c->settings.key.data(), c->settings.key.size());
  delete c;
  mosquitto_lib_cleanup();
}

// Destroy's own work: DISCONNECT, BECAUSE_DESTROY for every message, then the memory.
void finish_destroy(Client* c) {
  // Set before any callback can run: from here on a callback that calls SendEventAsync gets
  // IOTHUB_CLIENT_ERROR, and one that calls Destroy or DoWork returns at once.
  c->calls.destroying = true;
  try {
    connection_stop(c);
    // One pass is enough. It confirms what is queued at this moment, and SendEventAsync takes
    // nothing more once destroying is set.
    queue_confirm_all(c, IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY);
    device_fail_all(c);
  } catch (const std::bad_alloc&) {
    // Whichever step ran out of memory, the client is still freed below and no exception reaches
    // the C caller.
    diagnostic("out of memory while destroying the client");
  }
  free_client(c);
}

// Returns nullptr after a diagnostic when the connection string, the connection set-up or the link
// fails; running out of memory leaves as bad_alloc for the caller to report. The parser gives
// either a reason (a string) or the settings.
Client* create(const char* connection_string) {
  auto parsed = parse_connection_string(connection_string);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    std::string text = "connection string refused: " + *reason;
    diagnostic(text.c_str());
    return nullptr;
  }
  // Allocated before the try block and before mosquitto_lib_init: if this throws, there is nothing
  // to undo. From the next line on, each failure must go through free_client.
  auto* c = new Client;
  mosquitto_lib_init();
  try {
    // The move empties parsed, so everything below reads the device id and host from c->settings.
    c->settings = std::move(std::get<ConnectionSettings>(parsed));
    // For a device id of "dev1" this gives "devices/dev1/messages/events/".
    c->topic_prefix = "devices/" + c->settings.device_id + "/messages/events/";
    // Client id, user name, keep-alive and clean session, in that order. Host "hub.example" and
    // device "dev1" give a user name that starts "hub.example/dev1/?api-version=".
    ConnectFields connect_fields = {c->settings.device_id,
                                    c->settings.host + "/" + c->settings.device_id + "/?api-version=2021-04-12",
                                    keep_alive_s, true};
    std::string why;
    // The order matters: link_open and its tls.get() argument are evaluated only after
    // connection_init has succeeded. Either one leaves its reason in why.
    if (!connection_init(c, &why) || !link_open(&c->link, connect_fields, c->connection.tls.get(), &why)) {
      diagnostic(why.c_str());
      free_client(c);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    // Frees the half-built client here, since the caller has no pointer to it, and passes the
    // exception on for the caller's diagnostic.
    free_client(c);
    throw;
  }
  return c;
}

}  // namespace

extern "C" IOTHUB_DEVICE_CLIENT_LL_HANDLE IoTHubDeviceClient_LL_CreateFromConnectionString(
    const char* connectionString, IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol) {
  // The provider is called just to see that it yields something; nothing it returns is used
  // further.
  if (protocol == nullptr || protocol() == nullptr) {
    diagnostic("no transport provider given");
    return nullptr;
  }
  try {
    return create(connectionString);
  } catch (const std::bad_alloc&) {
    diagnostic("out of memory while creating the client");
    return nullptr;
  }
}

extern "C" void IoTHubDeviceClient_LL_Destroy(IOTHUB_DEVICE_CLIENT_LL_HANDLE c) {
  // A null handle is ignored, and so is a Destroy called from a callback that finish_destroy
  // itself is running, which would otherwise free the client twice.
  if (c == nullptr || c->calls.destroying) return;
  if (c->calls.callback_depth > 0 || c->calls.in_do_work) {
    c->calls.destroy_requested = true;  // carried out when DoWork returns
    return;
  }
  finish_destroy(c);
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendEventAsync(IOTHUB_DEVICE_CLIENT_LL_HANDLE c,
                                                                     IOTHUB_MESSAGE_HANDLE message,
                                                                     IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback,
                                                                     void* context) {
  if (c == nullptr || message == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  // A requested Destroy already refuses new messages, although the client lives on until DoWork
  // returns: a message taken now could do no better than be confirmed with BECAUSE_DESTROY.
  if (c->calls.destroying || c->calls.destroy_requested) return IOTHUB_CLIENT_ERROR;
  try {
    // The queue copies the message, so the caller still owns its handle afterwards, whatever the
    // result.
    return queue_add(c, *message, callback, context);
  } catch (const std::bad_alloc&) {
    return IOTHUB_CLIENT_ERROR;
  }
}

// Replaces the previous callback and context together. Nothing is reported at this point, and a
// null callback is stored like any other.
extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void* context) {
  if (c == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (c->calls.destroying || c->calls.destroy_requested) return IOTHUB_CLIENT_ERROR;
  c->calls.status_callback = callback;
  c->calls.status_context = context;
  return IOTHUB_CLIENT_OK;
}

// The value comes without a type, so each option reads it as its own: bool for the trace, size_t
// for the token lifetime. Passing a pointer to a smaller type would read past it. An unknown name
// gives IOTHUB_CLIENT_INVALID_ARG.
extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetOption(IOTHUB_DEVICE_CLIENT_LL_HANDLE c, const char* name,
                                                                const void* value) {
  if (c == nullptr || name == nullptr || value == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (c->calls.destroying || c->calls.destroy_requested) return IOTHUB_CLIENT_ERROR;
  if (std::strcmp(name, OPTION_LOG_TRACE) == 0) {
    link_set_trace(&c->link, *static_cast<const bool*>(value));
    return IOTHUB_CLIENT_OK;
  }
  if (std::strcmp(name, OPTION_AUTO_URL_ENCODE_DECODE) == 0) {
    return IOTHUB_CLIENT_OK;  // properties are always encoded and decoded (see the option's header)
  }
  if (std::strcmp(name, OPTION_SAS_TOKEN_LIFETIME) == 0) {
    std::size_t seconds = *static_cast<const std::size_t*>(value);
    // Compared as size_t, before the conversion to a signed type, so that a huge value is refused
    // rather than turned negative. Both limits are themselves allowed.
    if (seconds < static_cast<std::size_t>(min_token_lifetime_s) ||
        seconds > static_cast<std::size_t>(max_token_lifetime_s)) {
      return IOTHUB_CLIENT_INVALID_ARG;
    }
    c->calls.token_lifetime_s = static_cast<std::int64_t>(seconds);  // from the next token on
    return IOTHUB_CLIENT_OK;
  }
  return IOTHUB_CLIENT_INVALID_ARG;
}

extern "C" void IoTHubDeviceClient_LL_DoWork(IOTHUB_DEVICE_CLIENT_LL_HANDLE c) {
  // A callback that calls DoWork again returns here, so do_work is never entered twice for one
  // client.
  if (c == nullptr || c->calls.in_do_work || c->calls.destroying || c->calls.destroy_requested) return;
  c->calls.in_do_work = true;
  try {
    do_work(c);
  } catch (const std::bad_alloc&) {
    diagnostic("out of memory; the work goes on at the next call");
  }
  // Reached after an exception too, because the catch above swallows it; were the flag left set,
  // each later DoWork would return at once and Destroy would be put off for good.
  c->calls.in_do_work = false;
  // Must stay the last use of c: finish_destroy frees it.
  if (c->calls.destroy_requested) finish_destroy(c);
}

namespace {

// The checks every call of the device side starts with.
IOTHUB_CLIENT_RESULT refusal(const Client* c) {
  if (c == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (c->calls.destroying || c->calls.destroy_requested) return IOTHUB_CLIENT_ERROR;
  return IOTHUB_CLIENT_OK;
}

}  // namespace

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetDeviceMethodCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_CLIENT_DEVICE_METHOD_CALLBACK_ASYNC callback, void* context) {
  if (IOTHUB_CLIENT_RESULT refused = refusal(c); refused != IOTHUB_CLIENT_OK) return refused;
  device_set_method_callback(c, callback, context);
  return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetDeviceTwinCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback, void* context) {
  if (IOTHUB_CLIENT_RESULT refused = refusal(c); refused != IOTHUB_CLIENT_OK) return refused;
  device_set_twin_callback(c, callback, context);
  return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetMessageCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_CLIENT_MESSAGE_CALLBACK_ASYNC callback, void* context) {
  if (IOTHUB_CLIENT_RESULT refused = refusal(c); refused != IOTHUB_CLIENT_OK) return refused;
  device_set_message_callback(c, callback, context);
  return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_GetTwinAsync(IOTHUB_DEVICE_CLIENT_LL_HANDLE c,
                                                                   IOTHUB_CLIENT_DEVICE_TWIN_CALLBACK callback,
                                                                   void* context) {
  // The twin is delivered through the callback alone, so a request without one is refused, even
  // before the handle is looked at.
  if (callback == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (IOTHUB_CLIENT_RESULT refused = refusal(c); refused != IOTHUB_CLIENT_OK) return refused;
  try {
    device_get_twin(c, callback, context);
  } catch (const std::bad_alloc&) {
    return IOTHUB_CLIENT_ERROR;
  }
  return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendReportedState(IOTHUB_DEVICE_CLIENT_LL_HANDLE c,
                                                                        const unsigned char* reported, size_t size,
                                                                        IOTHUB_CLIENT_REPORTED_STATE_CALLBACK callback,
                                                                        void* context) {
  if (reported == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (IOTHUB_CLIENT_RESULT refused = refusal(c); refused != IOTHUB_CLIENT_OK) return refused;
  try {
    // Passes on device_report's own result, so a report can be refused there too. A size of 0 with
    // a non-null pointer is left to it.
    return device_report(c, reported, size, callback, context);
  } catch (const std::bad_alloc&) {
    return IOTHUB_CLIENT_ERROR;
  }
}

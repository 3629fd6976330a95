// The device client's C calls. Each guards the client against what a callback may call: every
// callback runs inside DoWork or Destroy, and Destroy asked for by a callback is carried out when
// the outermost call returns, so no call ever works on freed memory. No exception leaves a call.
#include "iothub_client_options.h"
#include "iothub_device_client_ll.h"

#include "client.h"
#include "clock.h"
#include "connection.h"
#include "connection_string.h"
#include "message.h"
#include "mqtt_link.h"
#include "outgoing_queue.h"
#include "trust_store.h"

#include <mosquitto.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <variant>

using namespace hubclient;

namespace hubclient {

void diagnostic(const char* text) { std::fprintf(stderr, "hubclient: %s\n", text); }

}  // namespace hubclient

namespace {

void free_client(Client* c) {
  link_close(c);
  OPENSSL_cleanse(c->settings.key.data(), c->settings.key.size());
  delete c;
  mosquitto_lib_cleanup();
}

// Destroy's own work: DISCONNECT, BECAUSE_DESTROY for every message, then the memory.
void finish_destroy(Client* c) {
  c->destroying = true;
  try {
    link_drop(c);
    c->link = Link::stopped;
    queue_confirm_all(c, IOTHUB_CLIENT_CONFIRMATION_BECAUSE_DESTROY);
  } catch (const std::bad_alloc&) {
    diagnostic("out of memory while destroying the client");
  }
  free_client(c);
}

// DoWork waits on the network at most this long in all, and only while an answer is on its way:
// the answers that arrive meanwhile are handled (and the window refilled) in the same call
// instead of after the caller's pause.
constexpr std::int64_t answer_wait_us = 1000;

void do_work(Client* c) {
  std::int64_t now = monotonic_ms();
  std::int64_t started_us = monotonic_us();
  connection_start_if_due(c, now);
  for (;;) {
    if (!must_stop(c)) connection_exchange(c, now);
    if (!must_stop(c) && c->link == Link::connected) queue_feed(c, now);
    if (must_stop(c) || !connection_awaits_answer(c)) break;
    std::int64_t left_us = answer_wait_us - (monotonic_us() - started_us);
    if (left_us <= 0 || !link_wait(c, left_us)) break;
  }
  if (!must_stop(c)) connection_check_timers(c, now);
  if (!must_stop(c)) queue_check_timers(c, now);
  // Nothing queued can ever be sent once the hub has refused the credential for good.
  if (!must_stop(c) && c->link == Link::stopped) queue_confirm_all(c, IOTHUB_CLIENT_CONFIRMATION_ERROR);
}

Client* create(const char* connection_string) {
  auto parsed = parse_connection_string(connection_string);
  if (auto* reason = std::get_if<std::string>(&parsed)) {
    std::string text = "connection string refused: " + *reason;
    diagnostic(text.c_str());
    return nullptr;
  }
  auto* c = new Client;
  mosquitto_lib_init();
  try {
    c->settings = std::move(std::get<ConnectionSettings>(parsed));
    c->topic_prefix = "devices/" + c->settings.device_id + "/messages/events/";
    c->connect_fields = {c->settings.device_id,
                         c->settings.host + "/" + c->settings.device_id + "/?api-version=2021-04-12", keep_alive_s,
                         true};
    std::string why;
    if (!c->tls.make(c->settings.host, system_trust_store(), &why) || !link_open(c, &why)) {
      diagnostic(why.c_str());
      free_client(c);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    free_client(c);
    throw;
  }
  return c;
}

}  // namespace

extern "C" IOTHUB_DEVICE_CLIENT_LL_HANDLE IoTHubDeviceClient_LL_CreateFromConnectionString(
    const char* connectionString, IOTHUB_CLIENT_TRANSPORT_PROVIDER protocol) {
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
  if (c == nullptr || c->destroying) return;
  if (c->callback_depth > 0 || c->in_do_work) {
    c->destroy_requested = true;  // carried out when DoWork returns
    return;
  }
  finish_destroy(c);
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SendEventAsync(IOTHUB_DEVICE_CLIENT_LL_HANDLE c,
                                                                     IOTHUB_MESSAGE_HANDLE message,
                                                                     IOTHUB_CLIENT_EVENT_CONFIRMATION_CALLBACK callback,
                                                                     void* context) {
  if (c == nullptr || message == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (c->destroying || c->destroy_requested) return IOTHUB_CLIENT_ERROR;
  try {
    return queue_add(c, *message, callback, context);
  } catch (const std::bad_alloc&) {
    return IOTHUB_CLIENT_ERROR;
  }
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetConnectionStatusCallback(
    IOTHUB_DEVICE_CLIENT_LL_HANDLE c, IOTHUB_CLIENT_CONNECTION_STATUS_CALLBACK callback, void* context) {
  if (c == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (c->destroying || c->destroy_requested) return IOTHUB_CLIENT_ERROR;
  c->status_callback = callback;
  c->status_context = context;
  return IOTHUB_CLIENT_OK;
}

extern "C" IOTHUB_CLIENT_RESULT IoTHubDeviceClient_LL_SetOption(IOTHUB_DEVICE_CLIENT_LL_HANDLE c, const char* name,
                                                                const void* value) {
  if (c == nullptr || name == nullptr || value == nullptr) return IOTHUB_CLIENT_INVALID_ARG;
  if (c->destroying || c->destroy_requested) return IOTHUB_CLIENT_ERROR;
  if (std::strcmp(name, OPTION_LOG_TRACE) == 0) {
    c->trace = *static_cast<const bool*>(value);
    return IOTHUB_CLIENT_OK;
  }
  if (std::strcmp(name, OPTION_SAS_TOKEN_LIFETIME) == 0) {
    std::size_t seconds = *static_cast<const std::size_t*>(value);
    if (seconds < static_cast<std::size_t>(min_token_lifetime_s) ||
        seconds > static_cast<std::size_t>(max_token_lifetime_s)) {
      return IOTHUB_CLIENT_INVALID_ARG;
    }
    c->token_lifetime_s = static_cast<std::int64_t>(seconds);  // from the next token on
    return IOTHUB_CLIENT_OK;
  }
  return IOTHUB_CLIENT_INVALID_ARG;
}

extern "C" void IoTHubDeviceClient_LL_DoWork(IOTHUB_DEVICE_CLIENT_LL_HANDLE c) {
  if (c == nullptr || c->in_do_work || c->destroying || c->destroy_requested) return;
  c->in_do_work = true;
  try {
    do_work(c);
  } catch (const std::bad_alloc&) {
    diagnostic("out of memory; the work goes on at the next call");
  }
  c->in_do_work = false;
  if (c->destroy_requested) finish_destroy(c);
}

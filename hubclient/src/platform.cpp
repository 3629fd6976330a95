// Process-wide layer: library set-up, the transport provider, the millisecond pause.
#include "azure_c_shared_utility/threadapi.h"
#include "iothub.h"
#include "iothubtransportmqtt.h"

#include <mosquitto.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <ctime>
#endif

struct TRANSPORT_PROVIDER_TAG {
  int mqtt;
};

extern "C" int IoTHub_Init(void) { return mosquitto_lib_init() == MOSQ_ERR_SUCCESS ? 0 : 1; }

extern "C" void IoTHub_Deinit(void) { mosquitto_lib_cleanup(); }

extern "C" const TRANSPORT_PROVIDER* MQTT_Protocol(void) {
  static const TRANSPORT_PROVIDER provider{1};
  return &provider;
}

#ifdef _WIN32
// Sleep's granularity is the system timer's (often 15.6 ms unless a program asks for finer), as
// for any Windows program that pauses this way.
extern "C" void ThreadAPI_Sleep(unsigned int milliseconds) { Sleep(milliseconds); }
#else
extern "C" void ThreadAPI_Sleep(unsigned int milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
#endif

/* The MQTT transport (MQTT 3.1.1 over TLS, port 8883). */
#ifndef IOTHUBTRANSPORTMQTT_H
#define IOTHUBTRANSPORTMQTT_H

#include "iothub_client_core_common.h"

#ifdef __cplusplus
extern "C" {
#endif

const TRANSPORT_PROVIDER* MQTT_Protocol(void);

#ifdef __cplusplus
}
#endif

#endif

// The device client the client's fuzz targets hand what arrives from the hub to: one client for
// the whole run, made for a host that never resolves, so that nothing reaches a network. What it
// would send goes to a libmosquitto handle that is not connected, which refuses it.
#pragma once

#include <cstddef>
#include <string>

#include "client.h"
#include "device_side.h"
#include "iothubtransportmqtt.h"

namespace fuzz {

inline hubclient::Client* device_client() {
  static hubclient::Client* client = IoTHubDeviceClient_LL_CreateFromConnectionString(
      "HostName=hub.invalid;DeviceId=dev-1;SharedAccessKey=aGVsbG8gd29ybGQgdGhpcyBpcyBhIGtleSEhISEhISE=",
      MQTT_Protocol);
  return client;
}

}  // namespace fuzz

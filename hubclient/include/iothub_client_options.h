/* Option names for IoTHubDeviceClient_LL_SetOption. */
#ifndef IOTHUB_CLIENT_OPTIONS_H
#define IOTHUB_CLIENT_OPTIONS_H

/* Value: const bool*. One line per MQTT packet on standard error; never shows a secret. */
static const char* const OPTION_LOG_TRACE = "logtrace";

/* Value: const size_t*, seconds, 10 to 31536000 (default 3600). The token is renewed at 80 % of
   its life counted from when it was made, so always before the hub would cut the connection;
   shorter lifetimes are refused as too short to renew in time. */
static const char* const OPTION_SAS_TOKEN_LIFETIME = "sas_token_lifetime";

/* Value: const bool*. Accepted for programs written for other clients; this client always
   percent-encodes the property names and values it sends and decodes those it receives, whatever
   the value (a property list cannot carry '&', '=' or '/' otherwise). */
static const char* const OPTION_AUTO_URL_ENCODE_DECODE = "auto_url_encode_decode";

#endif

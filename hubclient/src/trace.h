// The packet trace of OPTION_LOG_TRACE, in the device SDK's own form, one line per MQTT
// packet on standard error, "->" for a packet sent and "<-" for one received:
//   -> 13:28:13 CONNECT | VER: 4 | KEEPALIVE: 240 | FLAGS: 194 | USERNAME: hub/dev/?api-version=... | PWD: XXXX |
//   CLEAN: 1
//   <- 13:28:13 CONNACK | SESSION_PRESENT: false | RETURN_CODE: 0x0
//   -> 13:28:13 PUBLISH | IS_DUP: false | RETAIN: 0 | QOS: DELIVER_AT_LEAST_ONCE | TOPIC_NAME: t | PACKET_ID: 2 |
//   PAYLOAD_LEN: 25
//   <- 13:28:13 PUBACK | PACKET_ID: 2
//   -> 13:28:13 PINGREQ    <- 13:28:13 PINGRESP    -> 13:28:13 DISCONNECT
// Times are UTC. Packets come from libmosquitto's debug log, which names every packet it writes
// or reads, except CONNACK, whose flags only reach the connect callback. CONNECT shows the fields
// the client set; the password is always XXXX. Nothing secret reaches these lines: libmosquitto
// logs neither the password nor the payload.
#pragma once

#include <string>

namespace hubclient {

struct ConnectFields {
  std::string client_id;
  std::string user_name;
  int keep_alive = 0;
  bool clean_session = true;
};

// Turns one libmosquitto log line into a trace line; empty when the line names no packet (or
// names CONNACK, see connack_trace_line).
std::string trace_line_from_log(const char* log_text, const ConnectFields& connect);

std::string connack_trace_line(bool session_present, int return_code);

void print_trace(const std::string& line);

// The library's own diagnostics, beside the trace on standard error: one line, "hubclient: <text>".
// Never given a value from the connection string other than the host name and device id.
void diagnostic(const char* text);

}  // namespace hubclient

/*
 * Turns libmosquitto's log lines about packets into trace lines with a direction arrow, the wall
 * time and named fields, and writes them to stderr. trace_line_from_log strips the client prefix,
 * splits off the packet type and passes the rest to packet_fields; an empty string means the text
 * is no packet line to show. CONNACK has its own function, fed with values instead of log text.
 * Nothing here keeps state, so the layout of the log text is the one thing it depends on.
 */
#include "trace.h"

#include "clock.h"

#include <cstdio>
#include <cstring>

namespace hubclient {

namespace {

// MQTT 3.1.1 CONNECT flags: user name, password, clean session (no will).
int connect_flags(const ConnectFields& connect) { return 0x80 | 0x40 | (connect.clean_session ? 0x02 : 0); }

const char* qos_name(int qos) {
  switch (qos) {
    case 0: return "DELIVER_AT_MOST_ONCE";
    case 1: return "DELIVER_AT_LEAST_ONCE";
    case 2: return "DELIVER_EXACTLY_ONCE";
  }
  return "DELIVER_FAILURE";
}

// "(d0, q1, r0, m3, 'topic', ... (25 bytes))" -> fields; the topic may hold anything but "', ... (".
std::string publish_fields(const std::string& detail) {
  // For the sample above with topic 'a/b' the result holds IS_DUP: false, RETAIN: 0, QOS:
  // DELIVER_AT_LEAST_ONCE, TOPIC_NAME: a/b, PACKET_ID: 3 and PAYLOAD_LEN: 25. Text of another
  // shape gives no fields, so the line shows the type alone.
  int dup = 0, qos = 0, retain = 0, mid = 0;
  long bytes = 0;
  if (std::sscanf(detail.c_str(), " (d%d, q%d, r%d, m%d,", &dup, &qos, &retain, &mid) != 4) return {};
  std::size_t open = detail.find('\'');
  // Searched from the end, so that a quote inside the topic does not cut it short.
  std::size_t close = detail.rfind("', ... (");
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::string topic = detail.substr(open + 1, close - open - 1);
  std::sscanf(detail.c_str() + close, "', ... (%ld bytes", &bytes);
  char head[160];
  std::snprintf(head, sizeof head, " | IS_DUP: %s | RETAIN: %d | QOS: %s | TOPIC_NAME: ", dup ? "true" : "false",
                retain, qos_name(qos));
  char tail[80];
  std::snprintf(tail, sizeof tail, " | PACKET_ID: %d | PAYLOAD_LEN: %ld", mid, bytes);
  // The topic is joined as a string, outside the two fixed buffers, so a long one is not cut.
  return head + topic + tail;
}

std::string packet_fields(const std::string& type, const std::string& detail, const ConnectFields& connect) {
  // These fields come from the client's own settings, not from the log text. With a clean session
  // the flags are 0x80 + 0x40 + 0x02 = 194, without one 192. The password is masked.
  if (type == "CONNECT") {
    return " | VER: 4 | KEEPALIVE: " + std::to_string(connect.keep_alive) +
           " | FLAGS: " + std::to_string(connect_flags(connect)) + " | USERNAME: " + connect.user_name +
           " | PWD: XXXX | CLEAN: " + (connect.clean_session ? "1" : "0");
  }
  if (type == "PUBLISH") return publish_fields(detail);
  int id = 0, rc = 0;
  // Tries the three ways the log writes a packet id, one after another. The RC value is read just
  // to match the first form and is not shown; packets without an id get no fields.
  if (std::sscanf(detail.c_str(), " (Mid: %d, RC:%d)", &id, &rc) == 2 ||
      std::sscanf(detail.c_str(), " (m%d", &id) == 1 || std::sscanf(detail.c_str(), " (Mid: %d", &id) == 1) {
    return " | PACKET_ID: " + std::to_string(id);
  }
  return {};
}

std::string stamped(bool sending, const std::string& rest) {
  return (sending ? "-> " : "<- ") + wall_time_text() + " " + rest;
}

}  // namespace

std::string trace_line_from_log(const char* log_text, const ConnectFields& connect) {
  // libmosquitto: "Client <id> sending <TYPE>[ (<fields>)]" / "Client <id> received <TYPE>..."
  std::string text(log_text);
  std::string prefix = "Client " + connect.client_id + " ";
  if (text.compare(0, prefix.size(), prefix) != 0) return {};
  std::string rest = text.substr(prefix.size());
  bool sending;
  if (rest.compare(0, 8, "sending ") == 0) {
    sending = true;
    rest = rest.substr(8);
  } else if (rest.compare(0, 9, "received ") == 0) {
    sending = false;
    rest = rest.substr(9);
  } else {
    return {};
  }
  // "PUBLISH (d0, ..." splits into "PUBLISH" and " (d0, ...". A bare "PINGREQ" has no space, so
  // the whole rest is the type and detail stays empty.
  std::size_t type_end = rest.find(' ');
  std::string type = rest.substr(0, type_end);
  std::string detail = type_end == std::string::npos ? std::string() : rest.substr(type_end);
  static const char* const known[] = {"CONNECT",   "PUBLISH", "PUBACK",      "PINGREQ",  "PINGRESP",
                                      "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "DISCONNECT"};
  bool is_known = false;
  for (const char* k : known) is_known = is_known || type == k;
  // CONNACK is not among the known types, so a log line about it gives nothing here and cannot
  // double the one from connack_trace_line.
  if (!is_known || (type == "CONNECT" && !sending)) return {};
  return stamped(sending, type + packet_fields(type, detail, connect));
}

std::string connack_trace_line(bool session_present, int return_code) {
  char text[80];
  std::snprintf(text, sizeof text, "CONNACK | SESSION_PRESENT: %s | RETURN_CODE: 0x%x",
                session_present ? "true" : "false", return_code);
  return stamped(false, text);
}

void print_trace(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void diagnostic(const char* text) { std::fprintf(stderr, "hubclient: %s\n", text); }

}  // namespace hubclient

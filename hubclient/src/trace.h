// The packet trace of the "logtrace" option: one line per MQTT packet on standard error,
//   hubclient: HH:MM:SS.mmm -> PUBLISH dup=0 qos=1 retain=0 id=3 topic=... payload=25
// with "->" for a packet sent and "<-" for one received. The packets come from libmosquitto's
// debug log, which names every packet it writes or reads; CONNECT gets the fields the client set
// (the password is always shown as XXXX). Nothing secret reaches these lines: libmosquitto logs
// neither the password nor the payload.
#pragma once

#include <string>

namespace hubclient {

struct ConnectFields {
    std::string client_id;
    std::string user_name;
    int keep_alive = 0;
};

// Turns one libmosquitto log line into a trace line; empty when the line names no packet.
std::string trace_line_from_log(const char* log_text, const ConnectFields& connect);

void print_trace(const std::string& line);

}  // namespace hubclient

#include "trace.h"

#include "clock.h"

#include <cstdio>
#include <cstring>

namespace hubclient {

namespace {

// "(d0, q1, r0, m3, 'topic', ... (25 bytes))" -> fields
std::string publish_fields(const std::string& detail) {
    int dup = 0, qos = 0, retain = 0, mid = 0;
    long bytes = 0;
    if (std::sscanf(detail.c_str(), " (d%d, q%d, r%d, m%d,", &dup, &qos, &retain, &mid) != 4) return detail;
    std::size_t open = detail.find('\'');
    std::size_t close = detail.rfind("', ... (");
    if (open == std::string::npos || close == std::string::npos || close < open) return detail;
    std::string topic = detail.substr(open + 1, close - open - 1);
    std::sscanf(detail.c_str() + close, "', ... (%ld bytes", &bytes);
    char text[128];
    std::snprintf(text, sizeof text, "dup=%d qos=%d retain=%d id=%d", dup, qos, retain, mid);
    return std::string(text) + " topic=" + topic + " payload=" + std::to_string(bytes);
}

std::string packet_fields(const std::string& type, const std::string& detail, bool sending,
                          const ConnectFields& connect) {
    if (type == "CONNECT" && sending) {
        return "client=" + connect.client_id + " user=" + connect.user_name +
               " keepalive=" + std::to_string(connect.keep_alive) + " password=XXXX clean=1";
    }
    if (type == "PUBLISH") return publish_fields(detail);
    int a = 0, b = 0;
    if (type == "CONNACK" && std::sscanf(detail.c_str(), " (%d)", &a) == 1) return "rc=" + std::to_string(a);
    if (std::sscanf(detail.c_str(), " (Mid: %d, RC:%d)", &a, &b) == 2) return "id=" + std::to_string(a);
    if (std::sscanf(detail.c_str(), " (m%d, rc%d)", &a, &b) == 2) return "id=" + std::to_string(a);
    if (std::sscanf(detail.c_str(), " (m%d)", &a) == 1) return "id=" + std::to_string(a);
    return detail.empty() ? std::string() : detail.substr(1);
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
    std::size_t type_end = rest.find(' ');
    std::string type = rest.substr(0, type_end);
    std::string detail = type_end == std::string::npos ? std::string() : rest.substr(type_end);
    std::string fields = packet_fields(type, detail, sending, connect);
    return "hubclient: " + wall_time_text() + (sending ? " -> " : " <- ") + type + (fields.empty() ? "" : " ") + fields;
}

void print_trace(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace hubclient

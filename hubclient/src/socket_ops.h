// What the client does to the socket libmosquitto opened, and the text of a system error: the
// one place where the client's socket calls differ between POSIX and Windows (Winsock).
// A socket is passed as libmosquitto's mosquitto_socket() gives it: -1 when there is none.
#pragma once

#include <cstdint>
#include <string>

namespace hubclient {

// Waits at most max_us microseconds for data to read (or room to write, when want_write); true
// when the socket became ready.
bool socket_wait(int socket, bool want_write, std::int64_t max_us);

// 0 while a connection under way has not failed; otherwise the error that ended it (a POSIX
// errno value on Linux, a Winsock error code on Windows).
int socket_connect_error(int socket);

// Acknowledge what arrives at once rather than after the delayed-ACK time, where the system
// lets a program ask for that (Linux); nothing elsewhere.
void socket_quick_acks(int socket);

// Holds small writes back until release (Linux TCP_CORK), so that a batch leaves in full
// segments; nothing where the system has no such setting.
void socket_hold_writes(int socket, bool hold);

// The text of a socket or system error code as socket_connect_error and libmosquitto give it
// (errno; on Windows also Winsock's codes), worded alike on both systems for the usual ones.
std::string system_error_text(int code);

}  // namespace hubclient

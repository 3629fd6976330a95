// What the client does to the socket libmosquitto opened, the one check it makes with a socket
// of its own, SIGPIPE around libmosquitto's writes, and the text of a system error: the one place
// where the client's socket calls differ between POSIX and Windows (Winsock).
// A socket is passed as libmosquitto's mosquitto_socket() gives it: -1 when there is none.
#pragma once

#include <cstdint>
#include <string>

#ifndef _WIN32
#include <signal.h>
#endif

namespace hubclient {

// Waits at most max_us microseconds for data to read (or room to write, when want_write); true
// when the socket became ready.
bool socket_wait(int socket, bool want_write, std::int64_t max_us);

// Whether the socket has data to read now (no wait).
bool socket_readable_now(int socket);

// 0 while a connection under way has not failed; otherwise the error that ended it (a POSIX
// errno value on Linux, a Winsock error code on Windows).
int socket_connect_error(int socket);

// Acknowledge what arrives at once rather than after the delayed-ACK time, where the system
// lets a program ask for that (Linux); nothing elsewhere.
void socket_quick_acks(int socket);

// Holds small writes back until release (Linux TCP_CORK), so that a batch leaves in full
// segments; nothing where the system has no such setting.
void socket_hold_writes(int socket, bool hold);

// The error of a TCP connection to the numeric address that fails at once (a refusal on this
// machine's own addresses), or 0 when it does not.
int immediate_connect_error(const std::string& address, int port);

// libmosquitto and OpenSSL write to the socket with plain write(): to a connection the hub has
// closed, that raises SIGPIPE, whose default action ends the whole process. While one of these
// lives, SIGPIPE is held back for this thread only; a SIGPIPE that a write raised is taken away
// again (the write itself fails with EPIPE, a lost connection like any other), and the thread's
// mask is put back. The process's own handling of SIGPIPE is never touched. Windows has no
// SIGPIPE (a write to a closed connection fails): nothing to do there.
class SigpipeHeld {
 public:
  SigpipeHeld();
  ~SigpipeHeld();
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

#ifndef _WIN32
 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool already_pending_ = false;
#endif
};

// Puts the process's SIGPIPE setting back when it ends, whatever a call made meanwhile changed.
class SigpipeSettingKept {
 public:
  SigpipeSettingKept();
  ~SigpipeSettingKept();
  SigpipeSettingKept(const SigpipeSettingKept&) = delete;
  SigpipeSettingKept& operator=(const SigpipeSettingKept&) = delete;

#ifndef _WIN32
 private:
  struct sigaction before_ {};
#endif
};

// The text of a socket or system error code as socket_connect_error and libmosquitto give it
// (errno; on Windows also Winsock's codes), worded alike on both systems for the usual ones.
std::string system_error_text(int code);

}  // namespace hubclient

/*
 * Waits on, probes and tunes TCP sockets, with one half for Winsock and one for POSIX behind the
 * same functions. Calls that take an existing socket accept a negative one: waits answer false,
 * settings do nothing, and the connect check reports a refusal. The checks use poll with no wait
 * or a short one, so they can be made between other steps of a single-threaded loop. The two
 * SIGPIPE classes act through their lifetime: the constructor saves the state and the destructor
 * puts it back, on the same thread for the signal mask.
 */
#include "socket_ops.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#endif

namespace hubclient {

#ifdef _WIN32

// A wait of 1500 us becomes (1500 + 999) / 1000 = 2 ms. An error or hang-up on the socket also
// counts as ready, so the read that follows finds it; false means time ran out or the poll itself
// failed.
bool socket_wait(int socket, bool want_write, std::int64_t max_us) {
  if (socket < 0 || max_us <= 0) return false;
  WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(POLLRDNORM | (want_write ? POLLWRNORM : 0)), 0};
  // WSAPoll counts whole milliseconds: a wait under one is rounded up rather than skipped.
  int ms = static_cast<int>((max_us + 999) / 1000);
  return WSAPoll(&p, 1, ms) > 0;
}

bool socket_readable_now(int socket) {
  if (socket < 0) return false;
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLRDNORM, 0};
  return WSAPoll(&p, 1, 0) > 0;
}

int socket_connect_error(int socket) {
  if (socket < 0) return WSAECONNREFUSED;
  WSAPOLLFD p{static_cast<SOCKET>(socket), POLLWRNORM, 0};
  // 0 covers both a connection still under way and one that has succeeded; only an error or
  // hang-up goes on to ask for the code.
  if (WSAPoll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return 0;
  int error = 0;
  int size = sizeof error;
  getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
  return error != 0 ? error : WSAECONNREFUSED;  // OpenSSL may have taken the error already
}

// The numeric flags keep getaddrinfo from any name lookup, which could block; a host name
// therefore fails there and gives 0. The socket is a throwaway one, closed before returning.
int immediate_connect_error(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return 0;
  int error = 0;
  SOCKET s = socket(found->ai_family, SOCK_STREAM, 0);
  if (s != INVALID_SOCKET) {
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) error = WSAGetLastError();
    // A refusal on a loopback address arrives a moment after connect() returns.
    WSAPOLLFD p{s, POLLWRNORM, 0};
    int size = sizeof error;
    // Waits at most 5 ms for the outcome. SO_ERROR then replaces WSAEWOULDBLOCK with the real
    // error, or with 0 when the connection was made; if it is still pending, the next step turns
    // it into 0.
    if (error == WSAEWOULDBLOCK && WSAPoll(&p, 1, 5) > 0) {
      getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
    }
    if (error == WSAEWOULDBLOCK) error = 0;
    closesocket(s);
  }
  freeaddrinfo(found);
  return error;
}

SigpipeHeld::SigpipeHeld() {}
SigpipeHeld::~SigpipeHeld() {}
SigpipeSettingKept::SigpipeSettingKept() {}
SigpipeSettingKept::~SigpipeSettingKept() {}

void socket_quick_acks(int) {}

void socket_hold_writes(int, bool) {}

std::string system_error_text(int code) {
  // The usual ones in the words glibc uses, so that a diagnostic reads the same on both systems.
  switch (code) {
    // Winsock's codes and the C runtime's errno values are different numbers for the same failure,
    // and a code may come from either, so both are listed.
    case WSAECONNREFUSED:
    case ECONNREFUSED: return "Connection refused";
    case WSAECONNRESET:
    case ECONNRESET: return "Connection reset by peer";
    case WSAETIMEDOUT:
    case ETIMEDOUT: return "Connection timed out";
    case WSAENETUNREACH:
    case ENETUNREACH: return "Network is unreachable";
    case WSAEHOSTUNREACH:
    case EHOSTUNREACH: return "No route to host";
    case WSAEADDRNOTAVAIL:
    case EADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAECONNABORTED:
    case ECONNABORTED: return "Software caused connection abort";
    default: break;
  }
  // Winsock's codes start at WSABASEERR; smaller ones are errno values and go to strerror below.
  // The system's text ends in a full stop and a line break, which are trimmed to fit inside a
  // longer message.
  if (code >= WSABASEERR) {
    char text[256] = "";
    DWORD size = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r' || text[size - 1] == '.')) text[--size] = '\0';
    if (size > 0) return text;
    return "Winsock error " + std::to_string(code);
  }
  return std::strerror(code);
}

#else

// ppoll takes nanoseconds, so waits under a millisecond keep their length: 1500000 us becomes 1 s
// and 500000000 ns. A signal can end the wait early, which reads as false like a time-out.
bool socket_wait(int socket, bool want_write, std::int64_t max_us) {
  if (socket < 0 || max_us <= 0) return false;
  pollfd p{socket, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
  timespec limit{static_cast<time_t>(max_us / 1000000), static_cast<long>(max_us % 1000000) * 1000};
  return ppoll(&p, 1, &limit, nullptr) > 0;
}

bool socket_readable_now(int socket) {
  if (socket < 0) return false;
  pollfd p{socket, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

int socket_connect_error(int socket) {
  if (socket < 0) return ECONNREFUSED;
  pollfd p{socket, POLLOUT, 0};
  // A failed connection polls as writable with POLLERR or POLLHUP set. Without those bits it is
  // either still under way or made, and both give 0.
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return 0;
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
  return error != 0 ? error : ECONNREFUSED;  // OpenSSL may have taken the error already
}

int immediate_connect_error(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return 0;
  int error = 0;
  // Non-blocking, so that connect returns at once for a distant address instead of waiting for its
  // answer; close-on-exec, so that a program started meanwhile does not inherit the socket.
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    // A refusal on a loopback address arrives a moment after connect() returns.
    pollfd p{fd, POLLOUT, 0};
    socklen_t size = sizeof error;
    // After at most 5 ms, SO_ERROR gives ECONNREFUSED for a refusal or 0 for a success.
    // EINPROGRESS left over means no quick answer, which counts as no error.
    if (error == EINPROGRESS && poll(&p, 1, 5) > 0) getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error == EINPROGRESS) error = 0;
    close(fd);
  }
  freeaddrinfo(found);
  return error;
}

// Notes whether a SIGPIPE was pending before this object: that one belongs to somebody else and
// must survive the destructor.
SigpipeHeld::SigpipeHeld() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
}

SigpipeHeld::~SigpipeHeld() {
  sigset_t pending;
  // The signal has to be taken before the mask is restored, or it would be delivered at that
  // moment and could end the process. The zero time-out keeps sigtimedwait from waiting if it has
  // gone meanwhile.
  if (!already_pending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec at_once{0, 0};
    sigtimedwait(&pipe_, nullptr, &at_once);
  }
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

// With no new action given, sigaction just reads the present setting.
SigpipeSettingKept::SigpipeSettingKept() { sigaction(SIGPIPE, nullptr, &before_); }

SigpipeSettingKept::~SigpipeSettingKept() { sigaction(SIGPIPE, &before_, nullptr); }

// Linux does not keep this setting for good: the kernel may fall back to delayed acknowledgements,
// so it has to be asked for again as data arrives.
void socket_quick_acks(int socket) {
  int on = 1;
  if (socket >= 0) setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

// Releasing sends whatever is still held. Each hold needs its release, or the last partial segment
// waits for the kernel's own time limit of 200 ms.
void socket_hold_writes(int socket, bool hold) {
  int on = hold ? 1 : 0;
  if (socket >= 0) setsockopt(socket, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
}

std::string system_error_text(int code) { return std::strerror(code); }

#endif

}  // namespace hubclient

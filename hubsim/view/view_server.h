// The view's HTTP server, on Boost.Beast over Boost.Asio (Debian's Boost): a few threads that never
// wait for a client, with a deadline and bounds for every connection, so that nobody on the room's
// network can take the page from the teacher without the token:
// - a connection has `head_time` from its accept (or from its last answer) to finish its TLS
//   handshake and send a request's whole head, however slowly its bytes come;
// - a request target over `line_bytes` (or a request line that has not ended within `head_bytes`)
//   is answered 414, a head (request line, headers and the blank line after them) over `head_bytes`
//   431, a body over `body_bytes` 413 (by its Content-Length, before it is read; a chunked one as
//   soon as it goes past), each at once, and the connection is closed;
// - a request refused for its token (401) is answered before its body is read, and its connection
//   is closed: the body is never read as a request;
// - one address beyond the loopback holds at most `per_address` connections, the listeners beyond
//   the loopback `room_connections` in all; the teacher's machine (loopback peers) has its own
//   `loopback_connections` and its own workers, which the room cannot use up.
// Answers that wait for the hub (twins, forms) run on workers, never on the network threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "view_http.h"

namespace hubsim::view {

struct ServerLimits {
  std::chrono::milliseconds head_time{10000};
  std::chrono::milliseconds body_time{30000};
  std::chrono::milliseconds write_time{10000};  // for an answer, or an event, to be taken
  std::size_t line_bytes = 8 * 1024;
  std::size_t head_bytes = 32 * 1024;
  std::size_t body_bytes = 4 * 1024 * 1024;
  std::size_t per_address = 16;
  std::size_t room_connections = 128;
  std::size_t loopback_connections = 64;
  std::size_t workers = 4;         // for each side, the room's and the loopback's
  std::size_t waiting_jobs = 64;   // answers waiting for a worker, for each side: 503 past it
  std::chrono::milliseconds stream_step{50};  // how often an event stream looks for events
};

// What the server makes of a request's head, from its bytes as a client sent them, with the parser
// and the checks its connections read with (the fuzz target's way in): `status` 0 when the head is
// read whole and within its bounds, else the status it is refused with (414, 431, 400; 0 with
// `complete` false while more bytes are needed). With the method, the path and query as decoded,
// whether a token came in the header, and the body's length as given.
struct HeadReading {
  int status = 0;
  bool complete = false;
  std::string method, path;
  std::vector<std::pair<std::string, std::string>> query;
  bool header_token = false;
  std::optional<std::uint64_t> content_length;
};
HeadReading read_head_bytes(std::string_view bytes, const ServerLimits& limits = {});

class Server {
 public:
  // Plain HTTP with `cert` and `key` empty, else HTTPS with them (TLS 1.2 or later) to peers beyond
  // the loopback and plain HTTP to loopback peers (this machine's own browser needs no CA).
  Server(const Token& token, ViewBackend& backend, ServerLimits limits = {}, const std::string& cert = "",
         const std::string& key = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Whether the certificate and key could be loaded (always, for plain HTTP).
  bool valid() const;
  // Listens on `address` (IPv6 only for an IPv6 address), at `port` or, for 0, a free one: the
  // port, or 0 with `error` set.
  int listen(const std::string& address, int port, std::string& error);
  // Serves on threads of its own until stop().
  void start();
  void stop();

  struct Impl;  // the server's state and its connections, in view_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace hubsim::view

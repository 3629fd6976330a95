/*
 * Plays the server side of MQTT over TLS, one connection at a time, following a fixed script.
 * start() binds the port, loads the certificate and starts a thread in run(), which accepts a
 * connection, completes the handshake and lets serve() answer packets through a Session. stop()
 * works from the caller's thread: it sets stopping_, shuts the sockets down to wake the blocked
 * thread, joins it and only then releases what it used. connection_mutex_ guards the one
 * descriptor that both threads touch.
 */
#include "scripted_peer.h"

#include "local_hub.h"
#include "text_helpers.h"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

namespace hubtest {

namespace {

// Borrows both handles: run() frees ssl after serve() returns, and stop() closes the log after the
// join.
struct Session {
  SSL* ssl;
  int log;

  void note(const std::string& line) const {
    std::string text = line + "\n";
    (void)!write(log, text.data(), text.size());
  }
  // SSL_read may return fewer bytes than asked for, so it is repeated until n have come.
  bool read_exact(unsigned char* into, std::size_t n) const {
    for (std::size_t got = 0; got < n;) {
      int r = SSL_read(ssl, into + got, static_cast<int>(n - got));
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  bool send(std::vector<unsigned char> bytes) const {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // One packet: its first byte and its body; false when the connection ended.
  bool next_packet(unsigned char& head, std::vector<unsigned char>& body) const {
    if (!read_exact(&head, 1)) return false;
    std::size_t length = 0;
    // The length comes in groups of seven bits, lowest first, and the top bit says that another
    // byte follows: 0xC1 0x02 gives 65 + (2 << 7) = 321. Four bytes at most are read.
    for (int shift = 0; shift < 28; shift += 7) {
      unsigned char b = 0;
      if (!read_exact(&b, 1)) return false;
      length |= static_cast<std::size_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) break;
    }
    body.resize(length);
    return length == 0 || read_exact(body.data(), length);
  }
};

// Serves one connection until either side closes it.
void serve(Session s, const PeerScript& script) {
  unsigned char head = 0;
  std::vector<unsigned char> body;
  while (s.next_packet(head, body)) {
    // The upper four bits hold the packet type: 0x32 gives 3.
    switch (head >> 4) {
      case 1:  // CONNECT
        s.note("CONNECT -> " + std::to_string(script.connack_code));
        s.send({0x20, 0x02, 0x00, static_cast<unsigned char>(script.connack_code)});
        if (script.connack_code != 0) return;
        break;
      case 3: {  // PUBLISH, QoS 1
        if (body.size() < 4) return;
        std::size_t topic_length = (body[0] << 8) | body[1];
        // The body is a two-byte topic length, the topic, a two-byte packet id and the payload. A
        // 10-byte topic thus needs at least 14 bytes before the id can be read.
        if (body.size() < 2 + topic_length + 2) return;
        std::string topic(body.begin() + 2, body.begin() + 2 + static_cast<long>(topic_length));
        unsigned char id_high = body[2 + topic_length], id_low = body[3 + topic_length];
        // An empty text would be found in every topic, hence the first test.
        bool cut = !script.cut_on.empty() && topic.find(script.cut_on) != std::string::npos;
        // Logged before the answer goes out, so a client that has its PUBACK can rely on the line
        // being written.
        s.note("PUBLISH dup=" + std::to_string((head >> 3) & 1) + " id=" + std::to_string((id_high << 8) | id_low) +
               " topic=" + topic +
               (cut                ? " -> cut"
                : script.hold_acks ? " -> held"
                                   : " -> acked"));
        if (cut) return;
        if (!script.hold_acks) s.send({0x40, 0x02, id_high, id_low});
        break;
      }
      case 12: s.send({0xD0, 0x00}); break;  // PINGREQ
      case 14: s.note("DISCONNECT"); return;
      default: return;
    }
  }
}

}  // namespace

void ScriptedPeer::run() {
  while (!stopping_) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // stop() shuts the listener down, which ends the wait
    {
      std::lock_guard lock(connection_mutex_);
      // stop() may have run between accept4 and the lock, when connection_ was still -1 and it had
      // nothing to shut down.
      if (stopping_) {
        close(fd);
        break;
      }
      connection_ = fd;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    Session s{ssl, log_};
    if (SSL_accept(ssl) == 1) {
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      s.note(std::string("connection sni=") + (sni != nullptr ? sni : "(none)"));
      serve(s, script_);
      SSL_shutdown(ssl);
    } else {
      s.note("tls failed");
    }
    SSL_free(ssl);
    // Closing under the lock keeps stop() from shutting down a descriptor number that has since
    // been reused.
    std::lock_guard lock(connection_mutex_);
    connection_ = -1;
    close(fd);
  }
}

bool ScriptedPeer::start(const std::string& address, const std::string& cert_file, const std::string& key_file,
                         const PeerScript& script, const std::string& log_file) {
  sockaddr_storage where{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(8883);
    size = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(8883);
    size = sizeof *v6;
  } else {
    return false;
  }
  clear_port();
  // Writes to a connection the client has closed must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  int listener = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Leaves the same port free for an IPv4 listener.
  if (where.ss_family == AF_INET6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), size) != 0 || listen(listener, 16) != 0) {
    close(listener);
    return false;
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    close(listener);
    return false;
  }
  // An earlier thread reads these members without a lock, so it must end before they are replaced.
  stop();
  script_ = script;
  ctx_ = ctx;
  listener_ = listener;
  log_ = open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  stopping_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void ScriptedPeer::stop() {
  // A joinable thread marks a running peer, so a second stop() or the destructor after it does
  // nothing.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(connection_mutex_);
    stopping_ = true;
    // Shutdown wakes accept4 but keeps the descriptor valid until the thread is joined.
    shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
  }
  thread_.join();
  close(listener_);
  close(log_);
  SSL_CTX_free(ctx_);
  listener_ = log_ = -1;
  ctx_ = nullptr;
}

// printf repeats its format for each argument, so server.ext gets four lines, one per extension.
void make_test_certificates(const std::string& dir, const std::string& subject_alt_name) {
  shell(
      "cd " + dir +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt -days 1"
      " -subj '/CN=scripted peer CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
      " -subj /CN=scripted-peer 2>/dev/null"
      " && printf '%s\\n' 'subjectAltName=" +
      subject_alt_name +
      "' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=serverAuth > server.ext"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 0x1234 -days 1 -extfile server.ext"
      " -out server.crt 2>/dev/null");
}

}  // namespace hubtest

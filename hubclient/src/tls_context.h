// The client's own TLS settings, handed to libmosquitto as its SSL_CTX: TLS 1.2 at least, the
// server's chain verified against the trust store and its certificate against the host name from
// the connection string. The client connects to one numeric address at a time, so the host name
// is also put back into the ClientHello (SNI) in place of the address libmosquitto puts there.
#pragma once

#include "trust_store.h"

#include <memory>
#include <string>

using SSL_CTX = struct ssl_ctx_st;

namespace hubclient {

class TlsContext {
 public:
  // False (with the reason in *why) when there is no trust store or OpenSSL fails.
  bool make(const std::string& host, const TrustStore& trust, std::string* why);
  SSL_CTX* get() const { return ctx_.get(); }

  // Reads the trust store afresh (before each connection: a local hub makes a new CA each time
  // it starts). False with *why when it cannot be read.
  bool reload_trust(std::string* why);

 private:
  TrustStore trust_;
  struct Free {
    void operator()(SSL_CTX* ctx) const;
  };
  std::unique_ptr<std::string> host_;  // read by the handshake callback; stable address
  std::unique_ptr<SSL_CTX, Free> ctx_;
};

}  // namespace hubclient

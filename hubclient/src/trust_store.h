// Where the server's certificate is verified from: the system's trust store, as OpenSSL finds it
// by default, with its SSL_CERT_FILE and SSL_CERT_DIR overrides.
#pragma once

#include <string>

namespace hubclient {

struct TrustStore {
  std::string file;  // empty when there is none
  std::string dir;   // empty when there is none
};

TrustStore system_trust_store();

}  // namespace hubclient

// Where the server's certificate is verified from: the system's trust store, with OpenSSL's
// SSL_CERT_FILE and SSL_CERT_DIR overrides. On Linux that store is the file and folder OpenSSL
// finds by default; on Windows it is the system's ROOT certificate store, handed to OpenSSL.
#pragma once

#include <string>

using X509_STORE = struct x509_store_st;

namespace hubclient {

struct TrustStore {
  std::string file;           // empty when there is none
  std::string dir;            // empty when there is none
  bool system_roots = false;  // Windows: the certificates of the system's ROOT store
  bool empty() const { return file.empty() && dir.empty() && !system_roots; }
};

TrustStore system_trust_store();

// Puts the trusted certificates into store. False (with the reason in *why) when they cannot be
// read.
bool load_trust(const TrustStore& trust, X509_STORE* store, std::string* why);

}  // namespace hubclient

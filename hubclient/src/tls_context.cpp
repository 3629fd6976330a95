#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace hubclient {

namespace {

// At the start of each handshake, before the ClientHello is written: name the host, not the
// numeric address libmosquitto connected to, so that a hub behind one address for many names
// picks the right certificate.
void name_the_host(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* host = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (host != nullptr) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), host->c_str());
}

// OpenSSL's reason for the last failure, after the client's own words.
std::string with_reason(const char* what) {
  unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return what;
  char text[256];
  ERR_error_string_n(error, text, sizeof text);
  return std::string(what) + " (" + text + ")";
}

}  // namespace

bool TlsContext::reload_trust(std::string* why) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) {
    *why = "out of memory";
    return false;
  }
  SSL_CTX_set_cert_store(ctx_.get(), store);  // frees the previous store
  return load_trust(trust_, store, why);
}

void TlsContext::Free::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

bool TlsContext::make(const std::string& host, const TrustStore& trust, std::string* why) {
  host_ = std::make_unique<std::string>(host);
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = ctx_.get();
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    *why = with_reason("cannot set up TLS");
    return false;
  }
  trust_ = trust;
  if (trust.empty()) {
    *why = "no trusted certificates found (SSL_CERT_FILE, SSL_CERT_DIR or the system's store)";
    return false;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    *why = with_reason("cannot set up TLS");
    return false;
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  // Read whatever has arrived in one go rather than each record's header and body apart: a
  // burst of PUBACKs is then one read, not two per PUBACK.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_app_data(ctx, host_.get());
  SSL_CTX_set_info_callback(ctx, name_the_host);
  return true;
}

}  // namespace hubclient

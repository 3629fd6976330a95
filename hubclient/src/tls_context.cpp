#include "tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace hubclient {

namespace {

// At the start of each handshake, before the ClientHello is written: name the host, not the
// numeric address libmosquitto connected to, so that a hub behind one address for many names
// picks the right certificate. A hub given by its address gets no name at all (empty here): TLS
// allows no address literal as the server name, so the one libmosquitto put there is taken out.
void name_the_host(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* host = static_cast<const std::string*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (host == nullptr) return;
  const char* name = host->empty() ? nullptr : host->c_str();
  SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), name);
}

// Whether the host is an IPv4 address in its usual dotted form. OpenSSL's reading of an address
// takes trailing text too ("10.0.0.1.example" would read as 10.0.0.1), so the address it read
// must give back the host exactly; anything else is a name.
bool is_ipv4_address(const std::string& host) {
  ASN1_OCTET_STRING* address = a2i_IPADDRESS(host.c_str());
  ERR_clear_error();
  if (address == nullptr) return false;
  bool same = false;
  if (ASN1_STRING_length(address) == 4) {
    const unsigned char* b = ASN1_STRING_get0_data(address);
    const std::string text = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                             "." + std::to_string(b[3]);
    same = text == host;
  }
  ASN1_OCTET_STRING_free(address);
  return same;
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
  // A certificate names an address as IP:, never as DNS:, so an address is checked as one.
  const bool by_address = is_ipv4_address(host);
  host_ = std::make_unique<std::string>(by_address ? "" : host);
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
  const int checked = by_address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (checked != 1) {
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

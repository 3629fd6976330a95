#include "trust_store.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <sys/stat.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>
#endif

namespace hubclient {

namespace {

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The path when it names a file (or, with want_dir, a folder); empty otherwise.
std::string existing(const char* path, bool want_dir) {
  struct stat info {};
  if (path == nullptr || stat(path, &info) != 0 || ((info.st_mode & S_IFMT) == S_IFDIR) != want_dir) return {};
  return path;
}

const char* cannot_read = "cannot read the trusted certificates (SSL_CERT_FILE, SSL_CERT_DIR or the system's store)";

#ifdef _WIN32
// Every certificate of the system's ROOT store (the machine's and the user's), decoded by OpenSSL.
bool load_system_roots(X509_STORE* store, std::string* why) {
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) {
    *why = "cannot open the system's ROOT certificate store";
    return false;
  }
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(roots, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(roots, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a form OpenSSL does not read: not trusted here
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  if (added == 0) *why = "the system's ROOT certificate store holds no certificate OpenSSL can read";
  return added > 0;
}
#endif

}  // namespace

TrustStore system_trust_store() {
  const char* file_env = environment(X509_get_default_cert_file_env());
  const char* dir_env = environment(X509_get_default_cert_dir_env());
#ifdef _WIN32
  // The ROOT store unless one of the variables selects another.
  if (file_env == nullptr && dir_env == nullptr) return {{}, {}, true};
  return {existing(file_env, false), existing(dir_env, true)};
#else
  // libmosquitto loses its "use the OS certificates" setting when it reconnects (2.0.11), so the
  // client names the same file and folder explicitly.
  return {existing(file_env != nullptr ? file_env : X509_get_default_cert_file(), false),
          existing(dir_env != nullptr ? dir_env : X509_get_default_cert_dir(), true)};
#endif
}

bool load_trust(const TrustStore& trust, X509_STORE* store, std::string* why) {
#ifdef _WIN32
  if (trust.system_roots) return load_system_roots(store, why);
#endif
  if (X509_STORE_load_locations(store, trust.file.empty() ? nullptr : trust.file.c_str(),
                                trust.dir.empty() ? nullptr : trust.dir.c_str()) != 1) {
    *why = cannot_read;
    return false;
  }
  return true;
}

}  // namespace hubclient

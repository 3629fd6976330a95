#include "trust_store.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <sys/stat.h>

namespace hubclient {

namespace {

// OpenSSL's default location unless its environment variable names another.
std::string pick(const char* env_name, const char* fallback, bool want_dir) {
  const char* chosen = std::getenv(env_name);
  std::string path = chosen != nullptr && *chosen != '\0' ? chosen : fallback;
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode) != want_dir) return {};
  return path;
}

}  // namespace

TrustStore system_trust_store() {
  // libmosquitto loses its "use the OS certificates" setting when it reconnects (2.0.11), so the
  // client names the same file and folder explicitly.
  return {pick(X509_get_default_cert_file_env(), X509_get_default_cert_file(), false),
          pick(X509_get_default_cert_dir_env(), X509_get_default_cert_dir(), true)};
}

}  // namespace hubclient

// The device client's connection string, as an application hands it over: the input up to its
// first NUL byte. Settings taken are usable (a host name, a device id of the hub's rule, a key that
// is Base64) and read back the same from a string written of them; a reason for a refusal never
// repeats the string's text, which may hold the key.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <course_device_id.h>

#include "hubcodec/base64.h"
#include "connection_string.h"
#include "fuzz_support.h"

namespace {

// The words of every reason: the client's own, and the names of the keys it knows of.
bool own_word(std::string_view word) {
  static const std::set<std::string_view> words = {"no",
                                                   "connection",
                                                   "string",
                                                   "empty",
                                                   "pair",
                                                   "is",
                                                   "an",
                                                   "a",
                                                   "without",
                                                   "key",
                                                   "keys",
                                                   "not",
                                                   "supported",
                                                   "has",
                                                   "unsupported",
                                                   "case",
                                                   "sensitive",
                                                   "given",
                                                   "twice",
                                                   "value",
                                                   "for",
                                                   "missing",
                                                   "host",
                                                   "name",
                                                   "characters",
                                                   "device",
                                                   "id",
                                                   "cannot",
                                                   "have",
                                                   "Base64",
                                                   "HostName",
                                                   "DeviceId",
                                                   "SharedAccessKey",
                                                   "SharedAccessSignature",
                                                   "x509",
                                                   "ModuleId",
                                                   "GatewayHostName",
                                                   "SharedAccessKeyName"};
  if (word.find_first_not_of("0123456789") == std::string_view::npos) return true;  // a pair's position
  return words.contains(word);
}

bool alphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void check_reason(const std::string& reason, const std::string& text) {
  FUZZ_CHECK(!reason.empty(), text);
  for (std::size_t at = 0; at < reason.size();) {
    if (!alphanumeric(reason[at])) {
      FUZZ_CHECK(static_cast<unsigned char>(reason[at]) >= 0x20 && static_cast<unsigned char>(reason[at]) < 0x7F,
                 reason);
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < reason.size() && alphanumeric(reason[end])) ++end;
    FUZZ_CHECK(own_word(std::string_view(reason).substr(at, end - at)), reason);
    at = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);  // c_str() ends it at its first NUL
  const auto parsed = hubclient::parse_connection_string(text.c_str());
  if (const std::string* reason = std::get_if<std::string>(&parsed)) {
    check_reason(*reason, text);
    return 0;
  }
  const hubclient::ConnectionSettings& settings = std::get<hubclient::ConnectionSettings>(parsed);
  FUZZ_CHECK(!settings.host.empty() && settings.host.find_first_of(";/:@") == std::string::npos, settings.host);
  FUZZ_CHECK(course::is_device_id(settings.device_id), settings.device_id);
  FUZZ_CHECK(hubcodec::base64_decode(settings.key).has_value(), text);
  const std::string again =
      "HostName=" + settings.host + ";DeviceId=" + settings.device_id + ";SharedAccessKey=" + settings.key;
  const auto reparsed = hubclient::parse_connection_string(again.c_str());
  const auto* same = std::get_if<hubclient::ConnectionSettings>(&reparsed);
  FUZZ_CHECK(same != nullptr && same->host == settings.host && same->device_id == settings.device_id &&
                 same->key == settings.key,
             again);
  return 0;
}

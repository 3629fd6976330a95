// The device client's Base64, which reads device keys: the input is taken both as bytes to encode
// and as text to decode. Any bytes encode to a text that decodes back to them; a text that decodes
// is of the strict form, and encodes back to itself but for the unused low bits of its last group.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "hubcodec/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);

  const std::string encoded = hubcodec::base64_encode(input);
  FUZZ_CHECK(encoded.size() == (input.size() + 2) / 3 * 4, encoded);
  const std::optional<std::string> decoded = hubcodec::base64_decode(encoded);
  if (input.empty()) {
    FUZZ_CHECK(!decoded, encoded);  // an empty text is no key
  } else {
    FUZZ_CHECK(decoded && *decoded == input, encoded);
  }

  const std::optional<std::string> bytes = hubcodec::base64_decode(input);
  if (!bytes) return 0;
  FUZZ_CHECK(!input.empty() && input.size() % 4 == 0, input);
  const std::size_t padding = input.ends_with("==") ? 2 : input.ends_with("=") ? 1 : 0;
  FUZZ_CHECK(bytes->size() == input.size() / 4 * 3 - padding, input);
  const std::string again = hubcodec::base64_encode(*bytes);
  FUZZ_CHECK(again.size() == input.size(), again);
  // Only the last character before the padding may differ (in its unused bits).
  const std::size_t last = input.size() - padding - 1;
  FUZZ_CHECK(
      again.compare(0, last, input, 0, last) == 0 && again.compare(last + 1, padding, input, last + 1, padding) == 0,
      again);
  FUZZ_CHECK(hubcodec::base64_decode(again) == bytes, again);
  return 0;
}

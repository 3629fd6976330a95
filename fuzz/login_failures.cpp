// The broker's log as hubsim-log pairs its failures before a login with their addresses: the input
// is lines of the log; a small bound of addresses kept, so that it is met often. The file written
// is read back as it was.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "login_failures.h"

namespace {

bool printable_failure(const std::string& text) {
  for (const char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  constexpr std::size_t kept = 3;
  hubsim::LoginFailures failures(kept);
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\n', at), input.size());
    const std::string_view line = std::string_view(input).substr(at, end - at);
    at = end + 1;
    const bool recorded = failures.line(line);
    FUZZ_CHECK(failures.open_connections() <= hubsim::LoginFailures::max_open, line);
    FUZZ_CHECK(failures.last().size() <= kept, line);
    if (recorded) FUZZ_CHECK(!failures.last().empty(), line);
  }
  for (std::size_t i = 0; i < failures.last().size(); ++i) {
    const hubsim::LoginFailure& failure = failures.last()[i];
    FUZZ_CHECK(!failure.address.empty() && failure.address.size() <= 45, failure.address);
    FUZZ_CHECK(input.find(failure.address) != std::string::npos, failure.address);
    FUZZ_CHECK(failure.failure.size() <= hubsim::LoginFailures::max_failure_length, failure.failure);
    FUZZ_CHECK(printable_failure(failure.failure), failure.failure);
    for (std::size_t j = 0; j < i; ++j) FUZZ_CHECK(failures.last()[j].address != failure.address, failure.address);
  }
  // What the writer keeps, the next start reads back whole.
  hubsim::LoginFailures next(kept);
  next.load(failures.json_text());
  FUZZ_CHECK(next.json_text() == failures.json_text(), failures.json_text());
  // The kept file is outside input too: whatever it holds, what is read of it is of the bounds.
  hubsim::LoginFailures loaded(kept);
  loaded.load(input);
  FUZZ_CHECK(loaded.last().size() <= kept, "");
  for (const hubsim::LoginFailure& failure : loaded.last()) FUZZ_CHECK(printable_failure(failure.failure), failure.failure);
  return 0;
}

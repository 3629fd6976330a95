// A request's head as a client sends it to the hub's view, read with the server's parser and its
// bounds (request target, head, body length): the verdict is one of the view's, a head within its
// bounds has the parts it claims, and only the token itself lets a request in.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "view_http.h"
#include "view_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = fuzz::text_of(data, size);
  hubsim::view::ServerLimits limits;
  // Small bounds, so that inputs reach past them often.
  limits.line_bytes = 64;
  limits.head_bytes = 256;
  const hubsim::view::HeadReading reading = hubsim::view::read_head_bytes(input, limits);
  FUZZ_CHECK(reading.status == 0 || reading.status == 400 || reading.status == 414 || reading.status == 431, input);
  if (!reading.complete) {
    FUZZ_CHECK(reading.status == 0, input);
    return 0;
  }
  if (reading.status != 0) return 0;
  // Within the bounds: a head of at most head_bytes was read, so no part of it is longer.
  FUZZ_CHECK(!reading.method.empty() && reading.method.size() <= limits.head_bytes, input);
  FUZZ_CHECK(reading.path.size() <= limits.line_bytes, input);
  for (const auto& [name, value] : reading.query) FUZZ_CHECK(name.size() + value.size() <= limits.line_bytes, input);
  // A token the input does not hold never lets it in (the page and its files aside).
  const std::string token(64, 'f');
  std::string query_token;
  for (const auto& [name, value] : reading.query)
    if (name == "token") {
      query_token = value;
      break;
    }
  const bool in = hubsim::view::allowed(reading.method, nullptr, reading.query.empty() ? nullptr : &query_token, token);
  if (in) FUZZ_CHECK(query_token == token, input);
  return 0;
}

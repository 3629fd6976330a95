// A route's body as a service program sends it: the input's first byte picks the route (t: PATCH
// /twins/{id}, m: POST /twins/{id}/methods, q: POST /devices/query, whose next line is its
// x-ms-continuation), the rest is the body. Each is taken or refused with a text, never both, and
// what is taken is what the hub may be asked: a desired patch without the twin's own fields, a
// method with a name and a time-out within the cloud hub's bounds, a query with its page.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "service_bodies.h"

namespace service_bodies_api = hubsim::service_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string route(1, static_cast<char>(data[0]));
  const std::string body = fuzz::text_of(data + 1, size - 1);
  if (route == "t") {
    const service_bodies_api::TwinPatch read = service_bodies_api::read_twin_patch(body);
    FUZZ_CHECK(!read.refusal || !read.refusal->text.empty(), body);
    if (!read.refusal) {
      FUZZ_CHECK(read.desired.is_object() && !read.desired.contains("$version") && !read.desired.contains("$metadata"),
                 body);
    }
  } else if (route == "m") {
    const service_bodies_api::MethodCall read = service_bodies_api::read_method_call("dev", body);
    FUZZ_CHECK(!read.refusal || !read.refusal->text.empty(), body);
    if (!read.refusal) {
      const nlohmann::ordered_json& request = read.request.request;
      FUZZ_CHECK(read.request.error.empty() && request["op"] == "method" && request["method"].is_string() &&
                     !request["method"].get<std::string>().empty(),
                 body);
      const int timeout = request["timeout"].get<int>();
      FUZZ_CHECK(timeout >= service_bodies_api::min_method_timeout && timeout <= service_bodies_api::max_method_timeout,
                 body);
    }
  } else if (route == "q") {
    const auto [continuation, query] = fuzz::split_once(body, '\n');
    const service_bodies_api::QueryCall read = service_bodies_api::read_query_call(query, nullptr, &continuation);
    FUZZ_CHECK(read.refusal.has_value() != read.query.has_value(), body);
    if (read.query) {
      FUZZ_CHECK(read.page_items >= 1 && read.page_items <= service_bodies_api::max_page_items && read.start >= 0 &&
                     read.start <= service_bodies_api::max_continuation,
                 body);
    }
  }
  return 0;
}

// A device twin's file in the hub's state folder, as the hub reads it for dev1: the input is the
// file. A twin read from a file is written out as the hub saves it, and that text reads back to the
// same twin and the same text again: what the hub saves, a restarted hub can read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "twin.h"

namespace {

bool same(const hubsim::Twin& a, const hubsim::Twin& b) {
  return a.desired == b.desired && a.reported == b.reported && a.desired_version == b.desired_version &&
         a.reported_version == b.reported_version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  hubsim::Twin twin;
  std::string problem;
  if (!hubsim::parse_twin_file("dev1", text, twin, problem)) {
    FUZZ_CHECK(!problem.empty(), text);
    return 0;
  }
  FUZZ_CHECK(twin.desired.is_object() && twin.reported.is_object(), text);
  FUZZ_CHECK(twin.desired_version >= 1 && twin.reported_version >= 1, text);
  FUZZ_CHECK(!twin.desired.contains("$version") && !twin.reported.contains("$version"), text);
  FUZZ_CHECK(hubsim::patch_problem(twin.desired).empty() && hubsim::patch_problem(twin.reported).empty(), text);

  const std::string saved = hubsim::twin_file_text("dev1", twin);
  hubsim::Twin again;
  FUZZ_CHECK(hubsim::parse_twin_file("dev1", saved, again, problem), problem + ": " + saved);
  FUZZ_CHECK(same(again, twin), saved);
  FUZZ_CHECK(hubsim::twin_file_text("dev1", again) == saved, saved);
  // The file is dev1's alone.
  FUZZ_CHECK(!hubsim::parse_twin_file("dev2", saved, again, problem), saved);
  return 0;
}

// A device's record in the hub's records folder, as the hub reads it when it starts: the input is
// the file. A record read is written out as the hub saves it, and that text reads back to the same
// text again (what the hub saves, a restarted hub can read), with at most the sessions it keeps,
// each ended, and its reason printable.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  std::string problem;
  const auto record = hubsim::read_record(text, problem);
  if (!record) {
    FUZZ_CHECK(!problem.empty(), text);
    return 0;
  }
  const auto& [id, activity] = *record;
  FUZZ_CHECK(!id.empty(), text);
  FUZZ_CHECK(activity.sessions.size() <= hubsim::max_sessions, text);
  for (const hubsim::Session& session : activity.sessions) FUZZ_CHECK(!session.how.empty(), text);
  const std::string saved = hubsim::record_text(id, activity);
  std::string again_problem;
  const auto again = hubsim::read_record(saved, again_problem);
  FUZZ_CHECK(again && again->first == id, saved + again_problem);
  FUZZ_CHECK(hubsim::record_text(again->first, again->second) == saved, saved);
  return 0;
}

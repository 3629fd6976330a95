// A device's file of cloud-to-device messages waiting in the hub's state folder, as the hub reads
// it for dev1: the input is the file. Messages read from a file are written out as the hub saves
// them, and that text reads back to the same messages and the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "c2d.h"
#include "fuzz_support.h"

namespace {

bool same(const std::vector<hubsim::C2dMessage>& a, const std::vector<hubsim::C2dMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].message_id != b[i].message_id || a[i].topic != b[i].topic || a[i].body != b[i].body ||
        a[i].expiry != b[i].expiry)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzz::text_of(data, size);
  std::vector<hubsim::C2dMessage> waiting;
  std::string problem;
  if (!hubsim::parse_waiting_file("dev1", text, waiting, problem)) {
    FUZZ_CHECK(!problem.empty() && waiting.empty(), text);
    return 0;
  }
  // Only dev1's own messages: the hub sends each on the topic it holds.
  for (const hubsim::C2dMessage& message : waiting)
    FUZZ_CHECK(message.topic.starts_with("devices/dev1/messages/devicebound/"), message.topic);

  const std::string saved = hubsim::waiting_file_text("dev1", waiting);
  std::vector<hubsim::C2dMessage> again;
  FUZZ_CHECK(hubsim::parse_waiting_file("dev1", saved, again, problem), problem + ": " + saved);
  FUZZ_CHECK(same(again, waiting), saved);
  FUZZ_CHECK(hubsim::waiting_file_text("dev1", again) == saved, saved);
  FUZZ_CHECK(!hubsim::parse_waiting_file("dev2", saved, again, problem), saved);
  return 0;
}

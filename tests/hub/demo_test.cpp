// The telemetry demo (hubsim/demo.sh): skypost against a local hub of its own, with what the hub
// receives on lines starting with "hub> ".
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "local_hub.h"
#include "process.h"
#include "run_program.h"
#include "text_helpers.h"
#include "visible.h"

namespace {

TEST(Demo, ShowsEveryMessageTheHubReceivesOnItsOwnLine) {
  hubtest::use_built_plugin();
  // Starting the hub takes a while before the first line; the demo ends by itself.
  const hubtest::Finished outcome =
      hubtest::run(hubtest::Command{.argv = {hubtest::hubsim_script("demo.sh"), harness::program_path("skypost")},
                                    .unset = {"IOTHUB_DEVICE_CONNECTION_STRING"},
                                    .input = "\n"},
                   std::chrono::seconds(60));
  ASSERT_TRUE(outcome.exited) << harness::visible(outcome.out) << harness::visible(outcome.err);
  EXPECT_EQ(outcome.exit_status, 0) << harness::visible(outcome.err);

  // skypost's prompt has no line end: a monitor line that comes after it (the monitor can lag
  // behind on a busy machine) continues the prompt's line.
  std::string out = outcome.out;
  const std::string prompt = "Press any key to continue";
  if (const std::size_t at = out.find(prompt + "hub> "); at != std::string::npos) {
    out = out.substr(0, at + prompt.size()) + "\n" + out.substr(at + prompt.size());
  }
  // skypost ends its lines with CR LF, the hub's lines with LF alone.
  std::vector<std::string> lines = hubtest::lines_of(out);
  for (std::string& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  const std::string received = R"(hub> skypost-demo {"property_key": "property_value"} Hello from Windows Device)";
  EXPECT_EQ(hubtest::count_lines(lines, received), 5u) << harness::visible(outcome.out);
  for (const std::string& line : lines) {
    if (line.starts_with("hub> ")) {
      EXPECT_EQ(line, received);
    }
  }
  EXPECT_EQ(hubtest::count_lines(
                lines, "Confirmation callback received for message 5 with result IOTHUB_CLIENT_CONFIRMATION_OK"),
            1u)
      << harness::visible(outcome.out);
  // The hub and its monitor are gone once the demo ends: nothing listens on the port any more.
  const char* const probe = "bash -c '(exec 3<>/dev/tcp/127.0.0.1/8883) 2>/dev/null && echo open || echo closed'";
  EXPECT_EQ(hubtest::shell(probe), "closed");
}

}  // namespace

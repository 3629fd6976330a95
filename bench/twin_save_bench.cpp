// How long the broker's one thread is held by a reported patch, now that its answer waits until
// the twin is on the disk: the hub's twins answer N reported patches of one device against N
// twin requests of the same twin (which read it from memory), on the same disk, in one run. The
// ratio says what a save costs beside an answer that needs none; the median and the 99th
// percentile of a patch say how long every other device's traffic waits behind one.
//
// usage: hubsim_twin_bench [FOLDER [N]]   (FOLDER: where the state folder is made, default $TMPDIR
// or /tmp, which should be on the disk the hub's state folder lives on; N default 500)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hub_log.h"
#include "twins.h"

namespace {

using Clock = std::chrono::steady_clock;

void drop_line(hubsim::LogLevel, const std::string&) {}

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

// Milliseconds each request took, answer included.
std::vector<double> run(hubsim::Twins& twins, const std::string& topic_start, const std::string& body, int count) {
  std::vector<double> took;
  for (int i = 0; i < count; ++i) {
    const std::string topic = topic_start + std::to_string(i);
    const std::string payload = body.empty() ? body : "{\"n\":" + std::to_string(i) + ",\"fw\":\"1.2.3\"}";
    const auto started = Clock::now();
    const hubsim::Outbox out = twins.device_request("bench1", topic, payload, true);
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (out.size() != 1 || out[0].topic.find("/res/2") == std::string::npos) {
      std::fprintf(stderr, "hubsim_twin_bench: unexpected answer to %s\n", topic.c_str());
      std::exit(1);
    }
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string parent = argc > 1 ? argv[1] : (tmp != nullptr ? tmp : "/tmp");
  const int count = argc > 2 ? std::max(10, std::atoi(argv[2])) : 500;
  std::string pattern = parent + "/hubsim-twin-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("hubsim_twin_bench: cannot make a folder");
    return 1;
  }
  const std::string state = pattern;
  hubsim::set_log_sink(drop_line);
  hubsim::Twins twins;
  twins.open(state + "/twins");

  // Alternated in rounds, so that both meet the same state of the disk and the machine.
  std::vector<double> patches, gets;
  for (int round = 0; round < 5; ++round) {
    const std::vector<double> p = run(twins, "$iothub/twin/PATCH/properties/reported/?$rid=p", "x", count / 5);
    const std::vector<double> g = run(twins, "$iothub/twin/GET/?$rid=g", "", count / 5);
    patches.insert(patches.end(), p.begin(), p.end());
    gets.insert(gets.end(), g.begin(), g.end());
  }
  std::filesystem::remove_all(state);
  const double patch_median = percentile(patches, 0.5), get_median = percentile(gets, 0.5);
  std::printf("twin requests on %s, %zu of each:\n", parent.c_str(), patches.size());
  std::printf("  reported patch, saved durably: median %.3f ms, 99th percentile %.3f ms\n", patch_median,
              percentile(patches, 0.99));
  std::printf("  twin GET, from memory:         median %.3f ms, 99th percentile %.3f ms\n", get_median,
              percentile(gets, 0.99));
  std::printf("  ratio patch / GET (median): %.1f\n", patch_median / std::max(get_median, 1e-6));
  return 0;
}

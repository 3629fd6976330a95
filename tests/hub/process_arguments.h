// Samples the command lines of every process on the machine while a test runs, so that a test can
// show that no secret ever appeared in one (any user can read them in /proc/*/cmdline).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "text_helpers.h"

namespace hubtest {

class ProcessArguments {
 public:
  ProcessArguments() : sampler_([this] { sample(); }) {}
  ~ProcessArguments() { stop(); }
  ProcessArguments(const ProcessArguments&) = delete;
  ProcessArguments& operator=(const ProcessArguments&) = delete;

  void stop() {
    running_ = false;
    if (sampler_.joinable()) sampler_.join();
  }

  // Every distinct command line seen so far, its arguments joined by spaces.
  std::set<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void sample() {
    while (running_) {
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = read_file(entry.path() / "cmdline");
        for (char& c : line) c = c == '\0' ? ' ' : c;
        if (line.empty()) continue;
        std::lock_guard lock(mutex_);
        seen_.insert(line);
      }
      // Not a wait for anything: the pace of the sampling. Nothing announces a process that lives
      // a few milliseconds, such as one openssl run (the kernel's process events are not to be had
      // in the test program's own network namespace), so /proc is walked again and again; a
      // millisecond between walks catches such a process and leaves the processor to the
      // processes sampled. The test samples until it has seen the commands it looks for.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::set<std::string> seen_;
  std::thread sampler_;
};

}  // namespace hubtest

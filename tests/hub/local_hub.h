// A local hub for the length of one test program: started in a fresh state folder, with two
// monitors writing every message they receive to files, one in the text form and one in JSON.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "shell_output.h"

namespace hubtest {

struct LocalHub {
  std::string scripts = HUBSIM_DIR;  // the hub's start, stop, add-device and watch scripts
  std::string state;                 // the state folder of this run
  std::string watch_output;          // what the text monitor has printed so far
  std::string json_output;           // what the JSON monitor has printed so far

  void start() {
    using namespace std::chrono_literals;
    setenv("HUBSIM_PLUGIN", HUBSIM_PLUGIN_FILE, 1);
    state = shell("mktemp -d");
    // Without a network namespace of its own (see own_network.cpp), another hub test may hold the
    // port for a while.
    std::string started;
    for (int i = 0; i < 120; ++i) {
      started = shell(scripts + "/start.sh " + state + " 2>&1");
      if (started.find("already in use") == std::string::npos) break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_EQ(started, "CA file: " + state + "/ca.crt");
    watch_output = state + "/watch.out";
    json_output = state + "/watch.json";
    start_monitor("", watch_output);
    start_monitor("--json ", json_output);
  }

  // Starts watch.sh in the background and waits until it has subscribed.
  void start_monitor(const std::string& options, const std::string& output) const {
    using namespace std::chrono_literals;
    std::remove((state + "/watch.ready").c_str());
    std::system((scripts + "/watch.sh " + options + state + " > " + output + " 2>&1 &").c_str());
    for (int i = 0; i < 200 && !std::ifstream(state + "/watch.ready"); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::ifstream(state + "/watch.ready")) << read_file(output);
  }

  void stop() {
    shell(scripts + "/stop.sh " + state);
    shell("rm -rf " + state);
  }

  // Registers a device and gives its connection string.
  std::string add_device(const std::string& id) const { return shell(scripts + "/add-device.sh " + state + " " + id); }
};

}  // namespace hubtest

#include "room_network.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "text_helpers.h"

namespace hubtest {

namespace {

using namespace std::chrono_literals;

// Runs a command to its end; its error output when it failed, empty when it succeeded.
std::string failure_of(const std::vector<std::string>& argv) {
  const Finished finished = run(Command{argv}, 20s);
  if (finished.exited && finished.exit_status == 0) return "";
  std::string line;
  for (const std::string& word : argv) line += (line.empty() ? "" : " ") + word;
  return line + ": " + (finished.err.empty() ? "failed" : finished.err);
}

// How many mounts this process's mount namespace has at /etc/hosts (a container may have one).
int hosts_mounts_here() {
  int count = 0;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT ...": the fifth field.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == "/etc/hosts") ++count;
  }
  return count;
}

}  // namespace

std::unique_ptr<Room> Room::make(std::string& why) {
  if (geteuid() != 0) {
    why = "the room (two network namespaces joined by a virtual Ethernet link) needs root";
    return nullptr;
  }
  std::unique_ptr<Room> room(new Room);
  room->folder_ = std::filesystem::temp_directory_path() / ("hub-room-" + std::to_string(getpid()));
  std::filesystem::remove_all(room->folder_);
  std::filesystem::create_directories(room->folder_);
  const std::string hosts = room->folder_ + "/hosts";
  std::ofstream(hosts) << "127.0.0.1\tlocalhost\n::1\tlocalhost\n" << hub_address << '\t' << hub_name << '\n';

  // The student's side: a process in a network and a mount namespace of its own, whose /etc/hosts
  // is the file above; it stays until the room ends. Its mounts must not reach this side: they are
  // made private. In a chroot (whose root is no mount point, so that its propagation cannot be
  // changed) they are left as they are, and the room is made only when its mount did not reach
  // this side (where it did, it is taken back at once).
  const std::string side = "mount --bind \"$1\" /etc/hosts && ip link set lo up && echo ready && exec sleep 100000";
  const std::vector<std::vector<std::string>> ways = {
      {"unshare", "--net", "--mount", "--propagation", "private"},
      {"unshare", "--net", "--mount", "--propagation", "unchanged"},
  };
  std::string said;
  const int hosts_mounts_before = hosts_mounts_here();
  for (const std::vector<std::string>& way : ways) {
    Command command{way};
    for (const std::string& word : {std::string("--"), std::string("sh"), std::string("-c"), side, std::string("sh"), hosts})
      command.argv.push_back(word);
    room->student_ = std::make_unique<Process>(command);
    if (room->student_->wait_for("ready", 20s)) {
      if (hosts_mounts_here() == hosts_mounts_before) break;
      run(Command{{"umount", "/etc/hosts"}}, 10s);
      said += (said.empty() ? "" : "; ") + std::string("its hosts file would reach this machine too");
    } else {
      said += (said.empty() ? "" : "; ") + room->student_->err();
    }
    room->student_.reset();
  }
  if (!room->student_) {
    why = "no student's machine: " + said;
    return nullptr;
  }
  const std::string pid = std::to_string(room->student_->pid());
  room->student_network_ = open(("/proc/" + pid + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (room->student_network_ < 0) {
    why = "cannot open the student's network namespace";
    return nullptr;
  }
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "add", "room-hub", "type", "veth", "peer", "name", "room-student", "netns", pid},
      {"ip", "address", "add", std::string(hub_address) + "/24", "dev", "room-hub"},
      {"ip", "link", "set", "room-hub", "up"},
      {"nsenter", "--target", pid, "--net", "ip", "address", "add", std::string(student_address) + "/24", "dev",
       "room-student"},
      {"nsenter", "--target", pid, "--net", "ip", "link", "set", "room-student", "up"},
  };
  for (const std::vector<std::string>& step : steps) {
    why = failure_of(step);
    if (!why.empty()) return nullptr;
  }
  // The link carries packets once both of its ends are up.
  const bool up = wait_until(
      [&] {
        const Finished shown = run(Command{room->enter_words_with({"ip", "-o", "link", "show", "room-student"})}, 10s);
        return shown.out.find("LOWER_UP") != std::string::npos;
      },
      20s);
  if (!up) {
    why = "the link to the student's machine does not come up";
    return nullptr;
  }
  return room;
}

Room::~Room() {
  if (student_network_ >= 0) close(student_network_);
  student_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::vector<std::string> Room::enter_words() const {
  // Into its namespaces, with its root folder (in a chroot, the chroot's, not the namespace's own)
  // and this test's working folder.
  return {"nsenter",      "--target", std::to_string(student_->pid()), "--net", "--mount", "--root",
          "--wd=" + std::filesystem::current_path().string(), "--"};
}

std::vector<std::string> Room::enter_words_with(std::vector<std::string> argv) const {
  std::vector<std::string> words = enter_words();
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

Command Room::on_students_machine(Command command) const {
  command.argv = enter_words_with(command.argv);
  return command;
}

void Room::on_students_network(const std::function<void()>& work) const {
  std::thread student([&] {
    if (setns(student_network_, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot join the student's network";
      return;
    }
    work();
  });
  student.join();
}

}  // namespace hubtest

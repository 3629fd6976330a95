// A classroom on one computer: the test program's own network namespace (own_network.cpp) is the
// teacher's machine, where the hub runs; a second network namespace, joined to it by a virtual
// Ethernet pair, is a student's machine. Each side has an address of the test's own, and on the
// student's side alone the hub's name resolves (a hosts file in a mount namespace of that side), as
// a room's DNS, or a student's own hosts file, would have it.
//
// Only root can make namespaces and links; elsewhere (or where the machine does not allow them) the
// room cannot be made, and the tests that need it say so and are skipped.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace hubtest {

class Room {
 public:
  static constexpr const char* hub_address = "10.77.0.1";
  static constexpr const char* student_address = "10.77.0.2";
  static constexpr const char* hub_name = "hub.room.test";

  // Makes the student's side and joins it to this one; null, with `why`, when it cannot be made.
  static std::unique_ptr<Room> make(std::string& why);
  ~Room();  // the student's side ends, and its end of the link with it
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // The command run on the student's machine (its network and its files).
  Command on_students_machine(Command command) const;
  // The words that run a command there (nsenter ...), for a shell command line.
  std::vector<std::string> enter_words() const;
  std::vector<std::string> enter_words_with(std::vector<std::string> argv) const;
  // Runs `work` on a thread that has joined the student's network: the sockets it opens (and the
  // threads it starts, which inherit the namespace) are the student's. Returns when it has run.
  void on_students_network(const std::function<void()>& work) const;

 private:
  Room() = default;
  std::string folder_;  // the hosts file of the student's side
  std::unique_ptr<Process> student_;  // holds the student's namespaces open
  int student_network_ = -1;          // its network namespace, for setns
};

}  // namespace hubtest

// Under Wine, the Wine server opens the sockets of every program it serves, in the server's own
// network namespace. A hub test program runs in a namespace of its own (own_network.cpp), where
// its hubs listen, so its Windows programs need a Wine server started there: a Wine prefix of the
// test program's own, made from the test run's prepared prefix (the "wine" fixture's), whose server
// starts in this namespace with the first program and ends with the object.
#pragma once

#include <string>
#include <vector>

namespace hubtest {

class OwnWinePrefix {
 public:
  // Makes the prefix in `folder` (which must not exist) from harness::wine_prefix() and points
  // WINEPREFIX at it, so that the programs the test runs use it. A gtest failure when it cannot.
  // `enter`: the words that put a command into another machine's namespaces (Room::enter_words),
  // where its server then runs.
  explicit OwnWinePrefix(const std::string& folder, std::vector<std::string> enter = {});
  // Ends its server (and every program still running in it); the folder is left to the caller.
  ~OwnWinePrefix();
  OwnWinePrefix(const OwnWinePrefix&) = delete;
  OwnWinePrefix& operator=(const OwnWinePrefix&) = delete;

  // Runs a Wine program (reg, ...) with these arguments in the prefix; true when it succeeded.
  bool run(const std::string& arguments) const;

 private:
  std::string folder_;
  std::string wine_;
  std::string wineserver_;
  std::string enter_;  // in front of every command, quoted
};

}  // namespace hubtest

#include "own_wine.h"

#include "run_program.h"
#include "text_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace hubtest {

namespace {

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

}  // namespace

OwnWinePrefix::OwnWinePrefix(const std::string& folder, std::vector<std::string> enter) : folder_(folder) {
  for (const std::string& word : enter) enter_ += in_quotes(word) + " ";
  const char* wine = std::getenv("WINE");
  wine_ = wine != nullptr ? wine : "wine";
  wineserver_ = std::filesystem::path(wine_).parent_path() / "wineserver";
  if (!std::filesystem::exists(wineserver_)) wineserver_ = "wineserver";
  const std::string from = harness::wine_prefix();
  if (!std::filesystem::is_directory(from + "/drive_c")) {
    ADD_FAILURE() << "no prepared Wine prefix in " << from;
    return;
  }
  // The system's files (most of the prefix's size) are shared as hard links: Wine only reads them.
  // Everything else, the registry files above all, which the server rewrites in place, is copied.
  const std::string copy =
      "cp -al " + in_quotes(from) + " " + in_quotes(folder_) + " && find " + in_quotes(folder_) +
      " -type f -links +1 ! -path " + in_quotes(folder_ + "/drive_c/windows/*") + " ! -path " +
      in_quotes(folder_ + "/drive_c/Program Files*") +
      " -exec sh -c 'for f; do cp -p \"$f\" \"$f.copy\" && mv -f \"$f.copy\" \"$f\"; done' sh {} + && echo made";
  // The prepared prefix may still be written by the Wine server of the run that made it (its
  // registry saved, its temporary files removed) while this copies it: a copy that met a file
  // going away is made again, within a deadline.
  bool made = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !made && std::chrono::steady_clock::now() < deadline;) {
    std::filesystem::remove_all(folder_);
    made = shell(copy) == "made";
  }
  if (!made) {
    ADD_FAILURE() << "cannot copy the Wine prefix " << from;
    return;
  }
  setenv("WINEPREFIX", folder_.c_str(), 1);
  // The server starts here, in this network namespace; the first program then starts at once.
  if (!run("wineboot")) ADD_FAILURE() << "Wine does not start in " << folder_;
}

OwnWinePrefix::~OwnWinePrefix() {
  shell("WINEPREFIX=" + in_quotes(folder_) + " " + enter_ + in_quotes(wineserver_) + " -k >/dev/null 2>&1");
}

bool OwnWinePrefix::run(const std::string& arguments) const {
  return shell("WINEPREFIX=" + in_quotes(folder_) + " WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' " + enter_ +
               in_quotes(wine_) + " " + arguments + " </dev/null >/dev/null 2>&1 && echo done") == "done";
}

}  // namespace hubtest

// The hub's durable writes, one a run, for a test that watches their steps with sync_shim.c
// preloaded (it cannot be loaded into the test program itself, which has started by then).
//   durable_write_probe write PATH TEXT   replaces PATH with TEXT (write_file_durably)
//   durable_write_probe remove PATH       removes PATH (remove_file_durably)
// Exits 0 when done, 1 with the error on standard error, 2 for a wrong usage.
#include <cstdio>
#include <string>

#include "state_files.h"

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  std::string error;
  bool done = false;
  if (what == "write" && argc == 4) {
    done = hubsim::write_file_durably(argv[2], argv[3], error);
  } else if (what == "remove" && argc == 3) {
    done = hubsim::remove_file_durably(argv[2], error);
  } else {
    std::fprintf(stderr, "usage: durable_write_probe write PATH TEXT | remove PATH\n");
    return 2;
  }
  if (!done) std::fprintf(stderr, "%s\n", error.c_str());
  return done ? 0 : 1;
}

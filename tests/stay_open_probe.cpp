// Prints its argument, with no line end, and keeps its console open as the drills do: the platform
// test's program for what a program that stays open tells the harness.
#include <cstdio>

#include "console.h"

int main(int argc, char** argv) {
  std::printf("%s", argc > 1 ? argv[1] : "");
  keep_console_open();
}

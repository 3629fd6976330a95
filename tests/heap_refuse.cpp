// A heap shim that the heap tests preload into a program (LD_PRELOAD) on glibc hosts.
//
// HEAP_REFUSE=<program>:<malloc|calloc|realloc>[:N]  In the program of that name (not in a
//   launcher such as valgrind), the Nth call of that function made from main on (N = 1 when left
//   out) returns null with errno ENOMEM, as a heap that has run out would; calls made while the
//   libraries start up are not counted, so N names the program's own requests.
// HEAP_END_AT_IDLE=<status>  When the program settles into its endless wait (a sleep of a minute
//   or more), the process ends with exit(status) instead. A program that never ends can then be
//   run under valgrind, whose leak report at that moment shows what the program still holds.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dlfcn.h>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
}

namespace {

enum Kind { kMalloc, kCalloc, kRealloc, kNone };

bool started = false;  // main has begun
long calls[3] = {0, 0, 0};

// Reads HEAP_REFUSE without allocating (getenv, strncmp and strtol do not use the heap).
bool refuse(Kind kind) {
  if (!started) {
    return false;
  }
  ++calls[kind];
  const char* setting = std::getenv("HEAP_REFUSE");
  if (setting == nullptr) {
    return false;
  }
  const std::size_t program = std::strlen(program_invocation_short_name);
  if (std::strncmp(setting, program_invocation_short_name, program) != 0 || setting[program] != ':') {
    return false;
  }
  setting += program + 1;
  static const char* const names[] = {"malloc", "calloc", "realloc"};
  const std::size_t length = std::strlen(names[kind]);
  if (std::strncmp(setting, names[kind], length) != 0 || (setting[length] != '\0' && setting[length] != ':')) {
    return false;
  }
  const long nth = setting[length] == ':' ? std::strtol(setting + length + 1, nullptr, 10) : 1;
  if (calls[kind] != nth) {
    return false;
  }
  errno = ENOMEM;
  return true;
}

void end_if_idle(const timespec* duration) {
  const char* status = std::getenv("HEAP_END_AT_IDLE");
  if (status != nullptr && duration != nullptr && duration->tv_sec >= 60) {
    std::exit(std::atoi(status));
  }
}

using Main = int (*)(int, char**, char**);
Main program_main = nullptr;

int counted_main(int argc, char** argv, char** envp) {
  started = true;
  return program_main(argc, argv, envp);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) { return refuse(kMalloc) ? nullptr : __libc_malloc(size); }
void* calloc(std::size_t count, std::size_t size) { return refuse(kCalloc) ? nullptr : __libc_calloc(count, size); }
void* realloc(void* block, std::size_t size) { return refuse(kRealloc) ? nullptr : __libc_realloc(block, size); }

int nanosleep(const timespec* duration, timespec* rest) {
  end_if_idle(duration);
  using Next = int (*)(const timespec*, timespec*);
  static Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "nanosleep"));
  return next(duration, rest);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* duration, timespec* rest) {
  if (flags == 0) {
    end_if_idle(duration);
  }
  using Next = int (*)(clockid_t, int, const timespec*, timespec*);
  static Next next = reinterpret_cast<Next>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  return next(clock, flags, duration, rest);
}

// Wraps the program's main so that only the program's own heap requests are counted.
using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);
int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(), void (*rtld_fini)(),
                      void* stack_end) {
  program_main = main;
  const auto next = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
  return next(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"

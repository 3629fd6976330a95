/* Preloaded (LD_PRELOAD) into a program whose writes a test watches, so that the steps that make a
 * file durable can be seen: a flush left out or made in the wrong order leaves the file's content
 * as it should be, and only a power cut would tell. Each fsync, fdatasync, rename and unlink the
 * program makes is appended as a line to the file that HUB_SYNC_LOG names:
 *   fsync PATH / fdatasync PATH   (PATH: what /proc/self/fd shows for the descriptor)
 *   rename FROM TO / unlink PATH  (the paths as the program gave them)
 * HUB_SYNC_FAIL makes calls of one kind fail with EIO, without being made: "fsync-file" (an fsync
 * or fdatasync of anything but a folder), "fsync-folder" (of a folder) or "rename". Failed calls
 * are logged too, with " failed" after them. Without HUB_SYNC_LOG nothing is logged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

typedef int (*fd_call)(int);
typedef int (*path_call)(const char*);
typedef int (*two_paths_call)(const char*, const char*);

/* The next definition of NAME after this one (the C library's). */
static void* next_definition(const char* name) { return dlsym(RTLD_NEXT, name); }

static int failing(const char* kind) {
  const char* fail = getenv("HUB_SYNC_FAIL");
  return fail != NULL && strcmp(fail, kind) == 0;
}

static void logged(const char* call, const char* first, const char* second, int failed) {
  const char* log = getenv("HUB_SYNC_LOG");
  if (log == NULL || *log == '\0') return;
  char line[2 * PATH_MAX + 64];
  const int size = snprintf(line, sizeof line, "%s %s%s%s%s\n", call, first, second != NULL ? " " : "",
                            second != NULL ? second : "", failed ? " failed" : "");
  if (size <= 0 || (size_t)size >= sizeof line) return;
  const int saved = errno;
  const int file = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (file >= 0) {
    /* One write of one line: lines of several threads do not mix. */
    if (write(file, line, (size_t)size) != size) { /* a line lost shows as a step missing */ }
    close(file);
  }
  errno = saved;
}

static int synced(const char* call, int fd) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = readlink(link, path, sizeof path - 1);
  path[size > 0 ? size : 0] = '\0';
  struct stat status;
  const int folder = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
  const int fail = failing(folder ? "fsync-folder" : "fsync-file");
  logged(call, path, NULL, fail);
  if (fail) {
    errno = EIO;
    return -1;
  }
  void* next = next_definition(call);
  fd_call real;
  memcpy(&real, &next, sizeof real); /* ISO C has no cast from an object pointer to a function's */
  return real(fd);
}

int fsync(int fd) { return synced("fsync", fd); }

int fdatasync(int fd) { return synced("fdatasync", fd); }

int rename(const char* from, const char* to) {
  const int fail = failing("rename");
  logged("rename", from, to, fail);
  if (fail) {
    errno = EIO;
    return -1;
  }
  void* next = next_definition("rename");
  two_paths_call real;
  memcpy(&real, &next, sizeof real);
  return real(from, to);
}

int unlink(const char* path) {
  logged("unlink", path, NULL, 0);
  void* next = next_definition("unlink");
  path_call real;
  memcpy(&real, &next, sizeof real);
  return real(path);
}

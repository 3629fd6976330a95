/* Preloaded (LD_PRELOAD) into a hub test program and every process it starts when the program
 * cannot have a network of its own (an ordinary user, a machine without network namespaces; see
 * own_network.cpp): a socket bound or connected to port 8883, at any address, goes to the port in
 * HUB_TEST_PORT instead, which the test program holds for itself. The broker, the scripts, the
 * clients and the tests' own devices all speak of port 8883 as they do everywhere else, and hub
 * test programs run side by side on one machine's loopback, each with hubs of its own. The service
 * API's ports (443, and 8443 where 443 cannot be bound) go in the same way to HUB_TEST_PORT + 400,
 * which the test program holds with it (own_network.cpp). Without HUB_TEST_PORT (or with a value
 * that is no port) nothing changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

enum { hub_port = 8883, service_port = 443, service_fallback_port = 8443, service_port_offset = 400 };

/* Looked up by own_network.cpp: the shim is loaded. */
int course_hub_port_shim(void) { return 1; }

/* The port that takes 8883's place, or 0 for none. Read once; every thread reads the same value. */
static in_port_t moved_port(void) {
  static int port = -1;
  int known = __atomic_load_n(&port, __ATOMIC_ACQUIRE);
  if (known < 0) {
    const char* text = getenv("HUB_TEST_PORT");
    char* end = NULL;
    long value = text != NULL ? strtol(text, &end, 10) : 0;
    known = text != NULL && *text != '\0' && *end == '\0' && value > 0 && value < 65536 ? (int)value : 0;
    __atomic_store_n(&port, known, __ATOMIC_RELEASE);
  }
  return (in_port_t)known;
}

/* The port that takes PORT's place (network order): PORT itself when it is none of the hub's. */
static in_port_t moved_to(in_port_t port, in_port_t own) {
  if (port == htons(hub_port)) return htons(own);
  if (port == htons(service_port) || port == htons(service_fallback_port)) return htons(own + service_port_offset);
  return port;
}

/* The address to use: ADDRESS itself, or its copy in COPY with the port moved. */
static const struct sockaddr* moved(const struct sockaddr* address, socklen_t size,
                                    struct sockaddr_storage* copy) {
  const in_port_t port = moved_port();
  if (port == 0 || address == NULL) return address;
  if (address->sa_family == AF_INET && size >= (socklen_t)sizeof(struct sockaddr_in)) {
    struct sockaddr_in v4;
    memcpy(&v4, address, sizeof v4);
    if (moved_to(v4.sin_port, port) == v4.sin_port) return address;
    v4.sin_port = moved_to(v4.sin_port, port);
    memcpy(copy, &v4, sizeof v4);
    return (const struct sockaddr*)copy;
  }
  if (address->sa_family == AF_INET6 && size >= (socklen_t)sizeof(struct sockaddr_in6)) {
    struct sockaddr_in6 v6;
    memcpy(&v6, address, sizeof v6);
    if (moved_to(v6.sin6_port, port) == v6.sin6_port) return address;
    v6.sin6_port = moved_to(v6.sin6_port, port);
    memcpy(copy, &v6, sizeof v6);
    return (const struct sockaddr*)copy;
  }
  return address;
}

typedef int (*socket_call)(int, const struct sockaddr*, socklen_t);

/* The next definition of NAME after this one (the C library's), looked up once into CACHE. */
static socket_call next_call(void** cache, const char* name) {
  void* found = __atomic_load_n(cache, __ATOMIC_ACQUIRE);
  if (found == NULL) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(cache, found, __ATOMIC_RELEASE);
  }
  socket_call call;
  memcpy(&call, &found, sizeof call); /* ISO C has no cast from an object pointer to a function's */
  return call;
}

/* With _GNU_SOURCE, glibc declares the address that connect and bind take, for C, as a union of
 * every kind of socket address's pointer (a transparent union); its generic member is __sockaddr__. */
#if defined(__USE_GNU) && defined(__GNUC__)
#define GENERIC_ADDRESS(address) ((address).__sockaddr__)
#else
#define GENERIC_ADDRESS(address) (address)
#endif

int connect(int fd, __CONST_SOCKADDR_ARG address, socklen_t size) {
  static void* next = NULL;
  struct sockaddr_storage copy;
  return next_call(&next, "connect")(fd, moved(GENERIC_ADDRESS(address), size, &copy), size);
}

int bind(int fd, __CONST_SOCKADDR_ARG address, socklen_t size) {
  static void* next = NULL;
  struct sockaddr_storage copy;
  return next_call(&next, "bind")(fd, moved(GENERIC_ADDRESS(address), size, &copy), size);
}

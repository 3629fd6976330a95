// Every fuzz target in one program, for the sanitizer build: fuzz_replay TARGET FOLDER_OR_FILE...
// replays the inputs through the target of that name (the name of its source file). The targets'
// files are compiled here as one, each with its entry point renamed, so that the hub's and the
// JSON library's templates are compiled once for all of them; the fuzz build (libFuzzer) still
// makes one program of each.
#include <cstdio>
#include <cstring>

#include "replay_main.h"

// The macro renames the entry point as the file is included. Each entry point seen here is extern
// "C", so two left under the one name would clash as a second definition. The #undef after each
// include frees the macro for its next value. Since the files become one translation unit, their
// unnamed namespaces are one too: a helper such as device_key in sas_token.cpp must not be defined
// again by another file in this list.
#define LLVMFuzzerTestOneInput fuzz_input_user_name
#include "user_name.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_sas_token
#include "sas_token.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_telemetry_topic
#include "telemetry_topic.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_device_request
#include "device_request.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_owner_request
#include "owner_request.cpp"
#undef LLVMFuzzerTestOneInput

// owner_request.cpp and registry_file.cpp each bring an ordered_json into the shared unnamed
// namespace, which compiles only while both names mean the same type.
#define LLVMFuzzerTestOneInput fuzz_input_registry_file
#include "registry_file.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_roster
#include "roster.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_twin_file
#include "twin_file.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_record_file
#include "record_file.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_waiting_file
#include "waiting_file.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_json_input
#include "json_input.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_connection_string
#include "connection_string.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_base64
#include "base64.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_method_call
#include "method_call.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_twin_message
#include "twin_message.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_c2d_properties
#include "c2d_properties.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_view_input
#include "view_input.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_broker_log
#include "broker_log.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_device_topic
#include "device_topic.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_device_login
#include "device_login.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_class_status
#include "class_status.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_service_token
#include "service_token.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_service_query
#include "service_query.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_connection_counts
#include "connection_counts.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_login_failures
#include "login_failures.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_view_request
#include "view_request.cpp"
#undef LLVMFuzzerTestOneInput

#define LLVMFuzzerTestOneInput fuzz_input_service_bodies
#include "service_bodies.cpp"
#undef LLVMFuzzerTestOneInput

namespace {

// Pairs the word given on the command line with the renamed entry point it runs.
struct Target {
  // Compared whole and case-sensitively, so it must be spelled just as the user types it.
  const char* name;
  // replay_inputs drops the returned value, so a target can report a finding only by ending the
  // process.
  int (*run)(const std::uint8_t* data, std::size_t size);
};

// A new target needs an include block above and a row here. A row without its block does not
// compile, but a block without its row builds and can never be chosen.
const Target targets[] = {
    {"user_name", fuzz_input_user_name},
    {"sas_token", fuzz_input_sas_token},
    {"telemetry_topic", fuzz_input_telemetry_topic},
    {"device_request", fuzz_input_device_request},
    {"owner_request", fuzz_input_owner_request},
    {"registry_file", fuzz_input_registry_file},
    {"roster", fuzz_input_roster},
    {"twin_file", fuzz_input_twin_file},
    {"waiting_file", fuzz_input_waiting_file},
    {"record_file", fuzz_input_record_file},
    {"json_input", fuzz_input_json_input},
    {"connection_string", fuzz_input_connection_string},
    {"base64", fuzz_input_base64},
    {"method_call", fuzz_input_method_call},
    {"twin_message", fuzz_input_twin_message},
    {"c2d_properties", fuzz_input_c2d_properties},
    {"view_input", fuzz_input_view_input},
    {"broker_log", fuzz_input_broker_log},
    {"device_topic", fuzz_input_device_topic},
    {"device_login", fuzz_input_device_login},
    {"class_status", fuzz_input_class_status},
    {"service_token", fuzz_input_service_token},
    {"service_query", fuzz_input_service_query},
    {"connection_counts", fuzz_input_connection_counts},
    {"login_failures", fuzz_input_login_failures},
    {"view_request", fuzz_input_view_request},
    {"service_bodies", fuzz_input_service_bodies}};

}  // namespace

int main(int argc, char** argv) {
  for (const Target& target : targets) {
    // The count is tested first because argv[1] is a null pointer when no argument was given, and
    // strcmp must not get one.
    if (argc >= 2 && std::strcmp(argv[1], target.name) == 0) {
      // Puts the program's name where the target's was, so that the array from argv + 1 looks like
      // a full argument list. For "fuzz_replay roster seeds", argc 3 becomes 2 and replay_inputs
      // sees "fuzz_replay", "seeds".
      argv[1] = argv[0];
      // With a target but no folder or file, the count passed on is 1, and replay_inputs prints
      // its own usage and returns 2.
      return replay_inputs(target.run, argc - 1, argv + 1);
    }
  }
  // Reached when the target is absent or matches no row.
  std::fprintf(stderr, "usage: %s TARGET FOLDER_OR_FILE...\nTARGET: one of", argv[0]);
  for (const Target& target : targets) std::fprintf(stderr, " %s", target.name);
  std::fprintf(stderr, "\n");
  // The same status replay_inputs gives for a usage error, so a mistyped target cannot pass for a
  // finished replay.
  return 2;
}

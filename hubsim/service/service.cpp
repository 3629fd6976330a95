// The local hub's service side, for its scripts: logs in as the hub's owner and asks the plugin to
// send a cloud-to-device message, call a direct method, change desired properties or show a twin.
//
// usage: hubsim-service STATE_DIR USER PORT SCRIPT COMMAND ARGS...
//   c2d ID BODY [NAME=VALUE...]
//   method ID METHOD [PAYLOAD_JSON|-] [TIMEOUT_S]
//   desired ID PATCH_JSON
//   twin ID
//   enabled ID true|false  lets the device in or keeps it out, as set-device-enabled.sh does
//   remove ID             takes the device out of the hub (remove-device.sh)
//   status text|json|csv  every registered device's state (class-status.sh)
// SCRIPT is the name messages start with (the script that runs it). The password is read from
// STATE_DIR/owner.password, never from the command line.
//
// usage: hubsim-service file-name ID...
// needs no hub: prints, one a line, the name of the file each device's connection string is
// written to (add-class.sh).
//
// usage: hubsim-service roster SCRIPT ROSTER
// needs no hub: prints each device of add-class.sh's roster as ID, file name and student's name.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <course_device_id.h>

#include "hubcodec/hex.h"
#include "json_input.h"
#include "password_file.h"
#include "roster.h"
#include "service_requests.h"
#include "state_files.h"
#include "status.h"

namespace {

using json = nlohmann::ordered_json;

struct Exchange {
  std::string request;
  std::string reply;
  bool replied = false;
  int refused = -1;  // CONNACK code when the hub refused the login
  bool gone = false;
};

std::string script = "hubsim-service";

int fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", script.c_str(), message.c_str());
  return 1;
}

// The request for the plugin from the command's arguments; a message on failure.
std::string build_request(const std::vector<std::string>& args, json& request, int& wait_s) {
  const std::string& command = args[0];
  hubsim::ServiceRequest made;
  if (command == "status") {
    if (args.size() != 2 || (args[1] != "text" && args[1] != "json" && args[1] != "csv"))
      return "usage: status text|json|csv";
    made = hubsim::status_request();
  } else if (args.size() < 2) {
    return "no device id given";
  } else if (command == "c2d") {
    if (args.size() < 3) return "no message body given";
    std::vector<std::pair<std::string, std::string>> properties(args.size() - 3);
    for (std::size_t i = 3; i < args.size(); ++i) {
      const std::string problem = hubsim::read_property(args[i], properties[i - 3]);
      if (!problem.empty()) return problem;
    }
    made = hubsim::c2d_request(args[1], args[2], properties);
  } else if (command == "method") {
    if (args.size() < 3 || args.size() > 5) return "usage: ID METHOD [PAYLOAD_JSON] [TIMEOUT_S]";
    // "-": from standard input (a command line argument cannot hold the largest payloads).
    std::string payload = args.size() > 3 ? args[3] : "null";
    if (payload == "-") payload.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    made = hubsim::method_request(args[1], args[2], payload, args.size() > 4 ? args[4] : "30");
  } else if (command == "desired") {
    if (args.size() != 3) return "usage: ID PATCH_JSON";
    made = hubsim::desired_request(args[1], args[2]);
  } else if (command == "twin") {
    if (args.size() != 2) return "usage: ID";
    made = hubsim::twin_request(args[1]);
  } else if (command == "enabled") {
    if (args.size() != 3 || (args[2] != "true" && args[2] != "false")) return "usage: ID true|false";
    made = hubsim::enabled_request(args[1], args[2] == "true");
  } else if (command == "remove") {
    if (args.size() != 2) return "usage: ID";
    made = hubsim::remove_request(args[1]);
  } else {
    return "unknown command '" + command + "'";
  }
  request = std::move(made.request);
  wait_s = made.wait_s;
  return made.error;
}

// The answer's numbers as the script prints them: what the hub answers is read as outside JSON, a
// field of another type than its own (or none) reading as 0.
long long number_field(const json& answer, const std::string& name, long long high) {
  return hubsim::whole_number_field(answer, name, 0, high).value.value_or(0);
}

// remove-device.sh's line (its offline path says the same).
std::string removal_text(const std::string& id, bool twin, bool record, unsigned long long waiting, bool connected) {
  std::vector<std::string> parts = {"its key"};
  if (twin) parts.push_back("its twin");
  if (record) parts.push_back("its record");
  if (waiting > 0) parts.push_back(std::to_string(waiting) + (waiting == 1 ? " waiting message" : " waiting messages"));
  std::string list = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) list += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return "removed device '" + id + "': " + list + "; " + (connected ? "its connection is cut, and " : "") +
         "it is refused from now on";
}

// What the script prints for the plugin's answer; the exit status.
int report(const std::vector<std::string>& args, const json& answer) {
  const std::string& command = args[0];
  const std::string& id = args[1];
  const int status = static_cast<int>(hubsim::whole_number_field(answer, "status", 100, 599).value.value_or(500));
  if (command == "method" && answer.contains("payload")) {
    std::printf("%s\n", json{{"status", status}, {"payload", answer["payload"]}}.dump().c_str());
    return 0;
  }
  if (status == 404 && answer.contains("registered") && answer["registered"] == false)
    return fail("no device '" + id + "' is registered");
  if (status != 200) return fail(std::to_string(status) + ": " + hubsim::text_of(answer, "message", "the hub refused"));
  if (command == "c2d") {
    const std::string message_id = hubsim::text_of(answer, "messageId", "");
    if (hubsim::text_of(answer, "result", "") == "sent") {
      std::printf("sent: message %s to device '%s'\n", message_id.c_str(), id.c_str());
    } else {
      std::printf(
          "queued: message %s kept for device '%s' (%s); it is sent when the device subscribes, "
          "within 1 hour (%d waiting)\n",
          message_id.c_str(), id.c_str(), hubsim::text_of(answer, "reason", "").c_str(),
          static_cast<int>(number_field(answer, "waiting", INT32_MAX)));
    }
  } else if (command == "desired") {
    std::printf("desired properties of '%s' at version %lld; %s\n", id.c_str(), number_field(answer, "version", INT64_MAX),
                hubsim::flag_of(answer, "delivered")
                    ? "the patch was sent to the device"
                    : "the device is not subscribed to them: its next twin request shows them");
  } else if (command == "twin") {
    std::printf("%s\n", (answer.contains("twin") ? answer["twin"] : json(nullptr)).dump(2).c_str());
  } else if (command == "enabled") {
    std::printf("device '%s' %s\n", id.c_str(), hubsim::flag_of(answer, "enabled") ? "enabled" : "disabled");
  } else if (command == "remove") {
    std::printf("%s\n", removal_text(id, hubsim::flag_of(answer, "twin"), hubsim::flag_of(answer, "record"),
                                     static_cast<unsigned long long>(number_field(answer, "waitingMessages", INT64_MAX)),
                                     hubsim::flag_of(answer, "connected"))
                            .c_str());
  } else if (command == "status") {
    const json devices = answer.contains("devices") ? answer["devices"] : json::array();
    if (id == "json") {
      std::printf("%s\n", json{{"hubStarted", answer.contains("hubStarted") ? answer["hubStarted"] : json(nullptr)},
                               {"devices", devices}}
                               .dump(2, ' ', false, json::error_handler_t::replace)
                               .c_str());
    } else {
      // The table for a teacher's eyes, in the time of the room's clock; the CSV for programs, in UTC.
      const std::string table = id == "csv" ? hubsim::status_csv(devices) : hubsim::status_table(devices, hubsim::local_text);
      std::fwrite(table.data(), 1, table.size(), stdout);
    }
  }
  return 0;
}

// ---- Connection files (add-class.sh) ----

// Windows takes these as devices, not files, whatever follows their first dot (NUL.txt is NUL).
bool reserved_on_windows(const std::string& name) {
  std::string base = name.substr(0, name.find('.'));
  for (char& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '0' && base[3] <= '9';
}

// A name that Linux and Windows both keep as it is. A '%' counts as unsafe too: it is the escape of
// the hub's names for device files, so that no id's own name can be another id's escaped one.
bool safe_file_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name == "." || name == ".." || name.back() == '.' || name.back() == ' ')
    return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|%").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return !reserved_on_windows(name);
}

// The file of a device's connection string: the id itself where that is a safe name, else the name
// of the device's files in the hub's state folder (its twin's), which only a device name of
// Windows can still make unsafe: then its first character is escaped too (%43ON.connection, which
// decodes to the same id), the readable start of a name with a hash (state_files.h) shortened to
// keep it within 255 bytes. Empty where no name fits (an id that escapes to about 244 bytes and
// starts with such a device name).
std::string connection_file_name(const std::string& id) {
  const std::string suffix = ".connection";
  if (safe_file_name(id)) return id + suffix;
  std::string name = hubsim::device_file_name(id, suffix);
  if (!reserved_on_windows(name)) return name;
  std::string escaped_first = "%";
  hubcodec::append_hex(escaped_first, static_cast<unsigned char>(name[0]), hubcodec::HexLetters::upper);
  name = escaped_first + name.substr(1);
  while (name.size() > 255) {
    const std::size_t tilde = name.find('~');
    if (tilde == std::string::npos || tilde <= 3) return "";
    // The start ends with a whole escape or a plain character: it is cut by one of them.
    const std::size_t cut = name[tilde - 3] == '%' ? 3 : 1;
    name.erase(tilde - cut, cut);
  }
  return name;
}

int print_file_names(const std::vector<std::string>& ids) {
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    if (!course::is_device_id(id)) return fail("'" + id + "' is not a valid device id");
    names.push_back(connection_file_name(id));
    if (names.back().empty()) return fail("no file name fits device id '" + id + "'");
  }
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : fail("cannot write the file names");
}

// add-class.sh's roster, read (roster.h): each device as "ID<TAB>FILE<TAB>NAME" a line, or every
// problem (the first 20, and how many more), each as "ROSTER:N: why", and status 1.
int print_roster(const std::string& path) {
  // One byte over the limit is enough to tell a roster that is over it.
  std::ifstream file(path, std::ios::binary);
  std::string text(hubsim::max_roster_size + 1, '\0');
  if (!file.read(text.data(), static_cast<std::streamsize>(text.size())) && !file.eof())
    return fail("cannot read the roster '" + path + "'");
  text.resize(static_cast<std::size_t>(file.gcount()));
  const hubsim::Roster roster = hubsim::read_roster(text, connection_file_name);
  if (!roster.problems.empty()) {
    constexpr std::size_t shown = 20;
    for (std::size_t i = 0; i < roster.problems.size() && i < shown; ++i) {
      const hubsim::RosterProblem& problem = roster.problems[i];
      fail(path + (problem.line > 0 ? ":" + std::to_string(problem.line) : std::string()) + ": " + problem.why);
    }
    if (roster.problems.size() > shown) fail("and " + std::to_string(roster.problems.size() - shown) + " more");
    return fail("nothing is registered or written: " + std::to_string(roster.problems.size()) +
                (roster.problems.size() == 1 ? " problem" : " problems") + " in " + path);
  }
  for (const hubsim::RosterEntry& entry : roster.entries)
    std::printf("%s\t%s\t%s\n", entry.id.c_str(), entry.file.c_str(), entry.name.c_str());
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : fail("cannot write the roster's devices");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "file-name") return print_file_names({argv + 2, argv + argc});
  // hubsim-service state-file-name ID (needs no hub): the name of the device's twin and waiting
  // messages files, for remove-device.sh when no hub runs.
  if (argc == 3 && std::string(argv[1]) == "state-file-name") {
    if (!course::is_device_id(argv[2])) return fail("'" + std::string(argv[2]) + "' is not a valid device id");
    std::printf("%s\n", hubsim::device_file_name(argv[2], ".json").c_str());
    return 0;
  }
  // hubsim-service removal-text ID TWIN RECORD WAITING (no hub): remove-device.sh's line when no hub runs.
  if (argc == 6 && std::string(argv[1]) == "removal-text") {
    std::printf("%s\n", removal_text(argv[2], std::string(argv[3]) == "true", std::string(argv[4]) == "true",
                                      std::stoull(argv[5]), false)
                            .c_str());
    return 0;
  }
  // hubsim-service roster SCRIPT FILE (needs no hub)
  if (argc == 4 && std::string(argv[1]) == "roster") {
    script = argv[2];
    return print_roster(argv[3]);
  }
  if (argc < 7) {
    std::fprintf(stderr, "usage: hubsim-service STATE_DIR USER PORT SCRIPT COMMAND ARGS...\n");
    return 2;
  }
  const std::string state = argv[1], user = argv[2];
  const int port = std::stoi(argv[3]);
  script = argv[4];
  const std::vector<std::string> args(argv + 5, argv + argc);
  json request;
  int wait_s = 10;
  const std::string problem = build_request(args, request, wait_s);
  if (!problem.empty()) return fail(problem);
  const std::string password = hubsim::read_password_file(state + "/owner.password");
  if (password.empty()) return fail("no hub has been started in '" + state + "'");

  Exchange exchange{request.dump(), "", false, -1, false};
  mosquitto_lib_init();
  const std::string client_id = "hubsim/owner/" + std::to_string(getpid());
  mosquitto* client = mosquitto_new(client_id.c_str(), true, &exchange);
  if (client == nullptr) return fail("cannot make an MQTT client");
  mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_tls_set(client, (state + "/ca.crt").c_str(), nullptr, nullptr, nullptr, nullptr);
  mosquitto_username_pw_set(client, user.c_str(), password.c_str());
  mosquitto_connect_callback_set(client, [](mosquitto* self, void* data, int code) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (code != 0) {
      exchange.refused = code;
      return;
    }
    mosquitto_publish(self, nullptr, "$hubsim/request", static_cast<int>(exchange.request.size()),
                      exchange.request.data(), 1, false);
  });
  mosquitto_message_callback_set(client, [](mosquitto*, void* data, const mosquitto_message* message) {
    auto& exchange = *static_cast<Exchange*>(data);
    if (std::string(message->topic) != "$hubsim/reply") return;
    exchange.reply.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    exchange.replied = true;
  });
  mosquitto_disconnect_callback_set(client,
                                    [](mosquitto*, void* data, int) { static_cast<Exchange*>(data)->gone = true; });

  int status = 1;
  if (mosquitto_connect(client, "localhost", port, 60) != MOSQ_ERR_SUCCESS) {
    status = fail("cannot reach the hub on localhost:" + std::to_string(port) + " (is it started?)");
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    while (!exchange.replied && exchange.refused < 0 && !exchange.gone && std::chrono::steady_clock::now() < deadline) {
      if (mosquitto_loop(client, 100, 1) != MOSQ_ERR_SUCCESS) exchange.gone = true;
    }
    if (exchange.replied) {
      const json answer = json::parse(exchange.reply, nullptr, false);
      status = answer.is_object() ? report(args, answer) : fail("the hub's answer is not JSON");
    } else if (exchange.refused >= 0) {
      status = fail(std::string("the hub refused the owner's login: ") + mosquitto_connack_string(exchange.refused));
    } else {
      status = fail("no answer from the hub");
    }
    mosquitto_disconnect(client);
  }
  mosquitto_destroy(client);
  mosquitto_lib_cleanup();
  return status;
}

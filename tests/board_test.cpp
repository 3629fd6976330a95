// The board applications, run on the host build of the board's application library: the debug
// log is standard error, the manifest comes from $APPLIBS_MANIFEST (or beside the executable), and
// every value a GPIO line takes is appended to $APPLIBS_GPIO_TRACE. With COURSE_TARGET=board-arm the
// same tests run against the build for the board's 32-bit Arm processor, under qemu-arm
// (tests/CMakeLists.txt).
#include <array>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <elf.h>

#include "program_case.h"
#include "run_program.h"

#ifndef COURSE_BOARD_ARM_BIN_DIR_DEFAULT
#define COURSE_BOARD_ARM_BIN_DIR_DEFAULT ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What an executable was built for, from its ELF header.
struct Processor {
  int word_class = ELFCLASSNONE;  // ELFCLASS32 or ELFCLASS64: the size of a pointer
  int byte_order = ELFDATANONE;
  int machine = EM_NONE;
  bool arm_hard_float = false;  // Arm: floating-point arguments pass in floating-point registers
  bool operator==(const Processor&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Processor& p) {
  return os << "{class " << p.word_class << ", byte order " << p.byte_order << ", machine " << p.machine
            << (p.arm_hard_float ? ", hard-float" : "") << "}";
}

Processor processor_of(const fs::path& executable) {
  std::array<unsigned char, sizeof(Elf32_Ehdr)> header{};
  std::ifstream file(executable, std::ios::binary);
  if (!file.read(reinterpret_cast<char*>(header.data()), header.size()) ||
      std::memcmp(header.data(), ELFMAG, SELFMAG) != 0 || header[EI_DATA] != ELFDATA2LSB) {
    return {};
  }
  auto little_endian = [&](std::size_t offset, std::size_t size) {
    unsigned long value = 0;
    for (std::size_t i = size; i-- > 0;) value = value << 8 | header[offset + i];
    return value;
  };
  Processor processor{header[EI_CLASS], header[EI_DATA],
                      static_cast<int>(little_endian(offsetof(Elf32_Ehdr, e_machine), 2)), false};
  if (processor.word_class == ELFCLASS32 && processor.machine == EM_ARM) {
    processor.arm_hard_float = (little_endian(offsetof(Elf32_Ehdr, e_flags), 4) & EF_ARM_ABI_FLOAT_HARD) != 0;
  }
  return processor;
}

// The build under test. By default the programs of this test's own build, for this processor;
// with COURSE_TARGET=board-arm, the board's: 32-bit Arm (4-byte pointers), hard-float.
bool arm_target() {
  const char* target = std::getenv("COURSE_TARGET");
  return target != nullptr && std::string(target) == "board-arm";
}

Processor expected_processor() {
  if (arm_target()) return {ELFCLASS32, ELFDATA2LSB, EM_ARM, true};
  return processor_of("/proc/self/exe");
}

std::size_t expected_pointer_bytes() { return arm_target() ? 4 : sizeof(void*); }

// Where a board application of the build under test is: the Arm build's folder is
// $COURSE_BIN_DIR or the one the test build was configured with.
std::string board_program(const std::string& name) {
  if (!arm_target()) return harness::program_path(name);
  const char* dir = std::getenv("COURSE_BIN_DIR");
  const std::string folder = dir != nullptr && *dir != '\0' ? dir : COURSE_BOARD_ARM_BIN_DIR_DEFAULT;
  if (folder.empty()) throw std::runtime_error("COURSE_TARGET=board-arm needs COURSE_BIN_DIR");
  return folder + "/" + name;
}

// The applications are built for the processor and pointer size of the build under test, so that
// one build cannot pass as another. A row names the application.
class BuiltFor : public ::testing::TestWithParam<harness::Row> {};

TEST_P(BuiltFor, TheProcessorOfTheBuildUnderTest) {
  const std::string program = board_program(GetParam().name);
  ASSERT_TRUE(fs::exists(program)) << program << " does not exist: is that build built?";
  EXPECT_EQ(processor_of(program), expected_processor());
}

INSTANTIATE_TEST_SUITE_P(Applications, BuiltFor,
                         ::testing::Values(harness::Row{"blinker"}, harness::Row{"boardscores"}), harness::RowName());

// A fresh folder for one test's manifest and trace, removed afterwards.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "board_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

struct TraceEntry {
  long long milliseconds;
  int gpio;
  int value;
};

// The values the simulated lines took, in order; none when the trace file does not exist.
std::vector<TraceEntry> read_trace(const fs::path& path) {
  std::vector<TraceEntry> entries;
  std::ifstream file(path);
  for (TraceEntry entry{}; file >> entry.milliseconds >> entry.gpio >> entry.value;) entries.push_back(entry);
  return entries;
}

std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

const std::string start_line =
    "\nVisit https://[^ \n]+ for extensible samples to use as a starting point for full applications\\.\n";

std::string error_line(int error) {
  return "Error opening GPIO: " + std::string(std::strerror(error)) + " (" + std::to_string(error) +
         "). Check that app_manifest.json includes the GPIO used.\n";
}

struct RefusedCase : harness::Row {
  std::optional<std::string> manifest;  // none: no manifest file at all
  std::string reason;                   // pattern of the library's debug-log line; empty: none
};

const std::string malformed =
    "applibs: the application manifest [^\n]+ is malformed \\([^\n]+\\); no capabilities granted\n";

const RefusedCase refused[] = {
    {"other_gpios_listed", R"({"Name": "blinker", "Capabilities": {"Gpio": [7, 9, 80]}})", ""},
    {"empty_gpio_list", R"({"Capabilities": {"Gpio": []}})", ""},
    {"no_gpio_capability", R"({"Capabilities": {"Uart": ["ISU0"]}})", ""},
    {"no_capabilities", R"({"SchemaVersion": 1, "Name": "blinker"})", ""},
    {"missing_manifest", std::nullopt,
     "applibs: cannot read the application manifest [^\n]+ \\([^\n]+\\); no capabilities granted\n"},
    {"not_json", R"({"Capabilities": {"Gpio": [8,}})",
     "applibs: the application manifest [^\n]+ is not valid JSON \\([^\n]+\\); no capabilities granted\n"},
    // Line names must be resolved to numbers when the application is packaged.
    {"gpio_as_text", R"({"Capabilities": {"Gpio": ["8"]}})", malformed},
    {"gpio_not_a_list", R"({"Capabilities": {"Gpio": 8}})", malformed},
    {"negative_gpio", R"({"Capabilities": {"Gpio": [-8, 8]}})", malformed},
    // The largest GPIO number is a number like any other; one past it, or a fraction, is not one.
    {"largest_gpio_number", R"({"Capabilities": {"Gpio": [2147483647]}})", ""},
    {"gpio_number_past_the_largest", R"({"Capabilities": {"Gpio": [2147483648, 8]}})", malformed},
    {"gpio_as_fraction", R"({"Capabilities": {"Gpio": [8.0]}})", malformed},
    {"capabilities_not_an_object", R"({"Capabilities": [{"Gpio": [8]}]})", malformed},
    {"manifest_not_an_object", R"([{"Capabilities": {"Gpio": [8]}}])", malformed},
};

class BlinkerRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(BlinkerRefused, ReportsTheErrorExitsWithOneAndNeverDrivesTheLine) {
  const RefusedCase& row = GetParam();
  Scratch scratch;
  const fs::path manifest = scratch.dir / "app_manifest.json";
  const fs::path trace = scratch.dir / "gpio.trace";
  if (row.manifest) std::ofstream(manifest) << *row.manifest;

  const harness::Outcome outcome =
      harness::run({.program = board_program("blinker"),
                    .env = {{"APPLIBS_MANIFEST", manifest.string()}, {"APPLIBS_GPIO_TRACE", trace.string()}}});

  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex(start_line + row.reason + escaped(error_line(EACCES)))))
      << outcome.err;
  harness::expect_ending(outcome, harness::returns(1));
  EXPECT_TRUE(read_trace(trace).empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BlinkerRefused, ::testing::ValuesIn(refused), harness::RowName());

TEST(Blinker, WithItsOwnManifestOpensLine8HighThenTogglesItEverySecond) {
  Scratch scratch;
  const fs::path trace = scratch.dir / "gpio.trace";
  // An empty APPLIBS_MANIFEST leaves the manifest that the build put beside the executable. It runs
  // on until it is ended: a second to start, five to blink.
  const harness::Outcome outcome =
      harness::run({.program = board_program("blinker"),
                    .env = {{"APPLIBS_MANIFEST", ""}, {"APPLIBS_GPIO_TRACE", trace.string()}},
                    .limit = 6000ms});

  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(std::regex_match(outcome.err, std::regex(start_line))) << outcome.err;
  harness::expect_ending(outcome, harness::runs_on());

  const std::vector<TraceEntry> entries = read_trace(trace);
  // Opened high, driven low at once, then high and low a second apart: five seconds of watching
  // give the opening value and at least five more.
  ASSERT_GE(entries.size(), 6u);
  for (const TraceEntry& entry : entries) EXPECT_EQ(entry.gpio, 8);
  EXPECT_EQ(entries[0].value, 1);
  EXPECT_EQ(entries[1].value, 0);
  EXPECT_LT(entries[1].milliseconds - entries[0].milliseconds, 500);
  for (std::size_t i = 2; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].value, 1 - entries[i - 1].value) << "entry " << i;
    const long long phase = entries[i].milliseconds - entries[i - 1].milliseconds;
    EXPECT_GE(phase, 999) << "entry " << i;
    EXPECT_LE(phase, 1500) << "entry " << i;
  }
  EXPECT_GE(entries.back().milliseconds - entries[1].milliseconds, 4000);
}

// An address as %p prints it: with or without 0x, in either case of hex digits.
std::uintptr_t address(const std::string& text) { return static_cast<std::uintptr_t>(std::stoull(text, nullptr, 16)); }

TEST(Boardscores, LogsItsStartPrintsTheWalkOverTheScoresAndStaysOpen) {
  const harness::Outcome outcome = harness::run({.program = board_program("boardscores")});

  EXPECT_EQ(outcome.err, "High Level Application\n");
  const std::string at = "(?:0x|0X)?([0-9a-fA-F]+)\n";
  const std::string value = "(-?[0-9]+)\n";
  std::string shape;
  for (const char* element : {"scores", "scores\\[1\\]", "scores\\[3\\]"}) {
    shape += std::string(element) + " address is " + at + "scoreptr is pointing to score address " + at +
             "scoreptr is currently pointing to the value " + value;
  }
  std::smatch lines;
  ASSERT_TRUE(std::regex_match(outcome.out, lines, std::regex(shape))) << outcome.out;

  // Four bytes of pointer hold every address the program prints.
  if (expected_pointer_bytes() == 4) {
    for (int line : {1, 2, 4, 5, 7, 8}) EXPECT_LE(address(lines[line]), 0xffffffffu) << "line " << line;
  }
  const std::uintptr_t scores = address(lines[1]);
  EXPECT_EQ(address(lines[2]), scores);
  EXPECT_EQ(lines[3], "4");
  EXPECT_EQ(address(lines[4]), scores + 4);
  EXPECT_EQ(address(lines[5]), scores + 4);
  EXPECT_EQ(lines[6], "6");
  EXPECT_EQ(address(lines[7]), scores + 12);
  EXPECT_EQ(address(lines[8]), scores + 12);
  EXPECT_EQ(lines[9], "10");
  harness::expect_ending(outcome, harness::stays_open());
}

}  // namespace

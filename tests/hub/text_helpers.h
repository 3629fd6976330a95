// Small text helpers of the hub tests: what a command prints, what a file holds, lines, counts and
// connection strings. The one copy every hub test program uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace hubtest {

// Standard output of `sh -c COMMAND` (run as process.h runs every program), without its trailing
// line ends.
std::string shell(const std::string& command);

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// The lines of a text split at every `end`, without it; text after the last end is a last line.
std::vector<std::string> lines_of(const std::string& text, const std::string& end = "\n");

// How often a piece occurs in a text (overlapping occurrences count).
std::size_t count_of(const std::string& text, const std::string& piece);

// How many of the lines are exactly this line.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line);

// True when the text holds this whole line (ended by a line feed).
bool has_line(const std::string& text, const std::string& line);

// Waits until a file holds the text at least `times` times, or the limit passes (woken by every
// change in the file's folder); gives the file's content as last read.
std::string wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit,
                          std::size_t times = 1);

// The key of a connection string "HostName=...;DeviceId=...;SharedAccessKey=KEY".
std::string key_of(const std::string& connection_string);

// The same connection string with another key.
std::string with_key(const std::string& connection_string, const std::string& key);

// The connection string with another HostName.
std::string with_host(const std::string& connection_string, const std::string& host);

// The signature of a token "SharedAccessSignature sr=...&sig=SIG&se=...", percent-encoded as in
// the token.
std::string signature_of(const std::string& token);

// A text with every %XX replaced by its byte.
std::string percent_decoded(const std::string& text);

}  // namespace hubtest

/*
 * Runs shell commands, reads and watches files, and takes apart the lines, connection strings and
 * tokens that the hub tests compare. The string functions keep no state and signal a missing part
 * by an empty or unchanged result instead of an error. Waiting for text in a file is built on
 * reading the whole file again and counting.
 */
#include "text_helpers.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "process.h"

namespace hubtest {

namespace {
const std::string key_name = "SharedAccessKey=";
}

std::string shell(const std::string& command) {
  // Long enough for the slowest command the tests give (a Wine prefix's first start on a busy
  // machine); a command still running then has hung.
  const Finished run = hubtest::run(Command{.argv = {"/bin/sh", "-c", command}}, std::chrono::seconds(240));
  // A command that hangs fails the test but does not stop it; what it printed until then is still
  // returned.
  EXPECT_TRUE(run.exited) << "still running after 240 s, ended: " << command;
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // An empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b". The end must not be
  // empty, or the search would never move on.
  for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size()) {
    lines.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // Moves on by one character, not by the piece's length, so "aa" is found twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool has_line(const std::string& text, const std::string& line) {
  // The added line feed lets the first line match like the others. A last line still without its
  // line feed does not match, so a half-written line is not taken for a whole one.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::string wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit,
                          std::size_t times) {
  std::string content;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // The folder is watched, not the file, so the file need not exist yet; until then it reads as
  // empty.
  wait_until(
      [&] {
        content = read_file(path);
        return count_of(content, text) >= times;
      },
      limit, {folder.empty() ? "." : folder});
  return content;
}

// Takes everything to the end of the string, so the key must be the last field.
std::string key_of(const std::string& connection_string) {
  const std::size_t at = connection_string.find(key_name);
  return at == std::string::npos ? std::string() : connection_string.substr(at + key_name.size());
}

std::string with_key(const std::string& connection_string, const std::string& key) {
  // Drops whatever followed the old key. Without a key field, the new one is added at the end with
  // no ";" before it.
  return connection_string.substr(0, connection_string.find(key_name)) + key_name + key;
}

std::string with_host(const std::string& connection_string, const std::string& host) {
  const std::string name = "HostName=";
  const std::size_t start = connection_string.find(name);
  if (start == std::string::npos) return connection_string;
  const std::size_t value = start + name.size();
  const std::size_t end = connection_string.find(';', value);
  // Keeps the fields after the host: "HostName=a;DeviceId=d" with host b becomes
  // "HostName=b;DeviceId=d".
  return connection_string.substr(0, value) + host + (end == std::string::npos ? "" : connection_string.substr(end));
}

std::string signature_of(const std::string& token) {
  const std::size_t at = token.find("sig=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 4;
  // Without a following "&" the length is larger than what is left, and substr stops at the end of
  // the token.
  return token.substr(start, token.find('&', start) - start);
}

std::string percent_decoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands, also at the very end of the
    // text.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // "%2B" becomes "+", while a plain "+" stays a plus and is not read as a space.
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace hubtest

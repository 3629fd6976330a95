#include "text_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace hubtest {

namespace {
const std::string key_name = "SharedAccessKey=";
}

std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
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
  for (std::size_t at; (at = text.find(end, start)) != std::string::npos; start = at + end.size()) {
    lines.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::string wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit,
                          std::size_t times) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string content = read_file(path);
  while (count_of(content, text) < times && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    content = read_file(path);
  }
  return content;
}

std::string key_of(const std::string& connection_string) {
  const std::size_t at = connection_string.find(key_name);
  return at == std::string::npos ? std::string() : connection_string.substr(at + key_name.size());
}

std::string with_key(const std::string& connection_string, const std::string& key) {
  return connection_string.substr(0, connection_string.find(key_name)) + key_name + key;
}

std::string with_host(const std::string& connection_string, const std::string& host) {
  const std::string name = "HostName=";
  const std::size_t start = connection_string.find(name);
  if (start == std::string::npos) return connection_string;
  const std::size_t value = start + name.size();
  const std::size_t end = connection_string.find(';', value);
  return connection_string.substr(0, value) + host + (end == std::string::npos ? "" : connection_string.substr(end));
}

std::string signature_of(const std::string& token) {
  const std::size_t at = token.find("sig=");
  if (at == std::string::npos) return "";
  const std::size_t start = at + 4;
  return token.substr(start, token.find('&', start) - start);
}

std::string percent_decoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

}  // namespace hubtest

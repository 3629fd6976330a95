#include "bounded.h"

#include <cerrno>

namespace {

enum class LineRead { stored, too_long, no_buffer, end_of_input };

// Reads one line of standard input without its line end into `buffer`.
LineRead read_line(char* buffer, rsize_t size) {
  if (buffer == nullptr || size == 0) {
    return LineRead::no_buffer;
  }
  rsize_t length = 0;
  bool too_long = false;
  int c = std::getchar();
  if (c == EOF) {
    buffer[0] = '\0';
    return LineRead::end_of_input;
  }
  // The whole line is consumed even when it does not fit, so that its rest is never taken for
  // the next input.
  while (c != EOF && c != '\n') {
    if (length + 1 < size) {
      buffer[length++] = static_cast<char>(c);
    } else {
      too_long = true;
    }
    c = std::getchar();
  }
  if (too_long) {
    buffer[0] = '\0';
    return LineRead::too_long;
  }
  buffer[length] = '\0';
  return LineRead::stored;
}

}  // namespace

#if COURSE_HOST_HAS_BOUNDED

#include <cstdlib>

#if !defined(_MSC_VER)
// Part of the runtime (it calls the invalid-parameter handler), but not declared by mingw-w64's headers.
extern "C" void __cdecl _invalid_parameter_noinfo(void);
#endif

char* course_gets_s(char* buffer, rsize_t size) {
  const LineRead result = read_line(buffer, size);
  if (result == LineRead::no_buffer || result == LineRead::too_long) {
    errno = result == LineRead::too_long ? ERANGE : EINVAL;
    _invalid_parameter_noinfo();  // ends the program unless a handler lets it go on
    return nullptr;
  }
  return result == LineRead::stored ? buffer : nullptr;
}

#else

#include <cctype>
#include <cstdarg>

#include "drive_path.h"

char* gets_s(char* buffer, rsize_t size) { return read_line(buffer, size) == LineRead::stored ? buffer : nullptr; }

// Reads one white-space-delimited word of at most `width` characters into `buffer`.
// Returns 1 when stored, 0 when it did not fit (the buffer is then emptied), EOF at end of input.
static int scan_word(char* buffer, unsigned size, unsigned width) {
  int c = std::getchar();
  while (c != EOF && std::isspace(c)) {
    c = std::getchar();
  }
  if (c == EOF) {
    return EOF;
  }
  unsigned length = 0;
  bool fits = buffer != nullptr && size > 0;
  while (c != EOF && !std::isspace(c) && length < width) {
    if (fits && length + 1 < size) {
      buffer[length] = static_cast<char>(c);
    } else {
      fits = false;
    }
    ++length;
    c = std::getchar();
  }
  if (c != EOF) {
    std::ungetc(c, stdin);
  }
  if (!fits) {
    if (buffer != nullptr && size > 0) {
      buffer[0] = '\0';
    }
    return 0;
  }
  buffer[length] = '\0';
  return 1;
}

int scanf_s(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  int stored = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    if (std::isspace(static_cast<unsigned char>(*f))) {
      continue;  // words skip leading white space themselves
    }
    if (*f != '%') {
      break;  // only word conversions are supported
    }
    ++f;
    unsigned width = 0;
    while (std::isdigit(static_cast<unsigned char>(*f))) {
      width = width * 10 + static_cast<unsigned>(*f - '0');
      ++f;
    }
    if (*f != 's') {
      break;
    }
    char* buffer = va_arg(arguments, char*);
    const unsigned size = va_arg(arguments, unsigned);
    const int result = scan_word(buffer, size, width == 0 ? ~0u : width);
    if (result == EOF) {
      va_end(arguments);
      return stored == 0 ? EOF : stored;
    }
    if (result == 0) {
      break;
    }
    ++stored;
  }
  va_end(arguments);
  return stored;
}

errno_t strcpy_s(char* destination, rsize_t size, const char* source) {
  if (destination == nullptr || size == 0) {
    return EINVAL;
  }
  if (source == nullptr) {
    destination[0] = '\0';
    return EINVAL;
  }
  const rsize_t length = std::strlen(source);
  if (length >= size) {
    destination[0] = '\0';
    return ERANGE;
  }
  std::memcpy(destination, source, length + 1);
  return 0;
}

errno_t strncat_s(char* destination, rsize_t size, const char* source, rsize_t count) {
  if (destination == nullptr || size == 0) {
    return EINVAL;
  }
  const rsize_t start = strnlen(destination, size);
  if (start == size || source == nullptr) {
    destination[0] = '\0';
    return EINVAL;  // the destination was not terminated within its size
  }
  const rsize_t length = strnlen(source, count);
  if (start + length >= size) {
    destination[0] = '\0';
    return ERANGE;
  }
  std::memcpy(destination + start, source, length);
  destination[start + length] = '\0';
  return 0;
}

errno_t strcat_s(char* destination, rsize_t size, const char* source) {
  return strncat_s(destination, size, source, source == nullptr ? 0 : std::strlen(source));
}

errno_t fopen_s(FILE** stream, const char* path, const char* mode) {
  if (stream == nullptr) {
    return EINVAL;
  }
  *stream = nullptr;
  if (path == nullptr || mode == nullptr) {
    return EINVAL;
  }
  *stream = std::fopen(host_path(path).c_str(), mode);
  return *stream == nullptr ? errno : 0;
}

#endif

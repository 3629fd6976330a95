// Bounded string and input functions (gets_s, scanf_s, strcpy_s, strcat_s, strncat_s, fopen_s).
// The Windows C runtime has them; on other hosts this header declares our own, with the same
// contract: a call that would overrun its destination writes nothing past the given size,
// empties the destination and reports an error instead of ending the program.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(_UCRT) || defined(_MSC_VER)
#define COURSE_HOST_HAS_BOUNDED 1

// Not every implementation of the runtime's gets_s reads an over-long line to its end (Wine's stops
// at the first character that does not fit), and the rest would then be taken for the next input.
// The programs' gets_s is therefore the platform's own everywhere: it consumes the whole line, then
// reports the violated bound to the runtime's invalid-parameter handler as the runtime's gets_s does
// (the default handler ends the program; see survive_bound_violations in console.h).
char* course_gets_s(char* buffer, rsize_t size);
#define gets_s course_gets_s
#else
#define COURSE_HOST_HAS_BOUNDED 0

#include <cerrno>

typedef int errno_t;
typedef std::size_t rsize_t;

// Reads one line without its line end. An over-long line is consumed whole and gives an empty
// destination; end of input before any character gives an empty destination. Both return null.
char* gets_s(char* buffer, rsize_t size);

// Reads words with "%Ns" conversions, each followed by its destination's size. Returns the
// number of words stored, or EOF when input ends before the first one.
int scanf_s(const char* format, ...);

errno_t strcpy_s(char* destination, rsize_t size, const char* source);
errno_t strcat_s(char* destination, rsize_t size, const char* source);
errno_t strncat_s(char* destination, rsize_t size, const char* source, rsize_t count);

// Opens a file as fopen does; a path on drive "c:" is looked up in the folder that stands for
// that drive on this host (see drive_path.h).
errno_t fopen_s(FILE** stream, const char* path, const char* mode);
#endif

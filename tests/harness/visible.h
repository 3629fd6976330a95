// Shows bytes so that line ends, blanks and other invisible characters can be read in a failure.
#pragma once

#include <string>

namespace harness {

// "\r" and "\n" are spelled out (and a real line break follows each "\n"), a blank shows as '.',
// a tab as "\t", any other unprintable byte as "\xNN".
std::string visible(const std::string& bytes);

// An assertion message comparing two byte strings with visible() and pointing at the first difference.
std::string describe_difference(const std::string& expected, const std::string& actual);

}  // namespace harness

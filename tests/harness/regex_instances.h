// std::regex for the test code, compiled once: the regular-expression compiler and matcher are
// templates that every test source using them would otherwise instantiate and compile again, some
// five seconds a source without optimisation. Every test source sees this header first (the
// precompiled headers of test_headers, tests/CMakeLists.txt), which declares those instances
// extern; regex_instances.cpp in the harness library defines them.
// The instances named are of the library's own helpers (GCC 12's libstdc++, Debian's compilers):
// with any other standard library this header declares nothing, and each source instantiates what
// it uses as usual.
#pragma once

#include <regex>
#include <string>

#if defined(__GLIBCXX__) && defined(_GLIBCXX_RELEASE) && _GLIBCXX_RELEASE == 12
#define HARNESS_REGEX_INSTANCES(how)                                                                         \
  how template class std::__detail::_Compiler<std::regex_traits<char>>;                                     \
  how template class std::__detail::_NFA<std::regex_traits<char>>;                                          \
  how template class std::__detail::_Scanner<char>;                                                         \
  how template bool std::__detail::__regex_algo_impl<std::string::const_iterator, std::allocator<std::ssub_match>, \
                                                     char, std::regex_traits<char>>(                        \
      std::string::const_iterator, std::string::const_iterator, std::smatch&, const std::regex&,             \
      std::regex_constants::match_flag_type, std::__detail::_RegexExecutorPolicy, bool);                     \
  how template class std::basic_regex<char>;                                                                \
  how template class std::match_results<std::string::const_iterator>;                                       \
  how template class std::regex_iterator<std::string::const_iterator>;
HARNESS_REGEX_INSTANCES(extern)
#endif

// Temperature conversion functions and function-like macros.
#include "program_case.h"

using harness::ProgramCase;
using harness::returns;
using harness::stays_open;

namespace {

// The expected figures are rounded to one decimal: (80.1 - 32) * 5 / 9 = 26.72 prints as 26.7, and
// 23.2 * 9 / 5 + 32 = 73.76 prints as 73.8.
const ProgramCase cases[] = {
    {"degrees", "degrees", "", "The temperature 80.1 Fahrenheit is 26.7 Celsius\n", returns(0)},
    {"degreeswap", "degreeswap", "", "75.5 Fahrenheit is 24.2 Celsius\n23.2 Celsius is 73.8 Fahrenheit\n", returns(0)},
    {"macrosum", "macrosum", "", "The sum of x + x = 4\n5\n6\n", stays_open()},
};

class Conversion : public ::testing::TestWithParam<ProgramCase> {};
// Every row runs with empty input, so the output depends on the program alone.
TEST_P(Conversion, PrintsExactly) { harness::check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, Conversion, ::testing::ValuesIn(cases), harness::RowName());

}  // namespace

// Bit-fields, records by value and by pointer, arrays of records and a union.
#include "program_case.h"

using harness::ProgramCase;
using harness::stays_open;

namespace {

const std::string at_7_10_2 = "The point is located at (7,10,2)\n";

const ProgramCase fixed_output[] = {
    {"uartflags", "uartflags", "",
     "Uart1 settings are:\nBaud Rate: 115200\nData Bits: 8\nParity:    None\nFlow control: None\n", stays_open()},
    {"pointrec", "pointrec", "", at_7_10_2, stays_open()},
    // The copy changed inside the function comes first; the caller's record is untouched.
    {"pointpass", "pointpass", "", "The point is located at (12,4,8)\n" + at_7_10_2, stays_open()},
    {"pointref", "pointref", "", at_7_10_2, stays_open()},
    {"stocklist", "stocklist", "",
     "There is 15 quantity of Soap\nThere is 10 quantity of toothpaste\nThere is 8 quantity of shampoo\n",
     stays_open()},
    {"overlay", "overlay", "", "Hello World\nx = 7\n", stays_open()},
    {"recpad", "recpad", "", "The week day number is 4", stays_open()},
};

class Records : public ::testing::TestWithParam<ProgramCase> {};
TEST_P(Records, PrintsExactly) { harness::check(GetParam()); }
INSTANTIATE_TEST_SUITE_P(Table, Records, ::testing::ValuesIn(fixed_output), harness::RowName());

}  // namespace

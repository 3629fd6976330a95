// Tables of cases. A row is a struct that derives from harness::Row, whose first field is the
// row's name (letters, digits and '_', unique within its table), so that a row reads
//   FileCase{"stockfile_locked_folder", "stockfile", ...}
// A row that runs a program carries the program's name as a word (harness::names_program), so that
// ./check stockfile runs it.
// and every table is instantiated the same way:
//   INSTANTIATE_TEST_SUITE_P(Table, Files, ::testing::ValuesIn(rows), harness::RowName());
// gtest then names each test after its row and prints the row's name where a check fails.
#pragma once

#include <concepts>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace harness {

struct Row {
  std::string name;
};

// gtest name generator for any table of rows.
struct RowName {
  template <std::derived_from<Row> R>
  std::string operator()(const ::testing::TestParamInfo<R>& info) const {
    return info.param.name;
  }
};

// Found by argument-dependent lookup for every row type; more specific than gtest's own printer.
template <std::derived_from<Row> R>
void PrintTo(const R& row, std::ostream* os) {
  *os << row.name;
}

}  // namespace harness

// Test support: readable names for the cases of a parameterised test table, so
// that a failure names the case ("Forms/ByteSizeStringTest.Shows/1024_is_1_00kB").
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tileproxy::testing_support {

// A description as a test name: letters and digits stay, every other printable
// ASCII character becomes "_", any other byte "x" and its two hex digits;
// "empty" when there is nothing.
inline std::string CaseName(std::string_view description) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : description) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back('_');
    } else {
      out.push_back('x');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out.empty() ? "empty" : out;
}

// The name generator for a table of cases given to testing::ValuesIn:
// describe(case) gives the text of each name. GoogleTest wants the names
// unique, so a name that two cases would share gets the case's index appended.
template <class Case, size_t N, class Describe>
auto NameCases(const Case (&cases)[N], Describe describe) {
  return [&cases, describe](const ::testing::TestParamInfo<Case>& info) {
    std::string name = CaseName(describe(info.param));
    for (size_t i = 0; i < N; ++i) {
      if (i != info.index && CaseName(describe(cases[i])) == name) return name + "_" + std::to_string(info.index);
    }
    return name;
  };
}

}  // namespace tileproxy::testing_support

// Test names of the settings tables from the case text: letters and digits, the rest as '_'.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace settings_test {

template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index) + "_" + info.param.what;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

}  // namespace settings_test

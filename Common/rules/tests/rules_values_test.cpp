#include "Common/rules/rules_values.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(RulesValues, NumbersReadLikeAtoi) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"27", 27},
      {" 15", 15},
      {"\t+8x", 8},
      {"-3", -3},
      {"", 0},
      {"abc", 0},
      {"- 1", 0},
      {"1500 ", 1500},
      {"65535", 65535},
      {"0x10", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483647 - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(rules::ReadNumber(c.text), c.value) << c.text;
}

TEST(RulesValues, FlagsTakeTheirDefaultWhenEmptyOrAbsent) {
  struct Case {
    std::optional<std::string> text;
    bool defaultValue;
    bool value;
  } cases[] = {
      {"yes", false, true},  {"no", true, false},        {"", true, true},
      {"", false, false},    {std::nullopt, true, true}, {std::nullopt, false, false},
      {"Yes", false, false}, {"maybe", true, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rules::ReadFlag(c.text, c.defaultValue), c.value) << c.text.value_or("<absent>");
}

}  // namespace

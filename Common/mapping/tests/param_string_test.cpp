#include "Common/mapping/param_string.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(DecodePercentEscapes, OnePass) {
  struct Case {
    std::string in;
    bool nulToOne;
    std::string out;
    bool changed;
  };
  const Case cases[] = {
      {"a%41%4", false, "aA%4", true}, {"%zz", false, "%zz", false},  {"%00", true, "\x01", true},
      {"a%00b", false, "a\0b"s, true}, {"%2541", false, "%41", true}, {"%", false, "%", false},
      {"%4", false, "%4", false},      {"%fF", false, "\xff", true},  {"", false, "", false},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(DecodePercentEscapes(s, c.nulToOne), c.changed) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(UrlDecode, RepeatsUntilStable) {
  struct Case {
    std::string in;
    std::string out;
    int result;
  };
  const Case cases[] = {
      {"a+b%2B", "a b+", -1},  // a "+" made by decoding stays a "+"
      {"100%", "100%", 0},    {"%2541", "A", -1},    {"%252541", "A", -1},
      {"plain", "plain", -1}, {"%41%zz", "A%zz", 0},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(UrlDecode(s, false), c.result) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(NormalizeParameters, KeepsDecodedValues) {
  struct Case {
    std::string in;
    const char* seps;
    std::string out;
    int count;
  };
  const Case cases[] = {
      {"a=1&ASPSESSIONIDQ=xyz&b=%3Cs%3E", "&", "1&<s>", 2},
      {"x=1; y=2", "&;,", "1&2", 2},
      {"whole&=rest", "&", "whole&rest", 2},
      {"a=&b=2", "&", "2", 2},
      {"&&a=1&&", "&", "1", 1},
      {"jsessionid=1&__VIEWSTATE=abc", "&", "abc", 1},
      {"a=%00", "&", "\x01", 1},
      {"", "&", "", 0},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(NormalizeParameters(s, c.seps), c.count) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

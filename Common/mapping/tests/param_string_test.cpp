#include "Common/mapping/param_string.h"

#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// Full decoding as its definition states it: "+" becomes a blank once, then
// one-pass decoding repeats until no "%" is left or a pass changes nothing.
// Each pass rescans the whole text, so only small or shallow inputs are fed
// to it.
int UrlDecodeByPasses(std::string& s, bool nulToOne) {
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  for (;;) {
    if (s.find('%') == std::string::npos) return -1;
    if (!DecodePercentEscapes(s, nulToOne)) return 0;
  }
}

// Decodes with both and compares text and answer.
void ExpectSameAsPasses(const std::string& in, bool nulToOne) {
  std::string fast = in;
  std::string slow = in;
  const int fastResult = UrlDecode(fast, nulToOne);
  const int slowResult = UrlDecodeByPasses(slow, nulToOne);
  // Not ASSERT_EQ: the texts can be a megabyte long.
  ASSERT_TRUE(fast == slow) << "input of " << in.size() << " bytes, nulToOne " << nulToOne;
  ASSERT_EQ(fastResult, slowResult) << "input of " << in.size() << " bytes";
}

// Escapes `count` randomly chosen characters of s as %XX (hex digits in
// either case); applied repeatedly it nests escapes to random depths.
std::string EscapeSome(const std::string& s, std::size_t count, std::mt19937& rng) {
  static const char kUpper[] = "0123456789ABCDEF";
  static const char kLower[] = "0123456789abcdef";
  std::vector<bool> pick(s.size());
  for (std::size_t i = 0; i < count && !s.empty(); ++i) pick[rng() % s.size()] = true;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!pick[i]) {
      out += s[i];
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const char* digits = (rng() & 1) ? kUpper : kLower;
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// "%" followed by `levels` times "25" and then the escape of c: decodes to c
// after levels + 1 passes.
std::string Nested(char c, std::size_t levels) {
  static const char kHex[] = "0123456789abcdef";
  std::string s = "%";
  for (std::size_t i = 0; i < levels; ++i) s += "25";
  s += kHex[static_cast<unsigned char>(c) >> 4];
  s += kHex[static_cast<unsigned char>(c) & 15];
  return s;
}

}  // namespace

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

TEST(UrlDecode, NestedAndMixedEscapes) {
  struct Case {
    std::string in;
    bool nulToOne;
    std::string out;
    int result;
  };
  const Case cases[] = {
      {"%25252e", false, ".", -1},
      {"%%32%35", false, "%", 0},  // "%25" is made by the first pass
      {"%%32%3541", false, "A", -1},
      {"%%341", false, "A", -1},    // a decoded digit completes an escape
      {"%4%341", false, "D1", -1},  // ... with the "%" and digit before it
      {"%2%341", false, "$1", -1},  // "%2" "%34" "1", then "%24" "1"
      {"%25%32%35%34%31", false, "A", -1},
      {"%2500", true, "\x01", -1},
      {"%2500", false, "\0"s, -1},
      {"%252", false, "%2", 0},  // truncated at every level
      {"%25%", false, "%%", 0},
      {"%25+41", false, "% 41", 0},  // a "+" is a blank before any decoding
      {"%252B41", false, "+41", -1},
      {"\xff%25\xfe%2541\0"s, false,
       "\xff%\xfe"
       "A\0"s,
       0},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(UrlDecode(s, c.nulToOne), c.result) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
    ExpectSameAsPasses(c.in, c.nulToOne);
  }
}

// Random texts over the characters that escapes are made of, and random
// texts escaped again and again, decode as the repeated passes do.
TEST(UrlDecode, SameAsRepeatedPassesOnRandomInput) {
  std::mt19937 rng(20261213);
  const char kAlphabet[] = "%%%%25241eE0Ff+zZ \0\xff\x80";
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 24, ' ');
    for (char& c : s) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
    ExpectSameAsPasses(s, (round & 1) != 0);
  }
  for (int round = 0; round < 2000; ++round) {
    std::string s(1 + rng() % 12, ' ');
    for (char& c : s) c = static_cast<char>(rng());
    const int layers = 1 + static_cast<int>(rng() % 6);
    for (int layer = 0; layer < layers; ++layer) s = EscapeSome(s, 1 + rng() % s.size(), rng);
    // Cut some of them short, so escapes end truncated at every depth.
    if (rng() % 3 == 0) s.resize(rng() % s.size());
    ExpectSameAsPasses(s, (round & 1) != 0);
  }
}

// Texts of long runs with neither "%" nor "+" (hexadecimal digits among
// them) between escapes, nested escapes, lone "%" and "+": a run is moved
// whole, so every way a run can begin and end next to an escape is tried.
std::string RunsAndEscapes(std::mt19937& rng) {
  static const char kPlain[] = "0123456789abcdefABCDEFxyz=&.";
  static const char* const kSpecial[] = {"%", "+", "%2", "%25", "%2525", "%41", "%4", "%%", "%zz"};
  std::string s;
  const int pieces = static_cast<int>(rng() % 8);
  for (int i = 0; i < pieces; ++i) {
    const std::size_t run = (rng() % 4 == 0) ? rng() % 200 : rng() % 4;
    for (std::size_t k = 0; k < run; ++k) s += kPlain[rng() % (sizeof kPlain - 1)];
    s += kSpecial[rng() % std::size(kSpecial)];
  }
  return s;
}

TEST(UrlDecode, LongRunsBetweenEscapes) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 20000; ++round) {
    std::string s = RunsAndEscapes(rng);
    if (rng() % 2 == 0) s += std::string(rng() % 300, "a5"[rng() % 2]);
    ExpectSameAsPasses(s, (round & 1) != 0);
  }
}

// Megabyte inputs: shallow ones against the repeated passes, deeply nested
// ones against the text they were made from.
TEST(UrlDecode, MegabyteInputs) {
  constexpr std::size_t kMegabyte = 1 << 20;
  std::mt19937 rng(7);
  std::string random(kMegabyte, ' ');
  for (char& c : random) c = static_cast<char>(rng());
  std::string escaped = EscapeSome(EscapeSome(random, kMegabyte / 2, rng), kMegabyte / 3, rng);
  escaped.resize(kMegabyte);
  ExpectSameAsPasses(escaped, false);
  ExpectSameAsPasses(escaped, true);

  std::string nested = Nested('.', kMegabyte / 2);
  EXPECT_EQ(UrlDecode(nested, false), -1);
  EXPECT_EQ(nested, ".");

  // Many nested escapes side by side, each decoding to one character (none
  // a hex digit, so a decoded "%" does not join the next one).
  std::string many;
  std::string expected;
  while (many.size() < kMegabyte) {
    const char c = "xy%+.\0"[rng() % 6];
    many += Nested(c, rng() % 200);
    expected += c;
  }
  const int result = UrlDecode(many, false);
  EXPECT_TRUE(many == expected);
  EXPECT_EQ(result, expected.find('%') == std::string::npos ? -1 : 0);

  // A nested "%" left over with no digits after it: the answer is 0.
  std::string leftover = Nested('%', kMegabyte / 2) + "zz";
  EXPECT_EQ(UrlDecode(leftover, false), 0);
  EXPECT_EQ(leftover, "%zz");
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
      {"my_SessionId_2=1&SESSIONI=2&x=SESSIONID", "&", "2&SESSIONID", 2},  // the name counts
      {"a=1=2&b", "&", "1=2&b", 2},
      {std::string("a=1\0b=2", 7), "&", std::string("1\0b=2", 5), 1},
      {",;a=%2;b=%41,", ";,", "%2&A", 2},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(NormalizeParameters(s, c.seps), c.count) << c.in;
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// Random parameter texts against their definition: split at separators,
// drop "SESSIONID" names, decode each value, join the values with "&" (no
// "&" while the joined text is still empty).
TEST(NormalizeParameters, SameAsValueByValueDecoding) {
  std::mt19937 rng(1215);
  const auto byValues = [](const std::string& in, const std::string& seps, std::string& out) {
    out.clear();
    int count = 0;
    std::size_t pos = 0;
    while ((pos = in.find_first_not_of(seps, pos)) != std::string::npos) {
      std::size_t end = in.find_first_of(seps, pos);
      if (end == std::string::npos) end = in.size();
      const std::string token = in.substr(pos, end - pos);
      pos = end;
      const std::size_t eq = token.find('=');
      std::string name = eq == std::string::npos ? "" : token.substr(0, eq);
      for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (name.find("SESSIONID") != std::string::npos) continue;
      std::string value = eq == std::string::npos ? token : token.substr(eq + 1);
      UrlDecodeByPasses(value, true);
      if (!out.empty()) out += '&';
      out += value;
      ++count;
    }
    return count;
  };
  for (int round = 0; round < 5000; ++round) {
    std::string in;
    const int tokens = static_cast<int>(rng() % 6);
    for (int t = 0; t < tokens; ++t) {
      if (rng() % 5 == 0) in += "SessionId";
      if (rng() % 2 == 0) in += "n=";
      in += RunsAndEscapes(rng);
      in += ";&,"[rng() % 3];
      if (rng() % 4 == 0) in += "&&";
    }
    const std::string seps = round % 2 ? "&" : "&;,";
    std::string expected;
    const int count = byValues(in, seps, expected);
    std::string s = in;
    ASSERT_EQ(NormalizeParameters(s, seps.c_str()), count) << in;
    ASSERT_EQ(s, expected) << in;
  }
}

#include "platform/base/text.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>

namespace {

TEST(Text, EveryByteSurvivesTheRoundTrip) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    const std::u16string wide = qm::Utf8ToUtf16(one);
    ASSERT_EQ(wide.size(), 1u) << b;
    EXPECT_EQ(wide[0], b < 0x80 ? char16_t(b) : char16_t(0xDC00 + b)) << b;
    EXPECT_EQ(qm::Utf16ToUtf8(wide), one) << b;
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(qm::Utf16ToUtf8(qm::Utf8ToUtf16(all)), all);
}

TEST(Text, Utf8Decoding) {
  struct Case {
    std::string in;
    std::u16string wide;
  };
  const Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      // overlong forms
      {"\xC0\xAF", u"\xDCC0\xDCAF"},
      {"\xC1\xBF", u"\xDCC1\xDCBF"},
      {"\xE0\x80\xAF", u"\xDCE0\xDC80\xDCAF"},
      {"\xF0\x80\x80\xAF", u"\xDCF0\xDC80\xDC80\xDCAF"},
      // encoded surrogates, including the escape range itself
      {"\xED\xA0\x80", u"\xDCED\xDCA0\xDC80"},
      {"\xED\xB2\x80", u"\xDCED\xDCB2\xDC80"},
      // above U+10FFFF, and bytes that never start a sequence
      {"\xF4\x90\x80\x80", u"\xDCF4\xDC90\xDC80\xDC80"},
      {"\xF5\xFF\xFE", u"\xDCF5\xDCFF\xDCFE"},
      // truncated sequences, at the end and before other text
      {"\xE2\x82", u"\xDCE2\xDC82"},
      {"\xE2\x82x", u"\xDCE2\xDC82x"},
      {"\xF0\x9F\x98", u"\xDCF0\xDC9F\xDC98"},
      // a stray continuation byte before a good sequence
      {"\x80\xC3\xA9", u"\xDC80\u00E9"},
      {"%\xC0%", u"%\xDCC0%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::Utf8ToUtf16(c.in), c.wide) << testing::PrintToString(c.in);
    EXPECT_EQ(qm::Utf16ToUtf8(c.wide), c.in) << testing::PrintToString(c.in);
  }
}

TEST(Text, IllFormedUtf16Narrowing) {
  struct Case {
    std::u16string in;
    std::string out;
  };
  const Case cases[] = {
      {u"\xD800", "\xEF\xBF\xBD"},    // lone high surrogate
      {u"\xD83Dx", "\xEF\xBF\xBDx"},  // high surrogate before a non-surrogate
      {u"\xDC00", "\xEF\xBF\xBD"},    // low surrogate outside the escape range
      {u"\xDC7F", "\xEF\xBF\xBD"},
      {u"\xDC80\xDCFF", "\x80\xFF"},          // escapes narrow to their bytes
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},  // a proper pair
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::Utf16ToUtf8(c.in), c.out);
}

TEST(Text, ReadableUtf8WritesUndecodableBytesAsPercentHex) {
  const struct {
    std::string_view raw;
    std::string_view shown;
  } cases[] = {
      {"/scripts/..\xc0\xaf../winnt/system32/cmd.exe", "/scripts/..%C0%AF../winnt/system32/cmd.exe"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // well-formed text is kept
      {"\xed\xa0\x80", "%ED%A0%80"},                                   // an encoded surrogate
      {"end\xe2\x82", "end%E2%82"},                                      // a cut sequence
      {"\xff%41", "%FF%41"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qm::ReadableUtf8(c.raw), c.shown) << c.raw;
}

TEST(Text, AsciiCase) {
  EXPECT_EQ(qm::AsciiToLower("HeLLo \xC3\x89-Z"), "hello \xC3\x89-z");
  EXPECT_EQ(qm::AsciiToUpper(u"abc\u00E9z"), u"ABC\u00E9Z");
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"ABC", "abc", 0}, {"abc", "abd", -1}, {"ab", "ABC", -1}, {"b", "A", 1},
      {"", "", 0},       {"_", "a", -1},  // compared after lower-casing: '_' (0x5F) < 'a'
  };
  for (const auto& c : cases) {
    const int r = qm::CompareNoCase(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " " << c.b;
    const int w = qm::CompareNoCase(qm::Utf8ToUtf16(c.a), qm::Utf8ToUtf16(c.b));
    EXPECT_EQ((w > 0) - (w < 0), c.sign) << c.a << " " << c.b;
    EXPECT_EQ(qm::EqualsNoCase(c.a, c.b), c.sign == 0);
  }
}

TEST(Text, TrimAsciiSpace) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a", "a"},
      {"  a b\t", "a b"},
      {"\r\nx\r\n", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only ASCII space is trimmed
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(qm::TrimAsciiSpace(in), out) << in;
}

TEST(Text, RandomRoundTrips) {
  std::mt19937 rng(20261213);
  const unsigned char alphabet[] = {0x00, 'a',  0x7F, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                                    0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF, 0xA0, 0x9F, 0x90};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes(rng() % 12, '\0');
    for (auto& b : bytes) b = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    ASSERT_EQ(qm::Utf16ToUtf8(qm::Utf8ToUtf16(bytes)), bytes) << testing::PrintToString(bytes);
  }
  // Well-formed UTF-16 without escapes survives the other way round.
  const char16_t units[] = {u'a', 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0xD800, 0xDBFF};
  for (int round = 0; round < 20000; ++round) {
    std::u16string text;
    for (int i = rng() % 8; i > 0; --i) {
      const char16_t u = units[rng() % (sizeof units / sizeof units[0])];
      text += u;
      if (u >= 0xD800 && u <= 0xDBFF) text += static_cast<char16_t>(0xDC00 + rng() % 0x400);
    }
    ASSERT_EQ(qm::Utf8ToUtf16(qm::Utf16ToUtf8(text)), text);
  }
}

}  // namespace

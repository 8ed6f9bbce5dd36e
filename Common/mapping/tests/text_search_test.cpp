// The byte search of the token dictionaries against the standard library's.
#include "Common/mapping/internal/text_search.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using EventMapper::internal::countOccurrences;
using EventMapper::internal::findBytes;

// Texts that put a needle's first and last byte at many places, across the
// sixteen-byte blocks the search tests at once, with runs of one byte,
// overlapping near-misses and bytes above 127.
std::vector<std::string> Texts() {
  std::vector<std::string> texts = {"", "a", "ab", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab"};
  // Lengths just below, at and just above 16 and 32 make a text end before, on and after a block
  // edge.
  for (std::size_t n : {15, 16, 17, 31, 32, 33, 47, 64, 100}) {
    std::string periodic, mixed, high;
    for (std::size_t i = 0; i < n; ++i) {
      periodic += "abcab"[i % 5];
      mixed += "tTa' =-/*x"[(i * 7 + i / 3) % 10];
      high += static_cast<char>(i % 3 == 0 ? 0xc3 : (i % 3 == 1 ? 0xa9 : 'a'));
    }
    texts.push_back(periodic);
    texts.push_back(mixed);
    texts.push_back(high);
    // Each filler "t" is a false start for "translate: f", whose real match begins at offset n;
    // with n = 15 it covers offsets 15 to 26 and so crosses the edge at 16. The text after this
    // one has no blank behind the colon, so each of the two long needles is a near-miss in the
    // other's text.
    texts.push_back(std::string(n, 't') + "translate: f");
    texts.push_back("translate:f" + std::string(n, 'x'));
  }
  return texts;
}

std::vector<std::string> Needles() {
  return {"",   "a",  "b",    "ab", "ba",  "abc", "cab", "abcab", "bcabcabca", "aab", "tt",
          "t'", "' ", "--",   "/*", "x",   "xx",  "translate: f", "translate:f",
          "\xc3\xa9", "\xa9" "a", "a\xc3", std::string(16, 'a'), std::string(17, 'a') + "b",
          "zzz"};
}

TEST(TextSearch, FindsWhatTheStandardSearchFinds) {
  for (const std::string& text : Texts()) {
    const std::string_view hay(text);
    for (const std::string& needle : Needles()) {
      // The range goes one step past the end on purpose: at size() an empty needle is still found,
      // at size() + 1 nothing is, and findBytes has to agree on both.
      for (std::size_t from = 0; from <= hay.size() + 1; ++from) {
        ASSERT_EQ(findBytes(hay, needle, from), hay.find(needle, from))
            << "text '" << text << "' needle '" << needle << "' from " << from;
      }
    }
  }
}

TEST(TextSearch, CountsNonOverlappingOccurrences) {
  struct Case {
    std::string text, needle;
    std::size_t count;
  };
  // A match is passed over whole before the count goes on: "aaaaa" holds "aa" at 0 and 2 with one
  // byte left over, and 41 bytes hold "aaa" 13 times with two left. An empty needle counts as 0.
  const Case cases[] = {
      {"aaaaa", "aa", 2},
      {std::string(40, 'a'), "aa", 20},
      {std::string(41, 'a'), "aaa", 13},
      {"cmd.exe.bak/cmd.exe/cmd.exe", "cmd.exe", 3},
      {"abc", "", 0},
      {"", "a", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countOccurrences(std::string_view(c.text), std::string_view(c.needle)), c.count)
        << c.text << " / " << c.needle;
    // The cases are plain ASCII, so widening byte by byte keeps the text, and the wide overload
    // must reach the same count.
    const std::u16string wideText(c.text.begin(), c.text.end());
    const std::u16string wideNeedle(c.needle.begin(), c.needle.end());
    EXPECT_EQ(countOccurrences(std::u16string_view(wideText), std::u16string_view(wideNeedle)),
              c.count);
  }
}

}  // namespace

/*
 * Checks the similarity score that CResemblance gives two strings, and the text index that uses it
 * to find a stored text equal to a request's text. The score draws on two measures, bytes that
 * agree position by position and bytes shared in any order, each divided by the length of the
 * longer text. The mode picks one measure or their weighted sum. The token cases check the
 * splitting behind the positional measure. The index cases check that the quick "may anything
 * match" answer agrees with the full search.
 */
#include "Common/mapping/CResemblance.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Common/mapping/internal/text_index.h"

TEST(CResemblance, ClassifierSettings) {
  CResemblance r(2, "", 0.5, 0.5);
  struct Case {
    std::string a, b;
    double expected;
  };
  // For "abc" and "abd", two of three positions agree and two of three bytes are shared, so each
  // half gives 0.5 * 2/3. For "abc" and "abcdef", both measures are 3/6. Two empty texts count as
  // equal, while one empty text scores 0.
  const Case cases[] = {
      {"abc", "abc", 1.0},    {"abc", "abd", 0.5 * 2 / 3 + 0.5 * 2 / 3},
      {"abc", "cab", 0.5},  // no position agrees, every byte is shared
      {"abc", "abcdef", 0.5}, {"", "abc", 0.0},
      {"", "", 1.0},          {"aab", "abb", 0.5 * 2 / 3 + 0.5 * 2 / 3},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(r.Compare(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
    // The swapped call checks that the score does not depend on argument order.
    EXPECT_NEAR(r.Compare(c.b, c.a), c.expected, 1e-12) << c.b << " / " << c.a;
  }
}

TEST(CResemblance, ModesSelectOneMeasure) {
  CResemblance r(0, "", 0.5, 0.5);
  EXPECT_NEAR(r.Compare("abc", "cab"), 0.0, 1e-12);
  r.SetMode(1);
  EXPECT_NEAR(r.Compare("abc", "cab"), 1.0, 1e-12);
  // Repeated bytes count only as often as both texts hold them: one "a" and one "b" here, so 2 of
  // 3.
  EXPECT_NEAR(r.Compare("aab", "abb"), 2.0 / 3, 1e-12);
  // Mode 7 gives the weighted sum too. The first weight belongs to the shared bytes: 0.25 * 1 +
  // 0.75 * 0 = 0.25.
  r.SetMode(7);
  r.SetWeights(0.25, 0.75);
  EXPECT_NEAR(r.Compare("abc", "cab"), 0.25, 1e-12);
  EXPECT_NEAR(r.Compare("same", "same"), 1.0, 1e-12);
  double cw = 0, tw = 0;
  r.GetWeights(cw, tw);
  EXPECT_EQ(cw, 0.25);
  EXPECT_EQ(tw, 0.75);
}

TEST(CResemblance, SplitTokensWithSeparator) {
  CResemblance r(2, "/", 0.5, 0.5);
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // The first entry holds the leading separators, empty if there are none, and each later token
  // keeps the separators that follow it. Joining the entries gives the text back.
  const Case cases[] = {
      {"a/bc//d", {"", "a/", "bc//", "d"}},
      {"/a", {"/", "a"}},
      {"abc", {"", "abc"}},
      {"", {"", ""}},
  };
  for (const auto& c : cases) {
    CResemblance::TokenList tokens;
    r.SplitTokens(c.text, tokens);
    std::vector<std::string> got(tokens.begin(), tokens.end());
    EXPECT_EQ(got, c.tokens) << c.text;
  }
  EXPECT_EQ(r.SkipSeparators("//x", 0), 2u);
  // The end marker must pass through unchanged and not be used as an index.
  EXPECT_EQ(r.SkipSeparators("x", CResemblance::kEnd), CResemblance::kEnd);
}

TEST(CResemblance, LongTextBoundaryWraps) {
  CResemblance r(2, "", 0.5, 0.5);
  const std::string text(70000, 'x');
  CResemblance::TokenList tokens;
  r.SplitTokens(text, tokens);
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_TRUE(tokens[0].empty());
  EXPECT_EQ(tokens[1].size(), 70000u % 65536u);
  // Against itself with one byte changed past the wrapped boundary: every
  // byte is shared, but only 4,464 positions count for the token measure.
  std::string other = text;
  other.back() = 'y';
  EXPECT_NEAR(r.Compare(text, other), 0.5 * 4464 / 70000 + 0.5 * 69999 / 70000, 1e-12);
}

// A rule that looks at no stored kind finds nothing, and the classifier
// then skips the request's text; one that looks at a stored kind finds an
// identical text of that kind.
TEST(CResemblance, TextIndexSearchesOnlyTheKindsTheRuleCounts) {
  using namespace ClassifierEngine::internal;
  const CResemblance measure(2, "", 0.5, 0.5);
  const std::vector<std::string> texts = {"/trusted/page.html", "/untrusted/page.html"};
  struct Case {
    std::vector<std::int32_t> classes;  // 0 trusted, other untrusted; texts past it left out
    bool useUntrusted, useTrusted;
    bool may;
  };
  const Case cases[] = {
      {{0}, true, false, false},    {{0}, false, true, true},     {{0}, true, true, true},
      {{0, 1}, true, false, true},  {{0, 0}, true, false, false}, {{0, 1}, false, false, false},
      {{3}, false, true, false},    {{3}, true, false, true},     {{}, true, true, false},
  };
  for (const Case& c : cases) {
    const auto index = BuildTextIndex(texts, c.classes, measure);
    ResemblanceRule rule;
    rule.useUntrusted = c.useUntrusted;
    rule.useTrusted = c.useTrusted;
    // At 1.0 only an identical text may match, so the two similar paths cannot be found in place
    // of each other.
    rule.untrusted = rule.trusted = 1.0;
    EXPECT_EQ(MayResemble(*index, rule), c.may) << c.useUntrusted << c.useTrusted;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const bool counted = i < c.classes.size() &&
                           (c.classes[i] != 0 ? c.useUntrusted : c.useTrusted);
      const Resembling found = FirstResembling(*index, texts, measure, rule, texts[i]);
      EXPECT_EQ(found.index, counted ? static_cast<std::int32_t>(i) : -1) << i;
      // A false answer lets the caller skip the search, so a search that still found something
      // would mean a lost match.
      if (!c.may) {
        EXPECT_EQ(found.index, -1);
      }
    }
  }
}

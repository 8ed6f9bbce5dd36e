#include "platform/regex/regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qm::regex {
namespace {

std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

constexpr int kNo = -1;

struct Span {
  int start;
  int end;
};

struct MatchCase {
  std::u16string_view pattern;
  std::u16string_view subject;
  bool caseSensitive;
  Span match;                // {kNo, kNo}: no match expected
  std::vector<Span> groups;  // every group of the pattern, {kNo, kNo} when unmatched
};

constexpr bool CS = true;
constexpr bool CI = false;
constexpr Span None{kNo, kNo};

const std::vector<MatchCase>& MatchCases() {
  static const std::vector<MatchCase> cases = {
      // Literals and "."
      {u"abc", u"xxabcxx", CS, {2, 5}, {}},
      {u"abc", u"ab", CS, None, {}},
      {u"a.c", u"abc", CS, {0, 3}, {}},
      {u"a.c", u"a\nc", CS, {0, 3}, {}},
      {u"a.c", u"ac", CS, None, {}},
      {u".", u"", CS, None, {}},
      {u"", u"abc", CS, {0, 0}, {}},
      {u"&&&&", u"x=1&&&&/a", CS, {3, 7}, {}},
      // Classes
      {u"[a-c]x", u"dbx", CS, {1, 3}, {}},
      {u"[^a-c]", u"abcd", CS, {3, 4}, {}},
      {u"[a\\]]+", u"x]a]", CS, {1, 4}, {}},
      {u"[-a]+", u"x-a", CS, {1, 3}, {}},
      {u"[a-]+", u"x-a", CS, {1, 3}, {}},
      {u"[^\"]+", u"\"ab\"", CS, {1, 3}, {}},
      {u"[\u00e0-\u00ff]", u"a\u00e9", CS, {1, 2}, {}},
      {u"[^a]", u"\u4e2d", CS, {0, 1}, {}},
      {u"[.]", u"ab.", CS, {2, 3}, {}},
      // Greedy and lazy repeats
      {u"{a*}", u"aaa", CS, {0, 3}, {{0, 3}}},
      {u"{a*?}", u"aaa", CS, {0, 0}, {{0, 0}}},
      {u"{a+}", u"baaa", CS, {1, 4}, {{1, 4}}},
      {u"{a+?}", u"aaa", CS, {0, 1}, {{0, 1}}},
      {u"{a?}a", u"aa", CS, {0, 2}, {{0, 1}}},
      {u"{a??}a", u"aa", CS, {0, 1}, {{0, 0}}},
      {u"{.*}b", u"abab", CS, {0, 4}, {{0, 3}}},
      {u"{.*?}b", u"abab", CS, {0, 2}, {{0, 1}}},
      {u"{(ab)+}", u"ababx", CS, {0, 4}, {{0, 4}}},
      {u"{(ab)+?}", u"abab", CS, {0, 2}, {{0, 2}}},
      {u"{(ab)*?}c", u"ababc", CS, {0, 5}, {{0, 4}}},
      {u"{(ab)*}", u"x", CS, {0, 0}, {{0, 0}}},
      {u"x{(ab)?}c", u"xc", CS, {0, 2}, {{1, 1}}},
      {u"x{(ab)??}c", u"xabc", CS, {0, 4}, {{1, 3}}},
      {u"{a+}+b", u"aaab", CS, {0, 4}, {{0, 3}}},
      {u"{\\d+?}\\d", u"123", CS, {0, 2}, {{0, 1}}},
      // Precedence: repeats bind to one atom, sequences bind tighter than "|"
      {u"ab*", u"abbb", CS, {0, 4}, {}},
      {u"ab*", u"aab", CS, {0, 1}, {}},
      {u"ab|cd", u"abd", CS, {0, 2}, {}},
      {u"ab|cd", u"acd", CS, {1, 3}, {}},
      {u"a(b|c)d", u"acd", CS, {0, 3}, {}},
      {u"(ab)*c", u"ababc", CS, {0, 5}, {}},
      // Ordered alternation: the first alternative that leads to a match
      {u"{a|ab}", u"ab", CS, {0, 1}, {{0, 1}}},
      {u"{ab|a}", u"ab", CS, {0, 2}, {{0, 2}}},
      {u"{a|ab}c", u"abc", CS, {0, 3}, {{0, 2}}},
      {u"ab|cd", u"xxcd", CS, {2, 4}, {}},
      {u"{x|}y", u"y", CS, {0, 1}, {{0, 0}}},
      {u"{ab}|{a}|{b}", u"b", CS, {0, 1}, {None, None, {0, 1}}},
      // Match groups: numbered by their opening braces
      {u"{a{b}}{c}", u"abc", CS, {0, 3}, {{0, 2}, {1, 2}, {2, 3}}},
      {u"{a}|{b}", u"b", CS, {0, 1}, {None, {0, 1}}},
      {u"{{a}|{b}}+", u"ab", CS, {0, 2}, {{1, 2}, {0, 1}, {1, 2}}},
      {u"{}", u"abc", CS, {0, 0}, {{0, 0}}},
      {u"{}x", u"abx", CS, {2, 3}, {{2, 2}}},
      // "!": zero width, succeeds where its operand does not match
      {u"a!b", u"ab ac", CS, {3, 4}, {}},
      {u"{!(ab).}", u"abx", CS, {1, 2}, {{1, 2}}},
      {u"!a", u"", CS, {0, 0}, {}},
      {u"a!b*", u"ac", CS, None, {}},
      {u"!!aa", u"ba", CS, {1, 2}, {}},
      {u"{!{a}}b", u"b", CS, {0, 1}, {{0, 0}, None}},
      {u"!{a}b|{a}", u"a", CS, {0, 1}, {None, {0, 1}}},
      {u"{.*}!x", u"ax", CS, {0, 2}, {{0, 2}}},
      {u"a!.", u"ba", CS, {1, 2}, {}},
      // The category form: a signature, then the target after "&&&&" must
      // not start with an allowed target.
      {u"{sel.*&&&&!(/admin)}", u"select 1&&&&/admin/x", CS, None, {None}},
      {u"{sel.*&&&&!(/admin)}", u"select 1&&&&/shop", CS, {0, 12}, {{0, 12}}},
      {u"{x.*&&&&!(/a)}|{union}", u"union&&&&/b", CS, {0, 5}, {None, {0, 5}}},
      {u"{x.*&&&&!(/a)}|{union}", u"x union&&&&/a", CS, {2, 7}, {None, {2, 7}}},
      // "\": literal, back-reference, abbreviations
      {u"\\.", u"a.b", CS, {1, 2}, {}},
      {u"\\*\\+\\?\\(\\{\\[\\!\\|\\\\", u"*+?({[!|\\", CS, {0, 9}, {}},
      {u"\\x\\y", u"xy", CS, {0, 2}, {}},
      {u"\\^", u"a^", CS, {1, 2}, {}},
      {u"{\\d+}-\\0", u"12-12", CS, {0, 5}, {{0, 2}}},
      {u"{\\d+}-\\0", u"12-13", CS, None, {None}},
      {u"{\\d+}-\\0", u"1-12", CS, {0, 3}, {{0, 1}}},
      {u"{a|b}\\0", u"ab bb", CS, {3, 5}, {{3, 4}}},
      {u"{a}{b}\\1\\0", u"abba", CS, {0, 4}, {{0, 1}, {1, 2}}},
      {u"{\\0a}", u"aa", CS, None, {None}},
      {u"\\a+", u"--aZ9_", CS, {2, 5}, {}},
      {u"\\b", u"a\tb", CS, {1, 2}, {}},
      {u"\\b+", u"a \t b", CS, {1, 4}, {}},
      {u"\\b", u"a\nb", CS, None, {}},
      {u"\\c+", u"12abC3", CS, {2, 5}, {}},
      {u"\\d+", u"ab123c", CS, {2, 5}, {}},
      {u"\\h+", u"xx0fAgz", CS, {2, 5}, {}},
      {u"a\\nb", u"a\r\nb", CS, {0, 4}, {}},
      {u"a\\nb", u"a\nb", CS, {0, 3}, {}},
      {u"a\\nb", u"a\rb", CS, {0, 3}, {}},
      {u"a\\nb", u"a\n\rb", CS, None, {}},
      {u"\\n", u"x\r\n", CS, {1, 3}, {}},
      {u"{\\n}\\n", u"\r\n", CS, {0, 2}, {{0, 1}}},
      {u"{\\q}", u"say 'hi' now", CS, {4, 8}, {{4, 8}}},
      {u"{\\q}", u"\"a'b\"", CS, {0, 5}, {{0, 5}}},
      {u"{\\q}", u"'open", CS, None, {None}},
      {u"{\\q}", u"''", CS, {0, 2}, {{0, 2}}},
      {u"{\\w}", u"12 abc1", CS, {3, 6}, {{3, 6}}},
      {u"{\\w}c", u"abc", CS, {0, 3}, {{0, 2}}},
      {u"{\\z}", u"ab 123c", CS, {3, 6}, {{3, 6}}},
      {u"{\\z}\\z", u"7", CS, None, {None}},
      // "^" only at the start, "$" only at the end
      {u"^ab", u"xab", CS, None, {}},
      {u"^ab", u"abx", CS, {0, 2}, {}},
      {u"^a|b", u"xb", CS, None, {}},
      {u"^a|b", u"bx", CS, {0, 1}, {}},
      {u"a^b", u"a^b", CS, {0, 3}, {}},
      {u"ab$", u"abab", CS, {2, 4}, {}},
      {u"ab$", u"abx", CS, None, {}},
      {u"a|b$", u"bx", CS, None, {}},
      {u"a|b$", u"xa", CS, {1, 2}, {}},
      {u"a$b", u"a$b", CS, {0, 3}, {}},
      {u"\\$", u"a$", CS, {1, 2}, {}},
      {u"^$", u"", CS, {0, 0}, {}},
      {u"^$", u"a", CS, None, {}},
      {u"$", u"abc", CS, {3, 3}, {}},
      {u"^{.*}$", u"abc", CS, {0, 3}, {{0, 3}}},
      // Case: the pattern is lower-cased, the subject compared lower-cased
      {u"abc", u"ABC", CS, None, {}},
      {u"ABC", u"xabcx", CI, {1, 4}, {}},
      {u"abc", u"xAbCx", CI, {1, 4}, {}},
      {u"[A-C]+", u"xBcA", CI, {1, 4}, {}},
      {u"[^a]", u"A", CI, None, {}},
      {u"{A+}\\0", u"aAA", CI, {0, 2}, {{0, 1}}},
      {u"\\D", u"x5", CI, {1, 2}, {}},
      {u"\u00c4\u00d6", u"x\u00e4\u00f6", CI, {1, 3}, {}},
      {u"\u043f\u0440\u0438", u"\u041f\u0420\u0418", CI, {0, 3}, {}},
      {u"\u00e9", u"\u00c9", CS, None, {}},
      {u"SELECT", u"x=1;SeLeCt", CI, {4, 10}, {}},
      {u"{\u00e9}|{\u00fc}", u"x\u00fc", CS, {1, 2}, {None, {1, 2}}},
      {u"{\u00c9}|{\u00dc}|{x}", u"a\u00fc", CI, {1, 2}, {None, {1, 2}, None}},
      {u"{\u4e2d+}", u"a\u4e2d\u4e2d", CS, {1, 3}, {{1, 3}}},
  };
  return cases;
}

TEST(RegexMatch, TableOfConstructs) {
  MatchContext ctx;
  for (const MatchCase& c : MatchCases()) {
    SCOPED_TRACE("pattern \"" + Narrow(c.pattern) + "\" subject \"" + Narrow(c.subject) + "\"" +
                 (c.caseSensitive ? "" : " (ci)"));
    CompileResult compiled = Pattern::Compile(c.pattern, c.caseSensitive);
    ASSERT_TRUE(compiled.ok()) << "error " << compiled.code();
    const bool expected = c.match.start != kNo;
    ASSERT_EQ(compiled.pattern.Match(c.subject, ctx), expected);
    EXPECT_FALSE(ctx.BudgetExhausted());
    EXPECT_EQ(ctx.MatchStart(), c.match.start);
    EXPECT_EQ(ctx.MatchEnd(), c.match.end);
    ASSERT_EQ(compiled.pattern.GroupCount(), c.groups.size());
    ASSERT_EQ(ctx.GroupCount(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      EXPECT_EQ(ctx.Group(g).start, c.groups[g].start) << "group " << g;
      EXPECT_EQ(ctx.Group(g).end, c.groups[g].end) << "group " << g;
    }
  }
}

struct ErrorCase {
  std::u16string_view pattern;
  bool caseSensitive;
  int code;
};

TEST(RegexCompile, TableOfErrors) {
  const std::vector<ErrorCase> cases = {
      {u"", CS, 0},        {u"{}", CS, 0},
      {u"{(ab)}", CS, 0},  {u"(a|)", CS, 0},
      {u"x|", CS, 0},      {u"(a*)?", CS, 0},
      {u"a+*", CS, 0},     {u"{a}\\0", CS, 0},
      {u"{a}\\0*", CS, 0}, {u"{\\0}", CS, 0},
      {u"$", CS, 0},       {u"^", CS, 0},
      {u"$*", CS, 0},      {u"[Z-a]", CS, 0},
      {u"!(x)", CS, 0},    {u"{sel.*&&&&!(/admin)}", CS, 0},
      {u"(ab", CS, 3},     {u"(ab}", CS, 3},
      {u"((a)", CS, 3},    {u"{ab", CS, 2},
      {u"{ab)", CS, 2},    {u"[ab", CS, 4},
      {u"[a-", CS, 4},     {u"[\\", CS, 4},
      {u"[a-\\", CS, 4},   {u"[]", CS, 6},
      {u"[^]", CS, 6},     {u"\\0", CS, 7},
      {u"\\1{a}", CS, 7},  {u"{a}\\1", CS, 7},
      {u"[z-a]", CS, 8},   {u"[Z-a]", CI, 8},
      {u"(a*)*", CS, 9},   {u"(a*)+", CS, 9},
      {u"a**", CS, 9},     {u"a?+", CS, 9},
      {u"(a?)+", CS, 9},   {u"{}*", CS, 9},
      {u"()+", CS, 9},     {u"(!a)*", CS, 9},
      {u"(a|)*", CS, 9},   {u"{a*}\\0*", CS, 9},
      {u"*a", CS, 10},     {u"a|*", CS, 10},
      {u"(+)", CS, 10},    {u"!", CS, 10},
      {u"a!", CS, 10},     {u"!*", CS, 10},
      {u"!)", CS, 10},     {u"^*", CS, 10},
      {u"a\\", CS, 10},    {u"ab)", CS, 10},
      {u"ab}", CS, 10},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE("pattern \"" + Narrow(c.pattern) + "\"");
    CompileResult r = Pattern::Compile(c.pattern, c.caseSensitive);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.pattern.Empty(), c.code != 0);
  }
}

TEST(RegexCompile, NestingIsBounded) {
  auto nested = [](int depth) {
    std::u16string p(depth, u'(');
    p += u'a';
    p.append(depth, u')');
    return p;
  };
  EXPECT_EQ(Pattern::Compile(nested(200)).code(), 0);
  EXPECT_EQ(Pattern::Compile(nested(5000)).code(), 1);
  EXPECT_EQ(Pattern::Compile(std::u16string(5000, u'!') + u"a").code(), 1);
  EXPECT_EQ(Pattern::Compile(u"a" + std::u16string(5000, u'+')).code(), 1);
}

TEST(RegexCompile, ErrorTexts) {
  EXPECT_STREQ(ParseErrorText(0), "No error occurred.");
  EXPECT_STREQ(ParseErrorText(3), "A closing parenthesis was expected.");
  EXPECT_STREQ(ParseErrorText(9),
               "A repeat operator (* or +) was applied to an expression that could be empty.");
  EXPECT_STREQ(ParseErrorText(10), "The input string was invalid.");
  EXPECT_STREQ(ParseErrorText(11), "Unknown RegExp error.");
  EXPECT_STREQ(ParseErrorText(-1), "Unknown RegExp error.");
}

TEST(RegexMatch, EmptyPatternMatchesNothing) {
  Pattern p;
  MatchContext ctx;
  EXPECT_TRUE(p.Empty());
  EXPECT_FALSE(p.Match(u"abc", ctx));
}

TEST(RegexBudget, CatastrophicPatternStopsAtTheBudget) {
  // Every way of splitting the a's into "aa" and "a" is tried before the
  // final "b" fails: exponential without the budget.
  CompileResult r = Pattern::Compile(u"{(aa|a)+b}");
  ASSERT_TRUE(r.ok());
  const std::u16string subject = std::u16string(64, u'a') + u"c";
  MatchContext ctx;
  EXPECT_FALSE(r.pattern.Match(subject, ctx));
  EXPECT_TRUE(ctx.BudgetExhausted());
  const MatchLimits limits;
  EXPECT_LE(ctx.StepsUsed(), limits.baseSteps + limits.stepsPerCodeUnit * subject.size() + 1);
  EXPECT_FALSE(ctx.Group(0).matched());

  // The same context answers the next match normally.
  EXPECT_TRUE(r.pattern.Match(u"aab", ctx));
  EXPECT_FALSE(ctx.BudgetExhausted());
  EXPECT_EQ(ctx.Group(0).start, 0);
  EXPECT_EQ(ctx.Group(0).end, 3);
}

TEST(RegexBudget, NestedRunsStayPolynomialWithoutBackReferences) {
  // The runs' failure memo turns the classic "(a+)+b" blow-up into a short
  // search; with a back-reference in the pattern the memo is off and the
  // budget ends it instead.
  const std::u16string subject = std::u16string(64, u'a') + u"c";
  MatchContext ctx;
  CompileResult plain = Pattern::Compile(u"{(a+)+b}");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain.pattern.Match(subject, ctx));
  EXPECT_FALSE(ctx.BudgetExhausted());
  CompileResult backref = Pattern::Compile(u"{(a+)+b}\\0");
  ASSERT_TRUE(backref.ok());
  EXPECT_FALSE(backref.pattern.Match(subject, ctx));
  EXPECT_TRUE(ctx.BudgetExhausted());
}

TEST(RegexBudget, LimitsAreParameters) {
  CompileResult r = Pattern::Compile(u"{(a|b)*c}");
  ASSERT_TRUE(r.ok());
  const std::u16string subject = std::u16string(5000, u'a') + u"c";
  MatchContext roomy;
  EXPECT_TRUE(r.pattern.Match(subject, roomy));
  EXPECT_FALSE(roomy.BudgetExhausted());

  MatchContext fewSteps(MatchLimits{100, 0, size_t{1} << 20});
  EXPECT_FALSE(r.pattern.Match(subject, fewSteps));
  EXPECT_TRUE(fewSteps.BudgetExhausted());

  MatchContext fewEntries(MatchLimits{1'000'000, 100, 1000});
  EXPECT_FALSE(r.pattern.Match(subject, fewEntries));
  EXPECT_TRUE(fewEntries.BudgetExhausted());
}

TEST(RegexBudget, AlternativesAreCountedAtTheTopLevel) {
  const struct {
    std::u16string_view pattern;
    size_t count;
  } cases[] = {
      {u"a", 1}, {u"a|b|c", 3}, {u"(a|b)c", 1}, {u"{a}|{b|c}", 2}, {u"^a|b", 2}, {u"", 1},
  };
  for (const auto& c : cases) {
    CompileResult r = Pattern::Compile(c.pattern);
    ASSERT_TRUE(r.ok()) << Narrow(c.pattern);
    EXPECT_EQ(r.pattern.AlternativeCount(), c.count) << Narrow(c.pattern);
  }
  EXPECT_EQ(Pattern().AlternativeCount(), 0u);
}

// The steps each alternative of "{a.*x}|{b.*y}|{c.*z}" takes on the subject,
// measured one alternative at a time, without the failure memo (which would
// make them too cheap to tell apart).
std::vector<uint64_t> StepsOfEachAlone(const std::u16string& subject, const MatchLimits& limits) {
  std::vector<uint64_t> steps;
  for (std::u16string_view alone : {u"{a.*x}", u"{b.*y}", u"{c.*z}"}) {
    CompileResult r = Pattern::Compile(alone);
    MatchContext ctx(limits);
    r.pattern.Match(subject, ctx);
    EXPECT_FALSE(ctx.BudgetExhausted());
    steps.push_back(ctx.StepsUsed());
  }
  return steps;
}

TEST(RegexBudget, EachAlternativeCanHaveItsOwnBudget) {
  // The first two alternatives give back, one by one, the rest of the
  // subject after every "a" or "b" before they fail; the third matches at the
  // end. A budget that covers each alone but not all together.
  std::u16string subject;
  for (int i = 0; i < 100; ++i) subject += u"ab-";
  subject += u"cz";
  MatchLimits limits{1'000'000, 0, size_t{1} << 20};
  limits.memoize = false;
  const std::vector<uint64_t> alone = StepsOfEachAlone(subject, limits);
  ASSERT_EQ(alone.size(), 3u);
  const uint64_t most = std::max({alone[0], alone[1], alone[2]});
  ASSERT_LT(most + 1000, alone[0] + alone[1] + alone[2]);
  limits.baseSteps = most + 20;
  CompileResult r = Pattern::Compile(u"{a.*x}|{b.*y}|{c.*z}");
  ASSERT_TRUE(r.ok());

  MatchContext shared(limits);
  EXPECT_FALSE(r.pattern.Match(subject, shared));
  EXPECT_TRUE(shared.BudgetExhausted());
  EXPECT_EQ(shared.ExhaustedAlternative(), -1);

  limits.budgetPerAlternative = true;
  MatchContext own(limits);
  ASSERT_TRUE(r.pattern.Match(subject, own));
  EXPECT_FALSE(own.BudgetExhausted());
  EXPECT_EQ(own.ExhaustedAlternative(), -1);
  EXPECT_EQ(own.Group(2).start, static_cast<std::ptrdiff_t>(subject.size() - 2));
  EXPECT_FALSE(own.Group(0).matched());
}

TEST(RegexBudget, TheFirstAlternativeToRunOutEndsTheSearch) {
  MatchLimits limits;
  limits.budgetPerAlternative = true;
  MatchContext ctx(limits);
  const std::u16string subject = std::u16string(64, u'a') + u"c union select";
  const struct {
    std::u16string_view pattern;
    std::ptrdiff_t exhausted;
  } cases[] = {
      {u"{union.*select}|{(aa|a)+b}", 1},  // the costly one starts first
      {u"{(aa|a)+b}|{x}|{union.*select}", 0},
      {u"{(aa|a)+b}", 0},  // no "|": the whole pattern is alternative 0
  };
  for (const auto& c : cases) {
    CompileResult r = Pattern::Compile(c.pattern, false);
    ASSERT_TRUE(r.ok()) << Narrow(c.pattern);
    EXPECT_FALSE(r.pattern.Match(subject, ctx)) << Narrow(c.pattern);
    EXPECT_TRUE(ctx.BudgetExhausted()) << Narrow(c.pattern);
    EXPECT_EQ(ctx.ExhaustedAlternative(), c.exhausted) << Narrow(c.pattern);
    const MatchLimits& l = ctx.Limits();
    EXPECT_LE(ctx.StepsUsed(), r.pattern.AlternativeCount() *
                                   (l.baseSteps + l.stepsPerCodeUnit * subject.size() + 1));
  }
  // A match before the costly alternative is reached needs no budget of it.
  CompileResult r = Pattern::Compile(u"{union.*select}|{(aa|a)+b}", false);
  EXPECT_TRUE(r.pattern.Match(u"union select " + subject, ctx));
  EXPECT_FALSE(ctx.BudgetExhausted());
  EXPECT_EQ(ctx.ExhaustedAlternative(), -1);
}

TEST(RegexBudget, LongSubjectsStayLinear) {
  CompileResult r = Pattern::Compile(u"{union.*&&&&!(/admin)}|{select}|{\\q}", false);
  ASSERT_TRUE(r.ok());
  std::u16string subject;
  while (subject.size() < 200'000) subject += u"name=value&other=12345&";
  subject += u"&&&&/x";
  MatchContext ctx;
  EXPECT_FALSE(r.pattern.Match(subject, ctx));
  EXPECT_FALSE(ctx.BudgetExhausted());
  EXPECT_LT(ctx.StepsUsed(), 10 * subject.size());
}

TEST(RegexBudget, ExceptionTailsDoNotRescanForEachOccurrence) {
  // "{S.*&&&&!(X)}": when the target is allowed, every occurrence of S would
  // scan to the end and back again; the run's failure memo keeps the whole
  // search linear, and the answer is the same without it.
  CompileResult r = Pattern::Compile(u"{=.*&&&&!(/admin)}|{union}", false);
  ASSERT_TRUE(r.ok());
  std::u16string subject;
  for (int i = 0; i < 4000; ++i) subject += u"a=1&";
  subject += u"x UNION&&&&/admin/tools.asp";
  MatchContext ctx;
  ASSERT_TRUE(r.pattern.Match(subject, ctx));
  EXPECT_FALSE(ctx.Group(0).matched());
  EXPECT_EQ(ctx.Group(1).start, 4000 * 4 + 2);
  EXPECT_LT(ctx.StepsUsed(), 20 * subject.size());

  MatchLimits plain;
  plain.memoize = false;
  plain.stepsPerCodeUnit = 1'000'000;
  MatchContext slow(plain);
  ASSERT_TRUE(r.pattern.Match(subject, slow));
  EXPECT_EQ(slow.Group(1).start, ctx.Group(1).start);
  EXPECT_GT(slow.StepsUsed(), 1000 * subject.size());
}

TEST(RegexBudget, LazyTailsDoNotRescanEither) {
  CompileResult r = Pattern::Compile(u"{a.*?b}|{[a-c]+?d}|{union}");
  ASSERT_TRUE(r.ok());
  const std::u16string subject = std::u16string(8000, u'a') + u"c union";
  MatchContext ctx;
  ASSERT_TRUE(r.pattern.Match(subject, ctx));
  EXPECT_EQ(ctx.Group(2).start, 8002);
  EXPECT_LT(ctx.StepsUsed(), 20 * subject.size());
}

// Random patterns over a small alphabet: the failure memo of the runs must
// never change an answer.
class PatternGenerator {
 public:
  explicit PatternGenerator(uint32_t seed) : x_(seed) {}

  std::u16string Pattern(int depth = 0) {
    std::u16string out;
    const int items = 1 + Next(3);
    for (int i = 0; i < items; ++i) out += Item(depth);
    if (depth < 2 && Next(4) == 0) out += u"|" + Pattern(depth + 1);
    return out;
  }

  std::u16string Subject() {
    static constexpr char16_t kUnits[] = u"aab c&";
    std::u16string out;
    const int n = Next(12);
    for (int i = 0; i < n; ++i) out += kUnits[Next(6)];
    return out;
  }

 private:
  int Next(int bound) {
    x_ = x_ * 1103515245u + 12345u;
    return static_cast<int>((x_ >> 16) % static_cast<uint32_t>(bound));
  }

  std::u16string Item(int depth) {
    static const std::u16string_view kAtoms[] = {u"a",    u"b",   u".", u"[ab]",
                                                 u"[^a]", u"\\w", u"&", u"c"};
    std::u16string atom;
    const int kind = depth < 2 ? Next(10) : Next(7);
    if (kind < 7) {
      atom = kAtoms[Next(8)];
    } else if (kind == 7) {
      atom = u"(" + Pattern(depth + 1) + u")";
    } else if (kind == 8) {
      atom = u"{" + Pattern(depth + 1) + u"}";
    } else {
      atom = u"!(" + Pattern(depth + 1) + u")";
    }
    static const std::u16string_view kRepeats[] = {u"", u"", u"*", u"+", u"?", u"*?", u"+?", u"??"};
    return atom + std::u16string(kRepeats[Next(8)]);
  }

  uint32_t x_;
};

// Both contexts hold the same match: its span and every group.
void ExpectSameMatch(const MatchContext& a, const MatchContext& b) {
  ASSERT_EQ(a.MatchStart(), b.MatchStart());
  ASSERT_EQ(a.MatchEnd(), b.MatchEnd());
  ASSERT_EQ(a.GroupCount(), b.GroupCount());
  for (size_t g = 0; g < a.GroupCount(); ++g) {
    ASSERT_EQ(a.Group(g).start, b.Group(g).start) << g;
    ASSERT_EQ(a.Group(g).end, b.Group(g).end) << g;
  }
}

TEST(RegexMatch, FailureMemoNeverChangesAnAnswer) {
  PatternGenerator gen(12345);
  MatchLimits plain;
  plain.memoize = false;
  MatchContext withMemo;
  MatchContext without(plain);
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::u16string pattern = gen.Pattern();
    CompileResult r = Pattern::Compile(pattern);
    if (!r.ok()) continue;
    for (int j = 0; j < 5; ++j) {
      const std::u16string subject = gen.Subject();
      SCOPED_TRACE("pattern \"" + Narrow(pattern) + "\" subject \"" + Narrow(subject) + "\"");
      const bool a = r.pattern.Match(subject, withMemo);
      const bool b = r.pattern.Match(subject, without);
      if (without.BudgetExhausted()) continue;  // blows up without the memo
      ASSERT_FALSE(withMemo.BudgetExhausted());
      ASSERT_EQ(a, b);
      ++compared;
      if (a) {
        ASSERT_NO_FATAL_FAILURE(ExpectSameMatch(withMemo, without));
      }
    }
  }
  EXPECT_GT(compared, 5000);
}

TEST(RegexMatch, BudgetPerAlternativeNeverChangesAnAnswer) {
  PatternGenerator gen(4242);
  MatchLimits own;
  own.budgetPerAlternative = true;
  MatchContext a(own);
  MatchContext b;
  int compared = 0;
  for (int i = 0; i < 4000; ++i) {
    // Category-like patterns too: one match group per alternative.
    std::u16string pattern = gen.Pattern();
    if (i % 2) pattern = u"{" + gen.Pattern(1) + u"}|{" + gen.Pattern(1) + u"}|{" + pattern + u"}";
    CompileResult r = Pattern::Compile(pattern, i % 3 != 0);
    if (!r.ok()) continue;
    for (int j = 0; j < 5; ++j) {
      const std::u16string subject = gen.Subject();
      SCOPED_TRACE("pattern \"" + Narrow(pattern) + "\" subject \"" + Narrow(subject) + "\"");
      const bool matchedA = r.pattern.Match(subject, a);
      const bool matchedB = r.pattern.Match(subject, b);
      ASSERT_FALSE(a.BudgetExhausted());
      ASSERT_FALSE(b.BudgetExhausted());
      ASSERT_EQ(matchedA, matchedB);
      ++compared;
      if (matchedA) {
        ASSERT_NO_FATAL_FAILURE(ExpectSameMatch(a, b));
      }
    }
  }
  EXPECT_GT(compared, 5000);
}

TEST(RegexThreads, OnePatternManyThreads) {
  CompileResult r = Pattern::Compile(u"{'\\b*(or|union)}|{x\\d+}", false);
  ASSERT_TRUE(r.ok());
  const Pattern p = r.pattern;  // a copy shares the compiled form
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, &wrong, t] {
      MatchContext ctx;
      for (int i = 0; i < 2000; ++i) {
        std::u16string s = u"id=" + std::u16string(static_cast<size_t>((i + t) % 50), u'z');
        const bool attack = (i % 3) == 0;
        if (attack) s += u"' UNION";
        if (p.Match(s, ctx) != attack) ++wrong;
        if (attack &&
            (ctx.Group(0).end != static_cast<std::ptrdiff_t>(s.size()) || ctx.Group(1).matched())) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace qm::regex

#include "platform/regex/atl_regexp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AtlRegExp, ParseThenMatchReportsGroupsAsPointers) {
  CAtlRegExp re;
  ASSERT_EQ(re.Parse(u"{X}|{'\\b*UNION}", false), REPARSE_ERROR_OK);
  const std::u16string text = u"id=1' union select";
  CAtlREMatchContext ctx;
  const char16_t* end = nullptr;
  ASSERT_TRUE(re.Match(text, &ctx, &end));
  EXPECT_EQ(ctx.m_uNumGroups, 2u);
  EXPECT_EQ(ctx.m_Match.szStart, text.data() + 4);
  EXPECT_EQ(end, text.data() + 11);
  const char16_t* gs = nullptr;
  const char16_t* ge = nullptr;
  ctx.GetMatch(0, &gs, &ge);
  EXPECT_EQ(gs, nullptr);
  EXPECT_EQ(ge, nullptr);
  ctx.GetMatch(1, &gs, &ge);
  EXPECT_EQ(std::u16string(gs, ge), u"' union");
  ctx.GetMatch(7, &gs, &ge);
  EXPECT_EQ(gs, nullptr);
  EXPECT_FALSE(ctx.BudgetExhausted());
}

TEST(AtlRegExp, ParseErrorLeavesNoPattern) {
  CAtlRegExp re;
  ASSERT_EQ(re.Parse(u"abc"), REPARSE_ERROR_OK);
  EXPECT_EQ(re.Parse(u"(ab"), REPARSE_ERROR_PAREN_EXPECTED);
  EXPECT_EQ(re.Parse(u"[z-a]"), REPARSE_ERROR_INVALID_RANGE);
  CAtlREMatchContext ctx;
  EXPECT_FALSE(re.Match(u"abc", &ctx));
  EXPECT_EQ(ctx.m_Match.szStart, nullptr);
}

}  // namespace

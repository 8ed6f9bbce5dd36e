// The parameter signatures of the built-in rules as pattern items: how each
// compiles alone, and how the deny items joined into a category alternation
// answer attack and benign parameter texts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/regex/regex.h"
#include "platform/regex/tests/builtin_signatures.h"

namespace qm::regex {
namespace {

using testing::BuildCategory;
using testing::BuiltinDenyItems;
using testing::BuiltinParameterSignatures;
using testing::CategoryItem;
using testing::Lower;

std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

TEST(RegexBuiltinRules, SignaturesCompiledAsTheyStand) {
  // A signature switched to "regular expression" without being rewritten is
  // compiled as "{" S "}"; these are the ones that do not parse.
  const std::map<std::u16string_view, int> failing = {
      {u"*", 10}, {u"*/", 10}, {u"(", 3}, {u")", 2}, {u"[", 4}, {u"{", 2}, {u"}", 10},
  };
  ASSERT_EQ(BuiltinParameterSignatures().size(), 104u);
  for (const auto& s : BuiltinParameterSignatures()) {
    SCOPED_TRACE(Narrow(s.text));
    // Appended: g++ 12 at -O3 warns falsely on "literal" + temporary string.
    std::u16string item = u"{";
    item += Lower(s.text);
    item += u'}';
    auto it = failing.find(s.text);
    EXPECT_EQ(Pattern::Compile(item, false).code(), it == failing.end() ? 0 : it->second);
  }
}

class DenyCategory : public ::testing::Test {
 protected:
  void SetUp() override {
    items_ = BuiltinDenyItems();
    ASSERT_EQ(items_.size(), 26u);
    for (const CategoryItem& item : items_) {
      ASSERT_TRUE(Pattern::Compile(u"{" + item.signature + u"}", false).ok())
          << Narrow(item.signature);
    }
  }

  // The item the category names for a parameter text and target, or "" for
  // no match.
  std::string Hit(const std::vector<CategoryItem>& items, std::u16string_view params,
                  std::u16string_view target) {
    CompileResult r = Pattern::Compile(BuildCategory(items), false);
    EXPECT_TRUE(r.ok()) << r.code();
    std::u16string subject = std::u16string(params) + u"&&&&" + std::u16string(target);
    MatchContext ctx;
    if (!r.pattern.Match(subject, ctx)) {
      EXPECT_FALSE(ctx.BudgetExhausted());
      return "";
    }
    for (size_t g = 0; g < ctx.GroupCount(); ++g) {
      if (ctx.Group(g).matched()) return Narrow(items[g].signature);
    }
    return "?";
  }

  std::vector<CategoryItem> items_;
};

TEST_F(DenyCategory, AttacksNameTheirItem) {
  const struct {
    std::u16string_view params;
    std::string item;
  } cases[] = {
      {u"id: 1' or 1 > 0", "' or"},
      {u"name: x' UNION SELECT password", "' union"},
      {u"q: a; drop table users--", "--"},
      {u"q: 1 union select @@version", "@@"},
      {u"q: 1/*comment*/", "/\\*"},
      {u"q: select name from SysObjects", "sysobjects"},
      {u"q: select * from SYS.USER_TABLES", "sys\\.user"},
      {u"cmd: `ls`", "`"},
      {u"a=1", "="},
      {u"u: http://evil", "//"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.params));
    EXPECT_EQ(Hit(items_, c.params, u"/shop/item.asp"), c.item);
  }
}

TEST_F(DenyCategory, BenignTextsMatchNothing) {
  const std::u16string_view benign[] = {
      u"q: hello world",
      u"name: O'Brien",
      u"page: 2 of 10",
      u"mail: john.smith@example.com",
      u"comment: it's fine - really",
      u"path: /docs/index.html",
      u"sys: user 12",
      u"",
  };
  for (auto params : benign) {
    SCOPED_TRACE(Narrow(params));
    EXPECT_EQ(Hit(items_, params, u"/shop/item.asp"), "");
  }
}

TEST_F(DenyCategory, ExceptionTextAllowsItsTargets) {
  std::vector<CategoryItem> items = items_;
  for (auto& item : items) {
    if (item.signature == u"sysobjects") item.exception = u"/admin";
  }
  EXPECT_EQ(Hit(items, u"q: sysobjects", u"/admin/report.asp"), "");
  EXPECT_EQ(Hit(items, u"q: sysobjects", u"/shop/report.asp"), "sysobjects");
  // Another item still counts on the allowed target.
  EXPECT_EQ(Hit(items, u"q: sysobjects--", u"/admin/report.asp"), "--");
}

}  // namespace
}  // namespace qm::regex

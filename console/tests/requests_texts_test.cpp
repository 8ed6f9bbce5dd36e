// The texts the rule pages show and store.
#include <gtest/gtest.h>

#include <string>

#include "console/requests/RuleTexts.h"

namespace {

using namespace RequestElemMap;

TEST(RuleTexts, AnyTargetPagesIsMatchedWithoutCase) {
  struct Row {
    const char* text;
    const char* shown;
    const char* stored;
  };
  // Only the starred form is rewritten for display, always to lower case, so a bare
  // "ANY_TARGET_PAGES" is shown as typed. Storing works the other way: the bare form in any case
  // becomes the starred lower-case text, while an already starred one is kept.
  const Row rows[] = {
      {"*any_target_pages*", "any_target_pages", "*any_target_pages*"},
      {"*ANY_Target_Pages*", "any_target_pages", "*ANY_Target_Pages*"},
      {"any_target_pages", "any_target_pages", "*any_target_pages*"},
      {"ANY_TARGET_PAGES", "ANY_TARGET_PAGES", "*any_target_pages*"},
      {"/index.html", "/index.html", "/index.html"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ShownFrequencySignature(row.text), row.shown) << row.text;
    EXPECT_EQ(StoredFrequencySignature(row.text), row.stored) << row.text;
  }
}

TEST(RuleTexts, EnableAndFrequencyWeights) {
  EXPECT_EQ(WeightToEnable("1"), "no");
  EXPECT_EQ(WeightToEnable("65535"), "yes");
  // The comparison is by text and not by number: "01" is not "1" and so counts as enabled, as does
  // an empty weight.
  EXPECT_EQ(WeightToEnable("01"), "yes");
  EXPECT_EQ(WeightToEnable(""), "yes");
  EXPECT_EQ(FrequencyWeight(10, 60, "no"), "10:60:no");
  struct Row {
    const char* weight;
    const char* requests;
    const char* seconds;
    const char* enable;
  };
  // Missing parts fall back to 0 requests, 0 seconds and "yes", so "5" gives 5, 0 and "yes".
  const Row rows[] = {
      {"10:60:no", "10", "60", "no"},
      {"", "0", "0", "yes"},
      {"5", "5", "0", "yes"},
      {"5:7", "5", "7", "yes"},
  };
  for (const Row& row : rows) {
    FrequencyFields f = SplitFrequencyWeight(row.weight);
    EXPECT_EQ(f.requests, row.requests) << row.weight;
    EXPECT_EQ(f.seconds, row.seconds) << row.weight;
    EXPECT_EQ(f.enable, row.enable) << row.weight;
  }
}

}  // namespace

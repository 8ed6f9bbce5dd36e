#include "webmodule/CAttackChecker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "platform/base/text.h"

namespace {

constexpr DWORD kClientA = 0x0A000001;  // 10.0.0.1
constexpr DWORD kClientB = 0x0A000002;

std::u16string RulesText(const std::string& tokenUrls) {
  return qm::Utf8ToUtf16(
      "<FSMappingRules><Events><Event rawname=\"Target\">" + tokenUrls +
      "</Event></Events><ExcludeSets/><Preferences/></FSMappingRules>");
}

// Every case runs twice: with the counts all the web server's processes
// share, and with each rule counting in this process (the checker's own
// counters, used when the shared block cannot be had).
class AttackCheckerTest : public ::testing::TestWithParam<bool> {
 protected:
  std::time_t now = 1700000000;
  CRateCountBlock shared{[this] { return now; }};
  Attacks::CAttackChecker checker{[this] { return now; }, &shared};

  void SetUp() override {
    if (Shared()) {
      ASSERT_TRUE(shared.Open());
    }
  }
  bool Shared() const { return GetParam(); }

  void Load(const std::string& tokenUrls) {
    std::u16string text = RulesText(tokenUrls);
    checker.Load(&text);
  }
  // Sends n requests, one a second apart from the last; true when the last hit
  // and none before it did.
  bool HitsOnRequest(int n, const char* url, DWORD client = kClientA) {
    for (int i = 1; i <= n; ++i) {
      LONG notify = -1, autoBlock = -1;
      std::string hours = "untouched";
      const bool hit = checker.Check(url, client, &notify, &autoBlock, &hours);
      if (!hit) {
        EXPECT_EQ(notify, -1);  // outputs are written only on a hit
        EXPECT_EQ(hours, "untouched");
      }
      if (hit != (i == n)) return false;
      ++now;
    }
    return true;
  }
  bool NeverHits(int n, const char* url, DWORD client = kClientA) {
    for (int i = 0; i < n; ++i, ++now) {
      if (checker.Check(url, client, nullptr, nullptr, nullptr)) return false;
    }
    return true;
  }
};

struct WeightCase {
  const char* weight;
  int hitsOn;  // 0: the rule is inactive (never hits)
};

TEST_P(AttackCheckerTest, WeightsDecideWhetherARuleIsActive) {
  const WeightCase cases[] = {
      {"5:60:yes", 5}, {"5:60", 5},    {"5:60:no", 0}, {"5:60:No", 0},
      {"0:60:yes", 0}, {"abc:60:yes", 0}, {"-1:60:yes", 0},
      // The empty run is skipped: the second field is "yes" (0 seconds) and
      // the third is missing (on). Requests one second apart each open a new
      // window, so only requests within the same second count together.
      {"5::yes", 0}, {"1:0:yes", 1}, {"2:60:YES", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    Load(std::string("<TokenURL weight=\"") + c.weight + "\">/page</TokenURL>");
    if (c.hitsOn > 0) {
      EXPECT_TRUE(HitsOnRequest(c.hitsOn, "/page"));
    } else {
      EXPECT_TRUE(NeverHits(12, "/page"));
    }
    const bool active = c.hitsOn > 0 || std::string(c.weight) == "5::yes" ||
                        std::string(c.weight) == "-1:60:yes";
    EXPECT_EQ(checker.GetRules().count("/page"), active ? 1u : 0u);
  }
}

TEST_P(AttackCheckerTest, ZeroWindowCountsRequestsOfTheSameSecond) {
  Load("<TokenURL weight=\"5::yes\">/page</TokenURL>");
  const auto& rule = *checker.GetRules().at("/page");
  EXPECT_EQ(rule.limits.count, 5u);
  EXPECT_EQ(rule.limits.timeDiff, 0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
  EXPECT_TRUE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
}

TEST_P(AttackCheckerTest, CaseOfTheUrlDoesNotMatterAndClientsCountApart) {
  Load("<TokenURL weight=\"5:60:yes\">/Login.asp</TokenURL>");
  const char* urls[] = {"/login.asp", "/LOGIN.ASP", "/Login.asp", "/login.ASP"};
  for (const char* url : urls) {
    EXPECT_FALSE(checker.Check(url, kClientA, nullptr, nullptr, nullptr));
    EXPECT_FALSE(checker.Check(url, kClientB, nullptr, nullptr, nullptr));
    now += 10;
  }
  LONG notify = -1, autoBlock = -1;
  std::string hours;
  EXPECT_TRUE(checker.Check("/LOGIN.asp", kClientA, &notify, &autoBlock, &hours));
  EXPECT_EQ(notify, 1);
  EXPECT_EQ(autoBlock, 1);
  EXPECT_EQ(hours, "0");
  // The URL is matched whole: no prefix or query string handling.
  EXPECT_TRUE(NeverHits(10, "/login.asp?x=1"));
  // A long URL is matched the same way.
  Load("<TokenURL weight=\"1:0:yes\">/" + std::string(600, 'a') + "</TokenURL>");
  EXPECT_TRUE(checker.Check("/" + std::string(600, 'A'), kClientA, nullptr, nullptr, nullptr));
  EXPECT_FALSE(checker.Check("/" + std::string(599, 'A'), kClientA, nullptr, nullptr, nullptr));
}

TEST_P(AttackCheckerTest, RequestsSpreadBeyondTheWindowDoNotHit) {
  Load("<TokenURL weight=\"3:60:yes\">/page</TokenURL>");
  EXPECT_FALSE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
  now += 30;
  EXPECT_FALSE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
  now += 31;  // 61 s after the first: a new window starts
  EXPECT_FALSE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
  EXPECT_FALSE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
  EXPECT_TRUE(checker.Check("/page", kClientA, nullptr, nullptr, nullptr));
}

struct AttributeCase {
  const char* attributes;
  LONG notify;
  LONG autoBlock;
  const char* hours;
};

TEST_P(AttackCheckerTest, AttributesGiveTheHitsOutputs) {
  const AttributeCase cases[] = {
      {"", 1, 1, "0"},
      {" notify=\"NO\"", 0, 1, "0"},
      {" notify=\"false\"", 1, 1, "0"},
      {" auto_block_ip=\"no\"", 1, 0, "0"},
      {" auto_block_ip=\"yes\" notify=\"no\" release_hours=\"12\"", 0, 1, "12"},
      {" release_hours=\"\"", 1, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    Load(std::string("<TokenURL weight=\"1:0:yes\"") + c.attributes + ">/p</TokenURL>");
    LONG notify = -1, autoBlock = -1;
    std::string hours = "untouched";
    ASSERT_TRUE(checker.Check("/p", kClientA, &notify, &autoBlock, &hours));
    EXPECT_EQ(notify, c.notify);
    EXPECT_EQ(autoBlock, c.autoBlock);
    EXPECT_EQ(hours, c.hours);
  }
}

TEST_P(AttackCheckerTest, LimitOneHitsEveryClientAtOnceWithoutRecords) {
  Load("<TokenURL weight=\"1:0:yes\">/p</TokenURL>");
  for (DWORD client : {kClientA, kClientB, DWORD(0)}) {
    EXPECT_TRUE(checker.Check("/p", client, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(checker.GetRules().at("/p")->counter->RecordCount(), 0u);
}

TEST_P(AttackCheckerTest, FirstActiveItemOfAUrlWins) {
  Load("<TokenURL weight=\"0:60:yes\">/A</TokenURL>"
       "<TokenURL weight=\"3:60:yes\" notify=\"no\">/a</TokenURL>"
       "<TokenURL weight=\"2:60:yes\">/A</TokenURL>"
       "<TokenURL>/a</TokenURL>");
  ASSERT_EQ(checker.GetRules().count("/a"), 1u);
  EXPECT_EQ(checker.GetRules().at("/a")->limits.count, 3u);
  EXPECT_FALSE(checker.GetRules().at("/a")->notify);
  EXPECT_TRUE(HitsOnRequest(3, "/A"));
}

TEST_P(AttackCheckerTest, AnyTargetPagesRule) {
  // Without the item, pages without a rule never hit (the default rule has
  // limit 0).
  Load("<TokenURL weight=\"5:60:yes\">/own</TokenURL>");
  EXPECT_EQ(checker.GetRules().count(Attacks::CAttackChecker::kAnyTargetPages), 1u);
  EXPECT_TRUE(NeverHits(20, "/other"));

  // With it, every page without a rule of its own counts together, per client.
  Load("<TokenURL weight=\"5:60:yes\">/own</TokenURL>"
       "<TokenURL weight=\"3:10:yes\">*ANY_target_pages*</TokenURL>");
  EXPECT_FALSE(checker.Check("/x", kClientA, nullptr, nullptr, nullptr));
  EXPECT_FALSE(checker.Check("/own", kClientA, nullptr, nullptr, nullptr));  // counted by its own rule
  EXPECT_FALSE(checker.Check("/y", kClientB, nullptr, nullptr, nullptr));
  EXPECT_FALSE(checker.Check("/y", kClientA, nullptr, nullptr, nullptr));
  EXPECT_TRUE(checker.Check("/z", kClientA, nullptr, nullptr, nullptr));

  // An inactive item enters no rule at all under the key.
  Load("<TokenURL weight=\"0:10:yes\">*any_target_pages*</TokenURL>");
  EXPECT_EQ(checker.GetRules().count(Attacks::CAttackChecker::kAnyTargetPages), 0u);
  EXPECT_TRUE(NeverHits(20, "/other"));
}

struct ReloadCase {
  const char* name;
  const char* second;  // the rule after the reload
  bool keepsCounts;
  const char* hours;
};

TEST_P(AttackCheckerTest, ReloadKeepsCountsOfUnchangedLimits) {
  const ReloadCase cases[] = {
      {"unchanged", "<TokenURL weight=\"5:60:yes\">/p</TokenURL>", true, "0"},
      {"release hours", "<TokenURL weight=\"5:60:yes\" release_hours=\"7\">/P</TokenURL>", true,
       "7"},
      {"notify", "<TokenURL weight=\"5:60:yes\" notify=\"no\">/p</TokenURL>", true, "0"},
      {"window", "<TokenURL weight=\"5:61:yes\">/p</TokenURL>", false, "0"},
      {"limit", "<TokenURL weight=\"6:60:yes\">/p</TokenURL>", false, "0"},
      {"removed and back", nullptr, false, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 1000;  // what an earlier case left in the shared counts has run out
    Attacks::CAttackChecker fresh{[this] { return now; }, &shared};
    std::u16string first = RulesText("<TokenURL weight=\"5:60:yes\">/p</TokenURL>");
    fresh.Load(&first);
    EXPECT_FALSE(fresh.Check("/p", kClientA, nullptr, nullptr, nullptr));
    EXPECT_FALSE(fresh.Check("/p", kClientA, nullptr, nullptr, nullptr));
    if (c.second == nullptr) {
      std::u16string none = RulesText("");
      fresh.Load(&none);
      fresh.Load(&first);
    } else {
      std::u16string second = RulesText(c.second);
      fresh.Load(&second);
    }
    const DWORD limit = DWORD(fresh.GetRules().at("/p")->limits.count);
    // A rule's shared counts are known by its URL and limits, so a rule
    // removed and brought back finds them again.
    const bool kept = c.keepsCounts || (Shared() && c.second == nullptr);
    const int before = kept ? 2 : 0;
    for (DWORD i = before + 1; i < limit; ++i) {
      EXPECT_FALSE(fresh.Check("/p", kClientA, nullptr, nullptr, nullptr)) << i;
    }
    std::string hours;
    EXPECT_TRUE(fresh.Check("/p", kClientA, nullptr, nullptr, &hours));
    EXPECT_EQ(hours, c.hours);
  }
}

TEST_P(AttackCheckerTest, FailedLoadKeepsRulesAndCounts) {
  Load("<TokenURL weight=\"3:60:yes\">/p</TokenURL>");
  EXPECT_FALSE(checker.Check("/p", kClientA, nullptr, nullptr, nullptr));
  EXPECT_FALSE(checker.Check("/p", kClientA, nullptr, nullptr, nullptr));

  std::u16string noTarget = qm::Utf8ToUtf16(
      "<FSMappingRules><Events><Event rawname=\"Other\"/></Events></FSMappingRules>");
  checker.Load(&noTarget);
  std::u16string broken = u"<FSMappingRules><Events>";
  checker.Load(&broken);
  Attacks::CAttackChecker::Rules rules;
  std::u16string again = noTarget;
  EXPECT_FALSE(checker.InitXMLData(rules, &again));

  EXPECT_TRUE(checker.Check("/p", kClientA, nullptr, nullptr, nullptr));
}

TEST_P(AttackCheckerTest, ClearedOrEmptyCheckerNeverHits) {
  EXPECT_TRUE(NeverHits(3, "/p"));
  Load("<TokenURL weight=\"1:0:yes\">/p</TokenURL>"
       "<TokenURL weight=\"1:0:yes\">*any_target_pages*</TokenURL>");
  EXPECT_TRUE(checker.Check("/p", kClientA, nullptr, nullptr, nullptr));
  checker.Clear();
  EXPECT_TRUE(NeverHits(3, "/p"));
  EXPECT_TRUE(NeverHits(3, "/q"));
}

TEST_P(AttackCheckerTest, Ipv6ClientsShareAddressZero) {
  // toAddress gives 0 for any IPv6 text: all such clients count as one.
  EXPECT_EQ(toAddress("2001:db8::1"), 0u);
  EXPECT_EQ(toAddress("::1"), 0u);
  Load("<TokenURL weight=\"2:60:yes\">/p</TokenURL>");
  EXPECT_FALSE(checker.Check("/p", toAddress("2001:db8::1"), nullptr, nullptr, nullptr));
  EXPECT_TRUE(checker.Check("/p", toAddress("2001:db8::2"), nullptr, nullptr, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Counts, AttackCheckerTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Shared" : "InTheProcess";
                         });

}  // namespace

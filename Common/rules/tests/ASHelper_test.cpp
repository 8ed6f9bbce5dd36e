#include "Common/rules/ASHelper.h"

#include <gtest/gtest.h>

#include "Common/foundation/util.h"
#include "Common/rules/CMappingModel.h"
#include "platform/base/text.h"

namespace {

constexpr std::time_t kNow = 1'700'000'000;

const char* kDoc =
    "<FSMappingRules><Events/><AllowEvents/><Classifiers/><ExcludeSets>"
    "<ExcludeSet id=\"internal\" name=\"Internal\" description=\"Own\">"
    "<Range><Start>10.0.0.0</Start><End>10.0.0.255</End><notify>0</notify></Range>"
    "<Range><Start>10.0.0.5</Start><End>10.0.0.5</End><notify>1</notify></Range>"
    "<Range><Start>0.0.0.0</Start><End>0.0.0.0</End></Range>"
    "</ExcludeSet>"
    "<ExcludeSet id=\"blocked\" name=\"Blocked\">"
    "<Range><Start>1.2.0.0</Start><End>1.2.255.255</End><put_time>0</put_time>"
    "<release_hours>0</release_hours><notify>1</notify></Range>"
    "</ExcludeSet>"
    "<ExcludeSet id=\"prevblocked\" name=\"Previously Blocked\"/>"
    "</ExcludeSets><Preferences/></FSMappingRules>";

class ASHelperTest : public ::testing::Test {
 protected:
  std::u16string text = qm::Utf8ToUtf16(kDoc);
  std::time_t now = kNow;

  std::unique_ptr<ASHelper> Set(const char* id) {
    std::unique_ptr<ASHelper> set;
    ASHelper::InitAddressesSet(set, id, &text, [this] { return now; });
    return set;
  }
  std::string Xml() { return qm::Utf16ToUtf8(text); }
  int RangesInDocument(const char* id) {
    std::u16string copy = text;
    CMappingModel m(&copy);
    return m.GetExcludeSetNode(qm::Utf8ToUtf16(id).c_str()).selectNodes("Range").length();
  }
};

TEST_F(ASHelperTest, LookupsTakeTheFirstRangeInListOrder) {
  auto set = Set("internal");
  ASSERT_TRUE(set);
  struct Case {
    const char* address;
    bool in;
    std::int32_t notify;
  };
  const Case cases[] = {
      {"10.0.0.5", true, 0},    // the wide range comes first
      {"10.0.0.255", true, 0},  // both ends belong to the range
      {"10.0.1.0", false, -7},
      {"10.0", true, 0},  // malformed: looked up as 0.0.0.0
  };
  for (const auto& c : cases) {
    std::int32_t notify = -7;
    EXPECT_EQ(set->isInRange(c.address, &notify), c.in) << c.address;
    EXPECT_EQ(notify, c.notify) << c.address;
  }
  EXPECT_FALSE(set->isInRange(nullptr, nullptr));
  set->SortRanges(false);
  std::int32_t notify = -1;
  EXPECT_TRUE(set->isInRange("10.0.0.5", &notify));
  EXPECT_EQ(notify, 1);  // sorting changed which range answers
  EXPECT_EQ(set->GetName(), "Internal");
  EXPECT_EQ(set->GetDescription(), "Own");
}

TEST_F(ASHelperTest, IdsIgnoreCaseAndBadRangesFailTheSet) {
  auto blocked = Set("BLOCKED");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->GetID(), "blocked");
  EXPECT_EQ(blocked->GetRanges()[0].put_time, kNow);  // 0 loads as the time of loading
  EXPECT_FALSE(Set("nosuchset"));
  text = qm::Utf8ToUtf16(
      "<FSMappingRules><ExcludeSets><ExcludeSet id=\"x\"><Range><Start>1.1.1.2</Start>"
      "<End>1.1.1.1</End></Range></ExcludeSet></ExcludeSets></FSMappingRules>");
  EXPECT_FALSE(Set("x"));
}

TEST_F(ASHelperTest, AddIPWritesTheFormOfTheSet) {
  auto blocked = Set("blocked");
  auto internal = Set("internal");
  ASRange::CRange one;
  one.Start = one.End = toAddress("1.2.3.4");
  EXPECT_TRUE(blocked->AddIP(one, true));  // inside 1.2.0.0/16 already
  EXPECT_EQ(RangesInDocument("blocked"), 1);
  ASRange::CRange wide;
  wide.Start = toAddress("1.2.3.0");
  wide.End = toAddress("1.2.3.255");
  wide.put_time = kNow;
  wide.release_hours = 24;
  wide.notify = 1;
  EXPECT_TRUE(blocked->AddIP(wide, true));  // only an exact match counts for a range
  EXPECT_EQ(RangesInDocument("blocked"), 2);
  EXPECT_NE(Xml().find("<Start>1.2.3.0</Start><End>1.2.3.255</End><put_time>1700000000"
                       "</put_time><release_hours>24</release_hours><notify>1</notify>"),
            std::string::npos);
  EXPECT_TRUE(internal->AddIP(wide, false));
  EXPECT_NE(Xml().find("<Range><Start>1.2.3.0</Start><End>1.2.3.255</End></Range>"),
            std::string::npos);

  text = qm::Utf8ToUtf16("<FSMappingRules><ExcludeSets/></FSMappingRules>");
  EXPECT_FALSE(blocked->AddIP(wide, false));  // no set of this id in the document
  EXPECT_EQ(blocked->GetRanges().size(), 2u);
}

TEST_F(ASHelperTest, ReleaseAtTheBoundary) {
  auto blocked = Set("blocked");
  auto prev = Set("prevblocked");
  const struct {
    const char* address;
    std::int32_t hours;
    std::time_t age;
  } adds[] = {{"5.5.5.1", 24, 86'399},
              {"5.5.5.2", 24, 86'400},
              {"5.5.5.3", 0, 999'999},
              {"5.5.5.4", -1, 999'999}};
  for (const auto& a : adds) {
    ASRange::CRange r;
    r.Start = r.End = toAddress(a.address);
    r.put_time = kNow - a.age;
    r.release_hours = a.hours;
    ASSERT_TRUE(blocked->AddIP(r, false));
  }
  EXPECT_TRUE(blocked->ReleaseExpired(prev.get()));
  EXPECT_FALSE(blocked->isInRange("5.5.5.2", nullptr));
  EXPECT_TRUE(prev->isInRange("5.5.5.2", nullptr));
  for (const char* stays : {"5.5.5.1", "5.5.5.3", "5.5.5.4"}) {
    EXPECT_TRUE(blocked->isInRange(stays, nullptr)) << stays;
  }
  EXPECT_EQ(RangesInDocument("blocked"), 4);
  EXPECT_EQ(RangesInDocument("prevblocked"), 1);
  EXPECT_FALSE(blocked->ReleaseExpired(nullptr));
}

// The move into the other set is a record only: an expired range whose
// other set refuses it (the document has no such set) is released all the
// same, or the address would stay blocked for ever.
TEST_F(ASHelperTest, ReleaseRemovesExpiredRangesTheOtherSetCouldNotTake) {
  auto blocked = Set("blocked");
  ASRange::CRange r;
  r.Start = r.End = toAddress("6.6.6.6");
  r.put_time = kNow - 7200;
  r.release_hours = 1;
  ASSERT_TRUE(blocked->AddIP(r, false));
  ASHelper orphan;  // a set the document does not have
  EXPECT_TRUE(blocked->ReleaseExpired(&orphan));
  EXPECT_FALSE(blocked->isInRange("6.6.6.6", nullptr));
  EXPECT_EQ(RangesInDocument("blocked"), 1);
  EXPECT_FALSE(Set("blocked")->isInRange("6.6.6.6", nullptr));
}

TEST_F(ASHelperTest, WriteBacksKeepAnotherHoldersBlocks) {
  auto mine = Set("blocked");
  auto theirs = Set("blocked");
  ASSERT_TRUE(mine->AddSingleIP(toAddress("7.7.7.7"), false, 1, 1));
  ASSERT_TRUE(theirs->AddSingleIP(toAddress("8.8.8.8"), false, 0, 1));
  // `mine` never saw 8.8.8.8; its removal and release must not erase it.
  EXPECT_TRUE(mine->RemoveIP(toAddress("7.7.7.7")));
  EXPECT_EQ(RangesInDocument("blocked"), 2);  // 1.2.0.0/16 and 8.8.8.8
  ASSERT_TRUE(mine->AddSingleIP(toAddress("9.9.9.9"), false, 1, 1));
  auto prev = Set("prevblocked");
  now += 3600;
  EXPECT_TRUE(mine->ReleaseExpired(prev.get()));
  auto fresh = Set("blocked");
  EXPECT_TRUE(fresh->isInRange("8.8.8.8", nullptr));
  EXPECT_FALSE(fresh->isInRange("9.9.9.9", nullptr));
}

TEST_F(ASHelperTest, RemoveIPTakesOnlySingleAddressRanges) {
  auto blocked = Set("blocked");
  EXPECT_FALSE(blocked->RemoveIP(toAddress("1.2.3.4")));
  EXPECT_TRUE(blocked->isInRange("1.2.3.4", nullptr));
}

}  // namespace

namespace {

// The first range in list order that holds the address, as the plain scan
// finds it: its notify, or -1.
std::int32_t FirstHolder(const ASHelper::Ranges& ranges, std::uint32_t address) {
  for (const ASRange::CRange& r : ranges) {
    if (r.Start <= address && address <= r.End) return r.notify;
  }
  return -1;
}

}  // namespace

TEST(ASHelperLookup, OverlappingRangesAnswerAsTheScanInListOrder) {
  // Nested, overlapping, repeated and adjacent ranges, both ends of the
  // address space, and random ones; each range's notify is its position, so
  // the answer names the range that decided.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans = {
      {0x0A000000, 0x0A0000FF}, {0x0A000005, 0x0A000005}, {0x0A000000, 0x0A0000FF},
      {0x0A000100, 0x0A0001FF}, {0x09FFFFFF, 0x0A000010}, {0, 0},
      {0xFFFFFFFF, 0xFFFFFFFF}, {0xFFFFFF00, 0xFFFFFFFF}, {0x0A000080, 0x0A000180},
  };
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  for (int i = 0; i < 200; ++i) {
    const std::uint32_t start = 0x0A000000 + next() % 0x400;
    spans.push_back({start, start + next() % 0x80});
  }
  spans.push_back({0, 0xFFFFFFFF});  // the whole space, last
  std::string xml =
      "<FSMappingRules><Events/><AllowEvents/><Classifiers/><ExcludeSets>"
      "<ExcludeSet id=\"blocked\" name=\"Blocked\">";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    xml += "<Range><Start>" + ASRange::CRange::AddressText(spans[i].first) + "</Start><End>" +
           ASRange::CRange::AddressText(spans[i].second) + "</End><notify>" + std::to_string(i) +
           "</notify></Range>";
  }
  xml += "</ExcludeSet></ExcludeSets><Preferences/></FSMappingRules>";
  std::u16string text = qm::Utf8ToUtf16(xml);
  std::unique_ptr<ASHelper> set;
  ASHelper::InitAddressesSet(set, "blocked", &text, [] { return kNow; });
  ASSERT_TRUE(set);
  ASSERT_EQ(set->GetRanges().size(), spans.size());

  const auto checkAll = [&](const char* stage) {
    std::vector<std::uint32_t> probes = {0, 1, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF};
    for (const ASRange::CRange& r : set->GetRanges()) {
      for (const std::uint32_t a : {r.Start - 1, r.Start, r.Start + 1, r.End - 1, r.End, r.End + 1})
        probes.push_back(a);
    }
    for (int i = 0; i < 2000; ++i) probes.push_back(0x09FFFF00 + next() % 0x700);
    for (const std::uint32_t a : probes) {
      const std::int32_t want = FirstHolder(set->GetRanges(), a);
      std::int32_t notify = -1;
      EXPECT_EQ(set->isAddressInRange(a, &notify), want >= 0) << stage << " " << a;
      EXPECT_EQ(notify, want) << stage << " " << a;
    }
  };
  checkAll("as loaded");
  set->SortRanges(false);
  checkAll("sorted down");
  set->SortRanges(true);
  checkAll("sorted up");
  ASSERT_TRUE(set->RemoveIP(0x0A000005));
  checkAll("after a removal");
  ASSERT_TRUE(set->AddSingleIP(0x0B000000, false, 0, 7777));
  checkAll("after an addition");
  set->Clear();
  std::int32_t notify = -1;
  EXPECT_FALSE(set->isAddressInRange(0x0A000005, &notify));
}

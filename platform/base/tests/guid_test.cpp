#include "platform/base/guid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr GUID kSample = {
    0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

TEST(Guid, Formats) {
  EXPECT_EQ(qm::GuidToString(kSample), "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(qm::GuidToString(kSample, qm::GuidFormat::BracedLower),
            "{6b29fc40-ca47-1067-b31d-00dd010662da}");
  EXPECT_EQ(qm::GuidToString(kSample, qm::GuidFormat::Upper),
            "6B29FC40-CA47-1067-B31D-00DD010662DA");
  EXPECT_EQ(qm::GuidToString(kSample, qm::GuidFormat::Lower),
            "6b29fc40-ca47-1067-b31d-00dd010662da");
  EXPECT_EQ(qm::GuidToHexId(kSample), "0x40fc296b47ca6710b31d00dd010662da");
  char16_t buf[39];
  EXPECT_EQ(StringFromGUID2(kSample, buf, 39), 39);
  EXPECT_EQ(std::u16string(buf), u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(StringFromGUID2(kSample, buf, 38), 0);
}

TEST(Guid, Parsing) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
      {"{6b29fc40-ca47-1067-b31d-00dd010662da}", true},
      {"6b29fc40-CA47-1067-b31d-00dd010662DA", true},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA", false},
      {"6B29FC40-CA47-1067-B31D-00DD010662DA}", false},
      {"{6B29FC40-CA47-1067-B31D+00DD010662DA}", false},
      {"{6B29FC40-CA47-1067-B31D-00DD010662DG}", false},
      {" {6B29FC40-CA47-1067-B31D-00DD010662DA}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    GUID g{};
    EXPECT_EQ(qm::ParseGuid(std::string_view(c.text), g), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(g, kSample) << c.text;
    }
  }
  CLSID clsid;
  EXPECT_EQ(CLSIDFromString(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}", &clsid), S_OK);
  EXPECT_EQ(clsid, kSample);
  EXPECT_EQ(CLSIDFromString(u"6B29FC40-CA47-1067-B31D-00DD010662DA", &clsid), CO_E_CLASSSTRING);
}

TEST(Guid, RandomRoundTrips) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const GUID g = qm::NewGuid();
    EXPECT_EQ(g.Data3 >> 12, 4);         // version 4
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);  // variant 10xx
    EXPECT_EQ(qm::GuidFromBytes(qm::GuidBytes(g)), g);
    for (auto f : {qm::GuidFormat::BracedUpper, qm::GuidFormat::BracedLower, qm::GuidFormat::Upper,
                   qm::GuidFormat::Lower}) {
      GUID back{};
      ASSERT_TRUE(qm::ParseGuid(qm::GuidToString16(g, f), back));
      EXPECT_EQ(back, g);
    }
    const std::string id = qm::GuidToHexId(g);
    EXPECT_EQ(id.size(), 34u);
    EXPECT_TRUE(seen.insert(id).second);
  }
}

}  // namespace

/*
 * Checks the functions that turn one training event into text and into a packed change, without
 * any dialog. Each test builds its event through Record, so only the parameters, id and class
 * vary. The description and summary are compared in fragments, which pins the line ends, the
 * escaping and the last field. The class tests cover the two steps of a classification: a click
 * gives the new class, and packing joins that class with the id.
 */
#include "console/EventDetails.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Common/admin/tests/admin_test_support.h"
#include "console/tests/sample_event.h"

namespace {

TrainingEvent::POST_EVENT_M Record(const std::string& parameters, std::int32_t id = 42,
                                   std::int32_t Class = 0) {
  return console_test::SampleEvent(parameters, id, Class);
}

// The description separates its fields with \r and has none after the last one. The flag adds the
// id as a final field, here 42.
TEST(EventDetails, DescriptionHasEveryColumnAndTheParameterLength) {
  const std::string text = eventDescription(Record(""), false);
  EXPECT_EQ(text.substr(0, 15), "Time:\t3/25/2011");
  EXPECT_NE(text.find("\rParameters:\t\rParameter Length:\t0\rHTTP Method:\tGET\r"), std::string::npos);
  EXPECT_EQ(text.find("dbID"), std::string::npos);
  EXPECT_NE(text.back(), '\r');
  const std::string admin = eventDescription(Record("a=1&b=2"), true);
  EXPECT_NE(admin.find("Parameter Length:\t7\r"), std::string::npos);
  EXPECT_EQ(admin.substr(admin.size() - 8), "dbID:\t42");
}

// A ]]> in the WHOIS text would end the CDATA section early. It is therefore split after ]], and a
// new section starts with the >.
TEST(EventDetails, SummaryEscapesValuesAndKeepsTheWhoisSectionWellFormed) {
  const std::string text = eventSummary(Record("x=<&>"), "host.example", "evil ]]> text");
  EXPECT_EQ(text.substr(0, 17), "<SecurityAlert>\r\n");
  EXPECT_NE(text.find("   <Time>3/25/2011</Time>\r\n   <ClientHost>10.0.0.7</ClientHost>\r\n"
                      "   <ResolvedDNS>host.example</ResolvedDNS>\r\n"
                      "   <WHOIS><![CDATA[\r\nevil ]]]]><![CDATA[> text\r\n]]></WHOIS>\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("   <Parameters>x=&lt;&amp;&gt;</Parameters>\r\n"), std::string::npos);
  EXPECT_NE(text.find("   <Target>/a&lt;b&gt;</Target>\r\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 16), "</SecurityAlert>");
}

// Stored request bytes that are no text read as the alert dialog shows them,
// in the description and the summary alike; the length counts the stored text.
TEST(EventDetails, BytesThatAreNoTextShowAsPercentHex) {
  const TrainingEvent::POST_EVENT_M record = Record("x=\xC0\xAF");
  const std::string text = eventDescription(record, false);
  EXPECT_NE(text.find("\rParameters:\tx=%C0%AF\rParameter Length:\t4\r"), std::string::npos) << text;
  EXPECT_NE(eventSummary(record, "", "").find("<Parameters>x=%C0%AF</Parameters>"), std::string::npos);
  // The shown form is for display only; the column's text keeps the raw bytes.
  EXPECT_EQ(trainingColumnShown(record, 3), "x=%C0%AF");
  EXPECT_EQ(trainingColumnText(record, 3), "x=\xC0\xAF");
}

// The low bit of classes 0 to 3 says untrusted, and a click changes just that bit: 2 becomes 3,
// not 1. A class outside that range starts over at 0 or 1.
TEST(EventDetails, ClassAfterARadioClick) {
  const struct { std::int32_t before; bool untrusted; std::int32_t after; } cases[] = {
      {0, true, 1}, {1, false, 0}, {2, true, 3}, {3, false, 2},
      {0, false, 0}, {1, true, 1}, {2, false, 2}, {3, true, 3},  // already checked: no change
      {7, false, 0}, {7, true, 1}, {-1, false, 0},                // neither was checked
  };
  for (const auto& c : cases)
    EXPECT_EQ(eventClassAfterClick(c.before, c.untrusted), c.after) << c.before << c.untrusted;
  EXPECT_EQ(eventClassAfterClick(eventClassAfterClick(2, true), false), 2);
}

class EventChange : public admin_test::LoggedTest {};

// The id takes the low 31 bits: 42 is 0x2A, and class 1 adds 0x80000000. A negative id already
// uses the top bit, so packing fails, logs it and leaves the output at 7.
TEST_F(EventChange, PacksTheClassIntoTheTopBit) {
  std::uint32_t packed = 0;
  ASSERT_TRUE(packEventChange(Record("", 42, 1), &packed));
  EXPECT_EQ(packed, 0x8000002Au);
  ASSERT_TRUE(packEventChange(Record("", 0x7FFFFFFF, 2), &packed));
  EXPECT_EQ(packed, 0x7FFFFFFFu);
  packed = 7;
  EXPECT_FALSE(packEventChange(Record("", -5, 1), &packed));
  EXPECT_EQ(packed, 7u);
  EXPECT_NE(admin_test::LogText().find("cannot be packed"), std::string::npos);
}

}  // namespace

#include <gtest/gtest.h>

#include "Common/foundation/util.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/MappedEvent.h"

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

TEST(EventRecords, LogEventDefaults) {
  const double before = getLocalDate();
  LogEvent_ e;
  const double after = getLocalDate();
  EXPECT_EQ(e.SecurityMode, 1);
  EXPECT_EQ(e.EventFrom, 2);
  EXPECT_GE(e.Time, before);
  EXPECT_LE(e.Time, after);
  EXPECT_TRUE(e.ClientHost.empty() && e.Parameters.empty() && e.Header.empty());
  EXPECT_EQ(e.Flags, 0u);
  EXPECT_FALSE(e.Https || e.HttpsPci);
}

TEST(EventRecords, ParametersAndQueryHiddenOnlyForHttpsWithPci) {
  struct Case {
    bool https, pci;
    const char* shown;
  };
  const Case cases[] = {{false, false, "a=1"},
                        {true, false, "a=1"},
                        {false, true, "a=1"},
                        {true, true, "***<hidden data>***"}};
  for (const auto& c : cases) {
    LogEvent_ e;
    e.Parameters = "a=1";
    e.QueryString = "a=1";
    e.Https = c.https;
    e.HttpsPci = c.pci;
    const LogEvent_ copy = e;
    EXPECT_EQ(copy.Https, c.https);
    EXPECT_EQ(copy.ParametersForOutput(), c.shown);
    EXPECT_EQ(copy.QueryStringForOutput(), c.shown);
    EXPECT_EQ(copy.Parameters, "a=1");
  }
}

TEST(EventRecords, MappedEventStartsEmpty) {
  auto* m = new MappedEvent(41);
  EXPECT_EQ(m->Values.size(), 41u);
  EXPECT_EQ(m->Class, 0);
  EXPECT_EQ(m->MatchedVectorId, -1);
  for (double v : m->Values) EXPECT_EQ(v, 0.0);
  EventMapper::deleteMappedEvent(m);
  MappedEvent* none = nullptr;
  EventMapper::deleteMappedEvent(none);
}

/*
 * Checks how the event records start, how one is reused and how its request texts are shown. A log
 * event is built with default values, filled as a request might fill it, and brought back by
 * Renew, which must leave nothing of the earlier request behind. Sensitive text is hidden when the
 * output methods are called, while the members keep the real text. A mapped event is followed from
 * creation to deletion.
 */
#include <gtest/gtest.h>

#include <string>

#include "Common/foundation/util.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/MappedEvent.h"

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

TEST(EventRecords, LogEventDefaults) {
  // The clock is read on both sides of the construction, so the default Time can be held between
  // two bounds without knowing its exact value.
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

// A renewed event equals a new one in every member but the time it is
// given, whatever the request before it set; texts up to the bound keep their storage, larger ones are
// released.
TEST(EventRecords, RenewedEventEqualsANewOne) {
  LogEvent_ e;
  // The two lengths lie on either side of the bound of 1000 passed to Renew below: 100 must keep
  // its buffer, 5000 must give it up.
  const std::string small(100, 's');
  const std::string large(5000, 'l');
  e.ClientHost = small;
  e.Username = small;
  e.ServerIP = small;
  e.Operation = small;
  e.Target = small;
  e.Parameters = large;
  e.QueryString = small;
  e.Cookies = small;
  e.Header = large;
  e.BlockingType = small;
  e.RuleReleaseHours = small;
  e.ServerName = small;
  e.ServiceStatus = e.Win32Status = e.BytesSent = e.BytesRecvd = e.ProcessingTime = 7;
  e.AdminConfig = e.Flags = e.RefusedStatus = 7;
  e.Time = 1.0;
  e.SecurityMode = e.EventFrom = e.RuleNotify = e.RuleAutoBlockIp = 7;
  e.Https = e.HttpsPci = true;
  // Taken after the assignments, which may move the buffer, and before Renew, so that equal
  // addresses show the storage was reused.
  const char* targetStorage = e.Target.data();

  e.Renew(1000, 46000.5);
  const LogEvent_ fresh;
  for (const std::string* text :
       {&e.ClientHost, &e.Username, &e.ServerIP, &e.Operation, &e.Target, &e.Parameters,
        &e.QueryString, &e.Cookies, &e.Header, &e.BlockingType, &e.RuleReleaseHours,
        &e.ServerName}) {
    EXPECT_TRUE(text->empty());
  }
  EXPECT_EQ(e.Target.data(), targetStorage);
  EXPECT_GE(e.Target.capacity(), small.size());
  EXPECT_LT(e.Header.capacity(), 1000u);
  EXPECT_LT(e.Parameters.capacity(), 1000u);
  EXPECT_EQ(e.ServiceStatus, fresh.ServiceStatus);
  EXPECT_EQ(e.Win32Status, fresh.Win32Status);
  EXPECT_EQ(e.BytesSent, fresh.BytesSent);
  EXPECT_EQ(e.BytesRecvd, fresh.BytesRecvd);
  EXPECT_EQ(e.ProcessingTime, fresh.ProcessingTime);
  EXPECT_EQ(e.AdminConfig, fresh.AdminConfig);
  EXPECT_EQ(e.Flags, fresh.Flags);
  EXPECT_EQ(e.RefusedStatus, fresh.RefusedStatus);
  EXPECT_EQ(e.SecurityMode, fresh.SecurityMode);
  EXPECT_EQ(e.EventFrom, fresh.EventFrom);
  EXPECT_EQ(e.RuleNotify, fresh.RuleNotify);
  EXPECT_EQ(e.RuleAutoBlockIp, fresh.RuleAutoBlockIp);
  EXPECT_EQ(e.Https, fresh.Https);
  EXPECT_EQ(e.HttpsPci, fresh.HttpsPci);
  EXPECT_EQ(e.Time, 46000.5);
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
    // The output is read through a constant copy, so both flags must travel with it and the output
    // methods must not change the event.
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
  // Deleting through a null pointer must be accepted.
  MappedEvent* none = nullptr;
  EventMapper::deleteMappedEvent(none);
}

#include "Common/rules/ASBlocker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr DWORD kA = 0xC0A8010Au;  // 192.168.1.10
constexpr DWORD kB = 0x0A000001u;  // 10.0.0.1

struct Step {
  std::time_t at;
  DWORD address;
  bool blocks;
  size_t recordsAfter;
};

struct Scenario {
  const char* name;
  ULONGLONG limit;
  LONGLONG window;
  std::vector<Step> steps;
};

TEST(ASBlocker, ScenarioTable) {
  const Scenario scenarios[] = {
      {"blocks on the third inside the window, then starts afresh",
       3,
       60,
       {{0, kA, false, 1}, {10, kA, false, 1}, {20, kA, true, 0}, {25, kA, false, 1}}},
      {"a run-out window restarts the record",
       3,
       60,
       {{0, kA, false, 1},
        {10, kA, false, 1},
        {100, kA, false, 1},
        {110, kA, false, 1},
        {120, kA, true, 0}}},
      {"an offence exactly a window after the first still counts",
       3,
       60,
       {{0, kA, false, 1}, {30, kA, false, 1}, {60, kA, true, 0}}},
      {"one second past the window restarts",
       3,
       60,
       {{0, kA, false, 1}, {30, kA, false, 1}, {61, kA, false, 1}}},
      {"window 0 counts offences of one second together",
       2,
       0,
       {{5, kA, false, 1}, {5, kA, true, 0}, {6, kA, false, 1}, {7, kA, false, 1}}},
      {"limit 1 always blocks and records nothing",
       1,
       60,
       {{0, kA, true, 0}, {0, kA, true, 0}, {1, kB, true, 0}}},
      {"limit 0 never blocks and records nothing",
       0,
       60,
       {{0, kA, false, 0}, {0, kA, false, 0}, {0, kA, false, 0}}},
      {"a negative window never blocks with limit 2",
       2,
       -1,
       {{0, kA, false, 1}, {0, kA, false, 1}, {0, kA, false, 1}, {1, kA, false, 1}}},
      {"addresses count apart",
       2,
       60,
       {{0, kA, false, 1}, {1, kB, false, 2}, {2, kA, true, 1}, {3, kB, true, 0}}},
  };
  for (const auto& sc : scenarios) {
    std::time_t now = 0;
    ASBlocker blocker([&] { return now; });
    blocker.SetLimits({sc.limit, sc.window});
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      now = st.at;
      EXPECT_EQ(blocker.RegisterAttempt(st.address), st.blocks) << sc.name << ", step " << i;
      EXPECT_EQ(blocker.RecordCount(), st.recordsAfter) << sc.name << ", step " << i;
    }
  }
}

TEST(ASBlocker, SetLimitsClearsOnlyOnAChange) {
  std::time_t now = 0;
  ASBlocker blocker([&] { return now; });
  blocker.SetLimits({3, 60});
  blocker.RegisterAttempt(kA);
  blocker.RegisterAttempt(kA);
  blocker.SetLimits({3, 60});
  EXPECT_EQ(blocker.AttemptCount(kA), 2);
  EXPECT_TRUE(blocker.RegisterAttempt(kA));

  blocker.RegisterAttempt(kA);
  blocker.SetLimits({3, 61});  // window changed
  EXPECT_EQ(blocker.RecordCount(), 0u);
  blocker.RegisterAttempt(kA);
  blocker.SetLimits({4, 61});  // limit changed
  EXPECT_EQ(blocker.RecordCount(), 0u);
  EXPECT_EQ(blocker.Limit(), 4u);
  EXPECT_EQ(blocker.Window(), 61);
}

TEST(ASBlocker, PurgesRunOutRecordsOnThe101stCountedOffence) {
  std::time_t now = 0;
  ASBlocker blocker([&] { return now; });
  blocker.SetLimits({1000, 10});
  blocker.RegisterAttempt(kB);  // runs out and sees no further offence
  blocker.RegisterAttempt(kA);  // creates: not counted
  now = 5;
  for (int i = 0; i < 100; ++i) blocker.RegisterAttempt(kA);
  EXPECT_EQ(blocker.RecordCount(), 2u);
  now = 11;                     // kB's window (0..10) has run out; kA restarts on its next offence
  blocker.RegisterAttempt(kA);  // the 101st counted offence
  EXPECT_EQ(blocker.RecordCount(), 1u);
  EXPECT_EQ(blocker.AttemptCount(kB), 0);
  EXPECT_EQ(blocker.AttemptCount(kA), 1);
}

TEST(ASBlocker, AFloodOfDistinctAddressesStaysBounded) {
  std::time_t now = 0;
  ASBlocker blocker([&] { return now; }, /*maxRecords=*/1000);
  blocker.SetLimits({3, 60});
  for (DWORD a = 1; a <= 500; ++a) blocker.RegisterAttempt(a);
  EXPECT_EQ(blocker.RecordCount(), 500u);
  // Once a window has passed, a new address clears out the run-out records
  // even though no address offended twice.
  now = 61;
  blocker.RegisterAttempt(100000);
  EXPECT_EQ(blocker.RecordCount(), 1u);

  // Inside one window the table holds at most its bound; the oldest window
  // gives way, the newest addresses keep counting.
  for (DWORD a = 1; a <= 3000; ++a) {
    now = 100 + a / 100;
    blocker.RegisterAttempt(a);
  }
  EXPECT_EQ(blocker.RecordCount(), 1000u);
  EXPECT_EQ(blocker.AttemptCount(1), 0);
  EXPECT_EQ(blocker.AttemptCount(3000), 1);
  EXPECT_FALSE(blocker.RegisterAttempt(3000));
  EXPECT_TRUE(blocker.RegisterAttempt(3000));
}

TEST(ASBlocker, ClearAndLockOfTheBase) {
  ASBlocker blocker;  // the real clock
  blocker.SetLimits({5, 3600});
  blocker.Lock();
  blocker.RegisterAttempt(kA);
  blocker.RegisterAttempt(kB);
  blocker.Unlock();
  EXPECT_EQ(blocker.RecordCount(), 2u);
  blocker.Purge();
  EXPECT_EQ(blocker.RecordCount(), 2u);
  blocker.Clear();
  EXPECT_EQ(blocker.RecordCount(), 0u);
}

}  // namespace

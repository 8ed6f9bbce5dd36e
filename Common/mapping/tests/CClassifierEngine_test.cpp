/*
 * Publishes small training sets through a service double and checks what a classifier engine
 * reads, copies and answers. The engine judges an event of 41 values either by its nearest stored
 * vector (the matrix method) or by likeness of text (the resemblance method), and a cycle of 101
 * turns shares events between the two. The usual order is to publish, construct the engine over
 * fake settings, call Init to copy the blocks and take the settings, then classify and read Class
 * and MatchedVectorId. The settings and cycle tests need no service. The last group holds the fast
 * methods to their Plain counterparts.
 */
#include "Common/mapping/CClassifierEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Common/mapping/tests/classifier_fixture.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/variant.h"
#include "platform/kernel/tests/fork_child.h"
#include "platform/registry/registry.h"

namespace {

using classifier_test::Address;
using classifier_test::FakeSettings;
using classifier_test::ServiceDouble;
using classifier_test::StoredVector;
using classifier_test::Vector;
using ClassifierEngine::CClassifierEngine;
using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

// The filter is a set of bits: 1 compares with untrusted vectors, 2 with trusted ones, and 4 joins
// the parameters to the target text. The default 5 is 1 + 4, so it looks at untrusted vectors
// only, with parameters. A percentage of 100 matters only to Classify and the cycle; tests that
// call one method directly pass it by.
std::shared_ptr<FakeSettings> Settings(std::int32_t filter = 5, std::int32_t untrusted = 90,
                                       std::int32_t trusted = 100, std::int32_t percentage = 100) {
  auto s = std::make_shared<FakeSettings>();
  // Each value travels with the result of reading it. S_OK makes the engine take the number; a
  // failure code in the same place makes it fall back to its default.
  s->values["EngineFilter"] = {S_OK, filter};
  s->values["EngineThresholdUntrusted"] = {S_OK, untrusted};
  s->values["EngineThresholdTrusted"] = {S_OK, trusted};
  s->values["EnginePercentage"] = {S_OK, percentage};
  return s;
}

// Builds an event that is 0 everywhere except at the listed positions. Positions must lie in 0 to
// 40, because the vector is indexed without a range check.
std::unique_ptr<MappedEvent> Event(std::vector<std::pair<int, double>> set) {
  auto mapped = std::make_unique<MappedEvent>(41);
  mapped->Values.assign(41, 0.0);
  for (const auto& [j, x] : set) mapped->Values[j] = x;
  return mapped;
}

// ---------------------------------------------------------------------------
// Settings, clamps and the cycle
// ---------------------------------------------------------------------------

TEST(ClassifierSettings, ClampsAndFallbacks) {
  // The four numbers after the name are what the settings hold; the rest is what the engine must
  // report after ReadSettings has clamped them.
  struct Case {
    const char* what;
    std::int32_t filter, untrusted, trusted, percentage;
    bool useUntrusted, useTrusted, join;
    std::int32_t wantUntrusted, wantTrusted, wantPercentage;
  };
  // An out-of-range threshold becomes 90 for both classes, although the trusted default is 100; an
  // out-of-range percentage becomes 100. The percentage then drops to 0 when no class in use has a
  // threshold above 0: filter 3 with thresholds 0 and 0 turns 60 into 0, while 0 and 100 keep it
  // at 60 because the trusted class is still usable.
  const Case cases[] = {
      {"defaults", 5, 90, 100, 100, true, false, true, 90, 100, 100},
      {"trusted 150 becomes 90", 3, 90, 150, 50, true, true, false, 90, 90, 50},
      {"trusted -5 becomes 90", 2, 90, -5, 50, false, true, false, 90, 90, 50},
      {"untrusted -1 becomes 90", 1, -1, 100, 40, true, false, false, 90, 100, 40},
      {"untrusted 101 becomes 90", 1, 101, 100, 40, true, false, false, 90, 100, 40},
      {"percentage 101 becomes 100", 5, 80, 100, 101, true, false, true, 80, 100, 100},
      {"percentage -3 becomes 100", 5, 80, 100, -3, true, false, true, 80, 100, 100},
      {"no class in use", 0, 90, 100, 60, false, false, false, 90, 100, 0},
      {"only the join bit", 4, 90, 100, 60, false, false, true, 90, 100, 0},
      {"enabled class at threshold 0", 1, 0, 100, 60, true, false, false, 0, 100, 0},
      {"both at threshold 0", 3, 0, 0, 60, true, true, false, 0, 0, 0},
      {"one usable class of two", 3, 0, 100, 60, true, true, false, 0, 100, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CClassifierEngine engine(Settings(c.filter, c.untrusted, c.trusted, c.percentage));
    engine.ReadSettings();
    EXPECT_EQ(engine.UsesUntrusted(), c.useUntrusted);
    EXPECT_EQ(engine.UsesTrusted(), c.useTrusted);
    EXPECT_EQ(engine.JoinsParameters(), c.join);
    EXPECT_EQ(engine.GetThresholdUntrusted(), c.wantUntrusted);
    EXPECT_EQ(engine.GetThresholdTrusted(), c.wantTrusted);
    EXPECT_EQ(engine.GetPercentage(), c.wantPercentage);
    // ReadSettings also fills both turn counters for a new cycle. A percentage of 40 leaves 40
    // resemblance turns and 60 matrix turns, so the two add up to 100.
    EXPECT_EQ(engine.ResemblanceTurnsLeft(), c.wantPercentage);
    EXPECT_EQ(engine.MatrixTurnsLeft(), 100 - c.wantPercentage);
  }
}

// The fake returns 77 along with the failure. It lies inside 0 to 100, so a threshold or
// percentage taken in spite of the failure would pass the clamps and show up here as 77.
TEST(ClassifierSettings, FailedReadsKeepTheDefaults) {
  auto s = std::make_shared<FakeSettings>();
  for (const char* name :
       {"EngineFilter", "EngineThresholdUntrusted", "EngineThresholdTrusted", "EnginePercentage"}) {
    s->values[name] = {E_FAIL, 77};
  }
  CClassifierEngine engine(s);
  engine.ReadSettings();
  EXPECT_TRUE(engine.UsesUntrusted());
  EXPECT_FALSE(engine.UsesTrusted());
  EXPECT_TRUE(engine.JoinsParameters());
  EXPECT_EQ(engine.GetThresholdUntrusted(), 90);
  EXPECT_EQ(engine.GetThresholdTrusted(), 100);
  EXPECT_EQ(engine.GetPercentage(), 100);
}

// Removes the values a test wrote, so later tests of this process see the
// defaults again.
struct ForgetEngineValues {
  // Runs when the object leaves its scope, which includes the early return of a failed ASSERT. If
  // the configuration key cannot be opened, its two values are skipped but the policy is still
  // removed.
  ~ForgetEngineValues() {
    qm::registry::RegKey config;
    if (config.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration",
                    KEY_ALL_ACCESS) == ERROR_SUCCESS) {
      config.DeleteValue("EngineThresholdTrusted");
      config.DeleteValue("EnginePercentage");
    }
    // The policy setting is stored as a key of its own below Policy, not as a value in
    // Configuration, so it takes a key deletion.
    RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Policy\\EngineFilter");
  }
};

TEST(ClassifierSettings, TheSystemSettingsAreTheConfigurationAndPolicyValues) {
  // Declared before the first write, so that a failing ASSERT between the writes still leaves
  // nothing behind for later tests.
  ForgetEngineValues forget;
  CIDSConfigHelper helper;
  // A policy of 3 is 1 + 2: both classes are compared and the join bit is off. This differs from
  // the default 5 in two of the three flags checked below.
  ASSERT_TRUE(SUCCEEDED(helper.SetPolicyValue(_bstr_t("EngineFilter"), _variant_t(3))));
  ASSERT_TRUE(SUCCEEDED(helper.SetConfigParam(_bstr_t("Configuration"),
                                              _bstr_t("EngineThresholdTrusted"), _variant_t(150))));
  // The percentage is written as a string on purpose: the engine has to convert the text "30" to
  // the number 30.
  ASSERT_TRUE(SUCCEEDED(helper.SetConfigParam(_bstr_t("Configuration"), _bstr_t("EnginePercentage"),
                                              _variant_t("30"))));
  // Without a settings argument the engine reads the system's own configuration, which is where
  // the helper has just written.
  CClassifierEngine engine;
  engine.ReadSettings();
  EXPECT_TRUE(engine.UsesUntrusted());
  EXPECT_TRUE(engine.UsesTrusted());
  EXPECT_FALSE(engine.JoinsParameters());
  EXPECT_EQ(engine.GetThresholdUntrusted(), 90);  // missing: the default
  EXPECT_EQ(engine.GetThresholdTrusted(), 90);    // 150 is out of range
  EXPECT_EQ(engine.GetPercentage(), 30);          // stored as text
}

// Shows the state between construction and ReadSettings. The settings given say 100 percent
// resemblance, yet all 100 turns belong to the matrix, so the constructor has not consulted them.
TEST(ClassifierSettings, ConstructedStateAndReportedDimension) {
  CClassifierEngine engine(Settings());
  EXPECT_EQ(engine.GetDimension(), 41);
  EXPECT_EQ(engine.MatrixTurnsLeft(), 100);
  EXPECT_EQ(engine.ResemblanceTurnsLeft(), 0);
  EXPECT_EQ(engine.GetThresholdUntrusted(), 90);
  EXPECT_EQ(engine.GetThresholdTrusted(), 100);
  EXPECT_TRUE(engine.UsesUntrusted());
  EXPECT_FALSE(engine.UsesTrusted());
}

// Which events of two cycles go to the resemblance method.
std::string Cycle(CClassifierEngine& engine, int events) {
  std::string out;
  // Each call uses up one turn, so asking also moves the engine on. The string records the order:
  // 'R' for resemblance, 'M' for matrix.
  for (int i = 0; i < events; ++i) out += engine.NextUsesResemblance() ? 'R' : 'M';
  return out;
}

// Matrix turns are spent first, then resemblance turns. The event after the hundredth finds no
// turns left; it goes to the matrix method and refills both counters, which makes a cycle 101
// events long and not 100.
TEST(ClassifierCycle, HundredAndOneEventsPerCycle) {
  struct Case {
    std::int32_t percentage;
    std::string cycle;  // one cycle of 101 events
  };
  // With 30 percent the cycle is 70 M, 30 R and the refilling M. With 100 percent one event in 101
  // still goes to the matrix, and with 0 percent the extra event cannot be told from the others.
  const Case cases[] = {
      {30, std::string(70, 'M') + std::string(30, 'R') + "M"},
      {100, std::string(100, 'R') + "M"},
      {0, std::string(101, 'M')},
      {1, std::string(99, 'M') + "R" + "M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percentage);
    CClassifierEngine engine(Settings(5, 90, 100, c.percentage));
    engine.ReadSettings();
    // 202 calls are two whole cycles. The second must equal the first, which shows that the refill
    // restores the configured split.
    EXPECT_EQ(Cycle(engine, 202), c.cycle + c.cycle);
  }
}

// Taking a turn and refilling the counters must be one indivisible step. If two threads could take
// the same last turn or both refill, the total would drift from the exact number expected here.
TEST(ClassifierCycle, ConcurrentCallsKeepTheCycleExact) {
  CClassifierEngine engine(Settings(5, 90, 100, 30));
  engine.ReadSettings();
  std::atomic<int> resemblance{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads with 101 * 25 calls each make 10,100 calls, which is 100 full cycles. At 30
      // resemblance turns per cycle that is exactly 3,000, whatever the interleaving.
      for (int i = 0; i < 101 * 25; ++i) resemblance += engine.NextUsesResemblance() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(resemblance.load(), 30 * 100);
  // The calls stop on a cycle border, so both counters have just been refilled to 70 and 30.
  EXPECT_EQ(engine.MatrixTurnsLeft(), 70);
  EXPECT_EQ(engine.ResemblanceTurnsLeft(), 30);
}

// ---------------------------------------------------------------------------
// Loading the published blocks
// ---------------------------------------------------------------------------

TEST(ClassifierInit, WithoutTheServiceInitFails) {
  // No service double exists in this test, so there is nothing to wait for or to open. Init
  // reports this by returning false and the engine stays empty.
  CClassifierEngine engine(Settings());
  EXPECT_FALSE(engine.Init(false));
  EXPECT_EQ(engine.GetCount(), 0);
}

TEST(ClassifierInit, CrawlNotDoneInTimeFails) {
  ServiceDouble service(/*crawlDone=*/false);
  CClassifierEngine engine(Settings());
  // The crawl is never reported as done here, so Init can only end by running out of time; a small
  // limit keeps the test quick.
  engine.SetCrawlerWait(20);
  EXPECT_FALSE(engine.Init(false));
}

TEST(ClassifierInit, MissingBlocksFail) {
  // A manual-reset event created in the signalled state, so the wait for the crawl succeeds at
  // once. What makes Init fail is then the lack of blocks and not the time limit.
  qm::kernel::UniqueHandle event(
      CreateEvent(nullptr, TRUE, TRUE, "Global\\__QVX_IDS_InitDbCrawler__"));
  CClassifierEngine engine(Settings());
  EXPECT_FALSE(engine.Init(false));
}

// An empty training set is a valid one, unlike missing blocks: Init succeeds with a count of 0,
// and both methods return true with the event judged trusted.
TEST(ClassifierInit, EmptyTrainingSetLoads) {
  ServiceDouble service;
  service.Publish({});
  CClassifierEngine engine(Settings(3));
  ASSERT_TRUE(engine.Init(false));
  EXPECT_EQ(engine.GetCount(), 0);
  auto mapped = Event({});
  // Starting from 7 shows that the method writes Class itself; an untouched field would still hold
  // 7. The same is done before the resemblance call below.
  mapped->Class = 7;
  EXPECT_TRUE(engine.ClassifyByMatrix(mapped.get()));
  EXPECT_EQ(mapped->Class, 0);
  LogEvent_ event;
  mapped->Class = 7;
  EXPECT_TRUE(engine.ClassifyByResemblance(&event, mapped.get()));
  EXPECT_EQ(mapped->Class, 0);
  EXPECT_EQ(mapped->MatchedVectorId, -1);
}

// The dimension is fixed at 41 by the engine and not taken from the blocks. A matrix of 40 columns
// is refused whole, leaving no rows and the dimension as it was.
TEST(ClassifierInit, RefusesAMatrixOfAnotherDimension) {
  ServiceDouble service;
  StoredVector v;
  v.values.assign(40, 1.0);
  service.Publish({v}, 40);
  CClassifierEngine engine(Settings());
  EXPECT_FALSE(engine.Init(false));
  EXPECT_EQ(engine.GetCount(), 0);
  EXPECT_EQ(engine.GetDimension(), 41);
}

TEST(ClassifierInit, CountsThatDisagreeKeepTheMatrixButNoTexts) {
  ServiceDouble service;
  service.Publish({Vector({}, 1, 10), Vector({}, 0, 11)});
  // Restarting the original values leaves 0 texts beside the 2 matrix rows. Nothing publishes
  // again, so reading once more finds the same disagreement and Init returns false. The matrix
  // copy is kept all the same, which is why the count below is 2 with 0 texts.
  service.Store().GetOrgData()->SetDimension(41);  // the original values start afresh
  CClassifierEngine engine(Settings());
  EXPECT_FALSE(engine.Init(false));
  EXPECT_EQ(engine.GetCount(), 2);
  EXPECT_EQ(engine.StoredTextCount(), 0u);
  // The resemblance method has nothing to compare with.
  LogEvent_ event;
  auto mapped = Event({});
  EXPECT_TRUE(engine.ClassifyByResemblance(&event, mapped.get()));
  EXPECT_EQ(mapped->Class, 0);
}

// The engine holds the second crawl's two vectors (20 and 21) and their
// texts, and nothing of the first.
void ExpectTheSecondCrawlWhole(CClassifierEngine& engine) {
  // Both counts are checked because the matrix and the texts are read separately; a mix of two
  // crawls would show as 1 in either of them or as unequal numbers.
  EXPECT_EQ(engine.GetCount(), 2);
  EXPECT_EQ(engine.StoredTextCount(), 2u);
  // The value 6 at position 1 is at distance 0 from vector 21 and at distance 1 from vector 20, so
  // an answer of 21 proves that the second row came across too.
  auto mapped = Event({{1, 6}});
  ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
  EXPECT_EQ(mapped->MatchedVectorId, 21);
}

// A crawl that begins just after the engine's wait rewrites the blocks
// under it: the texts' half is emptied while the matrix still holds the old
// crawl's rows. The engine reads again once that crawl is done, and loads
// the new training data whole.
TEST(ClassifierInit, ACrawlBegunWhileReadingIsReadAgainWhenItIsDone) {
  ServiceDouble service;
  service.Publish({Vector({{1, 5}}, 1, 10)});
  CClassifierEngine engine(Settings());
  std::thread crawl;
  int waits = 0;
  engine.SetAfterCrawlWait([&] {
    // The hook runs after every wait of the engine. Only the first run starts a crawl; the second
    // must let the engine read in peace, or Init would be chasing new crawls.
    if (waits++ != 0) return;
    // The event is reset before the texts are emptied, so the engine's next wait cannot end on the
    // old crawl's signal.
    ResetEvent(service.CrawlerEvent());
    // Leaves 0 texts beside the old matrix's 1 row, which is the disagreement that tells the
    // engine to read again.
    service.Store().GetOrgData()->SetCount(0);
    // The hook is called from inside Init, so publishing here directly would finish before the
    // engine reads anything. A second thread with a pause lets the engine see the half-written
    // state first and then wait for the crawl.
    crawl = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      service.Publish({Vector({{1, 5}}, 0, 20), Vector({{1, 6}}, 0, 21)});
    });
  });
  // EXPECT and not ASSERT, because the crawl thread must be joined in any case: destroying a
  // joinable std::thread ends the process.
  EXPECT_TRUE(engine.Init(false));
  crawl.join();
  EXPECT_EQ(waits, 2);
  ExpectTheSecondCrawlWhole(engine);
}

// The crawl may begin and end between the engine's two reads: the halves
// it read disagree, and the crawl is done when the engine looks. The copy
// is taken again all the same, and holds the new training data whole.
TEST(ClassifierInit, ACrawlDoneBetweenTheTwoReadsIsReadAgain) {
  ServiceDouble service;
  service.Publish({Vector({{1, 5}}, 1, 10)});
  CClassifierEngine engine(Settings());
  int waits = 0;
  // The event stays signalled throughout, so no second thread is needed here. The engine cannot
  // learn from the event that a crawl went by; only the differing counts, 1 row against 0 texts,
  // make it go round again.
  engine.SetAfterCrawlWait([&] {
    if (waits++ == 0) {
      // The texts' half starts afresh as a crawl that began after the wait
      // left it; the event says that crawl is over.
      service.Store().GetOrgData()->SetDimension(41);
    } else {
      service.Publish({Vector({{1, 5}}, 0, 20), Vector({{1, 6}}, 0, 21)});
    }
  });
  EXPECT_TRUE(engine.Init(false));
  EXPECT_EQ(waits, 2);
  ExpectTheSecondCrawlWhole(engine);
}

// Init copies the blocks, so publishing later does not change the answers of a loaded engine. The
// same event is classified before and after the second Init to show when the new data takes
// effect.
TEST(ClassifierInit, ACopyIsPrivateUntilTheNextInit) {
  ServiceDouble service;
  service.Publish({Vector({{1, 5}}, 1, 10)});
  CClassifierEngine engine(Settings());
  ASSERT_TRUE(engine.Init(false));
  service.Publish({Vector({{1, 5}}, 0, 20), Vector({{1, 6}}, 0, 21)});
  auto mapped = Event({{1, 5}});
  // Vector 10 and the new vector 20 hold the same values, both at distance 0 from the event. The
  // id is what shows which copy was searched.
  ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
  EXPECT_EQ(mapped->MatchedVectorId, 10);
  ASSERT_TRUE(engine.Init(false));
  EXPECT_EQ(engine.GetCount(), 2);
  ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
  // The event is used again without being reset: the second classification replaces both the id
  // and the class left by the first.
  EXPECT_EQ(mapped->MatchedVectorId, 20);
  EXPECT_EQ(mapped->Class, 0);
}

TEST(ClassifierInit, LoadsBlocksPublishedByAnotherProcess) {
  using qm::kernel::testing::ForkChild;
  using qm::kernel::testing::PipeSignal;
  using qm::kernel::testing::WaitChild;
  // Both signals must exist before the fork so that parent and child share them. One tells the
  // parent that the data is there, the other tells the child that it may leave.
  PipeSignal published, done;
  const pid_t child = ForkChild([&] {
    ServiceDouble service;
    service.Publish({Vector({{0, Address(10, 1, 2, 3)}, {2, 4}}, 0, 100, "/a"),
                     Vector({{0, Address(10, 1, 2, 3)}, {2, 9}}, 3, 101, "/b", "?x=1")});
    published.Post();
    // The child keeps its service double alive until the parent has finished reading; the double
    // goes away with the end of this function.
    done.Await();
    return 0;
  });
  ASSERT_TRUE(published.Await());
  {
    // The inner scope ends the engine's life before the child is released, so the final check does
    // not meet objects still held by this process.
    CClassifierEngine engine(Settings());
    ASSERT_TRUE(engine.Init(false));
    EXPECT_EQ(engine.GetCount(), 2);
    // The address differs from the stored one only in its last octet, which does not count. At
    // position 2 the value 8 is 1 away from vector 101 and 4 away from vector 100, so the squared
    // distances are 1 and 16.
    auto mapped = Event({{0, Address(10, 1, 2, 77)}, {2, 8}});
    ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
    EXPECT_EQ(mapped->MatchedVectorId, 101);
    // Vector 101 is stored with class 3. Any stored class above 0 is reported as 1.
    EXPECT_EQ(mapped->Class, 1);
    LogEvent_ event;
    event.Target = "/b";
    event.Parameters = "?x=1";
    ASSERT_TRUE(engine.ClassifyByResemblance(&event, mapped.get()));
    EXPECT_EQ(mapped->Class, 1);
  }
  done.Post();
  EXPECT_EQ(WaitChild(child), 0);
  // The service is gone: so are its objects.
  CClassifierEngine engine(Settings());
  EXPECT_FALSE(engine.Init(false));
}

// ---------------------------------------------------------------------------
// The matrix method
// ---------------------------------------------------------------------------

// The distance contributed by position 0 between a stored and an event value,
// observed through which of two stored vectors wins.
TEST(ClassifierMatrix, AddressesCompareWithoutTheirLastOctet) {
  struct Case {
    const char* what;
    double stored, event;
    bool equal;  // adds 0 (else 100 squared)
  };
  // A first octet above 127 makes the 32-bit value negative once it is stored as a signed number.
  // The last octet has to be dropped correctly for those values too, hence the second pair of
  // cases.
  const Case cases[] = {
      {"same /24", Address(10, 1, 2, 3), Address(10, 1, 2, 200), true},
      {"other /24", Address(10, 1, 2, 3), Address(10, 1, 3, 3), false},
      {"negative as 32-bit", Address(192, 168, 0, 1), Address(192, 168, 0, 77), true},
      {"negative, other /24", Address(192, 168, 0, 1), Address(192, 168, 1, 1), false},
  };
  for (const Case& c : cases) {
    // Positions 0 and 4 are the two that hold addresses; the same rule must apply to both.
    for (int position : {0, 4}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(position));
      ServiceDouble service;
      // Vector 10 differs by the address only; vector 11 by 99.99 elsewhere
      // (distance 9,998 < 10,000 > 0).
      service.Publish({Vector({{position, c.stored}}, 0, 10),
                       Vector({{position, c.event}, {2, 99.99}}, 1, 11)});
      CClassifierEngine engine(Settings());
      ASSERT_TRUE(engine.Init(false));
      auto mapped = Event({{position, c.event}});
      ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
      EXPECT_EQ(mapped->MatchedVectorId, c.equal ? 10 : 11);
      // The plain scan gets an event of its own with only the values copied, so it cannot inherit
      // the id that the fast method has already written.
      MappedEvent plain(41);
      plain.Values = mapped->Values;
      ASSERT_TRUE(engine.ClassifyByMatrixPlain(&plain));
      EXPECT_EQ(plain.MatchedVectorId, mapped->MatchedVectorId);
    }
  }
}

TEST(ClassifierMatrix, ProtectModeSkipsItsPositions) {
  // Protect mode leaves out positions 5 to 9 and 28. Their neighbours 10, 27 and 29 are tried as
  // well, to pin the borders of the skipped ranges.
  for (int position : {5, 6, 7, 8, 9, 28, 10, 27, 29}) {
    const bool skipped = position != 10 && position != 27 && position != 29;
    for (bool protect : {false, true}) {
      SCOPED_TRACE(std::to_string(position) + (protect ? " protect" : ""));
      ServiceDouble service;
      // Vector 10 differs from the event by 50 at the position; vector 11 by
      // 1 at position 1.
      service.Publish({Vector({{position, 50}}, 1, 10), Vector({{1, 1}}, 0, 11)});
      CClassifierEngine engine(Settings());
      ASSERT_TRUE(engine.Init(protect));
      auto mapped = Event({});
      ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
      // Normally the squared distances are 2,500 for vector 10 and 1 for vector 11, so 11 wins.
      // When the position is skipped vector 10 falls to 0 and wins instead.
      EXPECT_EQ(mapped->MatchedVectorId, protect && skipped ? 10 : 11);
      EXPECT_EQ(mapped->Class, protect && skipped ? 1 : 0);
    }
  }
}

TEST(ClassifierMatrix, TiesKeepTheLowerIndex) {
  ServiceDouble service;
  // From an event of zeros the squared distances are 100, 4, 4 and 4. Three rows tie and the one
  // with the lowest index, id 51, is kept; the sign of the difference plays no part.
  service.Publish({Vector({{3, 10}}, 0, 50), Vector({{3, 2}}, 1, 51), Vector({{3, -2}}, 0, 52),
                   Vector({{3, 2}}, 0, 53)});
  CClassifierEngine engine(Settings());
  ASSERT_TRUE(engine.Init(false));
  auto mapped = Event({});
  ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
  EXPECT_EQ(mapped->MatchedVectorId, 51);
  EXPECT_EQ(mapped->Class, 1);  // class 1 of the stored vector
  // An exact duplicate later in the order does not displace an earlier
  // vector at distance 0.
  auto exact = Event({{3, 2}});
  ASSERT_TRUE(engine.ClassifyByMatrix(exact.get()));
  EXPECT_EQ(exact->MatchedVectorId, 51);
}

// A value so near 0 that its difference from 0 squares to 0 puts a row at
// distance 0 from an event that is not equal to it: the earlier such row
// wins, as in the straightforward scan, over a later exact duplicate.
TEST(ClassifierMatrix, DistanceZeroWithoutEqualityKeepsTheLowerIndex) {
  // 1e-170 squared would be 1e-340, which is below the smallest positive double and rounds to 0.
  // The other two values are smaller still, the last being the smallest double there is.
  for (const double tiny : {1e-170, -1e-300, 5e-324}) {
    SCOPED_TRACE(tiny);
    ServiceDouble service;
    // Vector 62 equals the event exactly but comes after vector 61, whose distance is also 0. An
    // answer found by looking up equal rows must therefore still give way to an earlier row at
    // distance 0.
    service.Publish({Vector({{3, 7}}, 0, 60), Vector({{1, tiny}}, 1, 61), Vector({}, 0, 62)});
    CClassifierEngine engine(Settings());
    ASSERT_TRUE(engine.Init(false));
    auto fast = Event({});
    auto plain = Event({});
    ASSERT_TRUE(engine.ClassifyByMatrix(fast.get()));
    ASSERT_TRUE(engine.ClassifyByMatrixPlain(plain.get()));
    EXPECT_EQ(plain->MatchedVectorId, 61);
    EXPECT_EQ(fast->MatchedVectorId, 61);
    EXPECT_EQ(fast->Class, 1);
  }
}

TEST(ClassifierMatrix, StoredClassesAboveOneFlagTheEvent) {
  ServiceDouble service;
  service.Publish({Vector({{1, 1}}, 255, 7)});
  CClassifierEngine engine(Settings());
  ASSERT_TRUE(engine.Init(false));
  auto mapped = Event({});
  ASSERT_TRUE(engine.ClassifyByMatrix(mapped.get()));
  EXPECT_EQ(mapped->Class, 1);
  EXPECT_EQ(mapped->MatchedVectorId, 7);
}

TEST(ClassifierMatrix, AnEventOfAnotherDimensionIsNotRead) {
  ServiceDouble service;
  service.Publish({Vector({{1, 1}}, 1, 7)});
  CClassifierEngine engine(Settings());
  ASSERT_TRUE(engine.Init(false));
  MappedEvent wide(60);
  wide.Values.assign(60, 0.0);
  // Class starts at 0 and the id at -1. The refusal is reported through the return value, and the
  // id keeps its starting value because no row was chosen.
  wide.Class = 0;
  EXPECT_FALSE(engine.ClassifyByMatrix(&wide));
  EXPECT_EQ(wide.MatchedVectorId, -1);
}

TEST(ClassifierMatrix, NonFiniteValuesFollowTheStraightforwardScan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ServiceDouble service;
  // Infinity minus infinity and any sum with NaN give NaN, and comparisons with NaN are false. A
  // bound or an early exit written with the opposite comparison would then choose another row than
  // the plain scan does.
  service.Publish({Vector({{1, 3}}, 0, 1), Vector({{1, inf}}, 1, 2), Vector({{1, 1}}, 1, 3),
                   Vector({{2, nan}}, 0, 4)});
  CClassifierEngine engine(Settings());
  ASSERT_TRUE(engine.Init(false));
  // Besides the special values, 1e300 is finite but its square overflows to infinity, so rows that
  // differ can end up at the same infinite distance.
  for (double x : {0.0, 1.0, inf, -inf, nan, 1e300}) {
    SCOPED_TRACE(x);
    auto fast = Event({{1, x}});
    auto plain = Event({{1, x}});
    ASSERT_TRUE(engine.ClassifyByMatrix(fast.get()));
    ASSERT_TRUE(engine.ClassifyByMatrixPlain(plain.get()));
    EXPECT_EQ(fast->MatchedVectorId, plain->MatchedVectorId);
    EXPECT_EQ(fast->Class, plain->Class);
  }
}

// ---------------------------------------------------------------------------
// The resemblance method
// ---------------------------------------------------------------------------

LogEvent_ Request(const std::string& target, const std::string& parameters = "") {
  LogEvent_ event;
  event.Target = target;
  event.Parameters = parameters;
  return event;
}

TEST(ClassifierResemblance, FiltersThresholdsAndFallbacks) {
  // Stored in this order: a trusted and an untrusted text.
  const std::vector<StoredVector> stored = {
      Vector({}, 0, 1, "/shop/item.asp", "id=1234"),
      Vector({}, 1, 2, "/shop/item.asp", "id=1235"),
  };
  struct Case {
    const char* what;
    std::int32_t filter, untrusted, trusted;
    std::string target, parameters;
    std::int32_t wantClass, wantId;  // wantId -1: not changed
  };
  // Vectors of a class whose bit is off are not compared at all. When none is close enough, the
  // result depends on the filter: with trusted vectors only (6) the event is flagged as 1, while
  // with untrusted only (5) or both (7) it counts as 0. With both in use the first match in stored
  // order wins, so "id=1236" against thresholds of 90 stops at vector 1 and never reaches vector
  // 2.
  const Case cases[] = {
      {"untrusted only, close", 5, 90, 100, "/shop/item.asp", "id=1236", 1, 2},
      {"untrusted only, nothing close", 5, 90, 100, "/news", "", 0, -1},
      {"no untrusted vector to compare", 5, 90, 100, "/other/page.asp", "", 0, -1},
      {"trusted only, identical text", 6, 90, 100, "/shop/item.asp", "id=1234", 0, 1},
      {"trusted only, not identical", 6, 90, 100, "/shop/item.asp", "id=1236", 1, -1},
      {"both: the first in stored order", 7, 90, 90, "/shop/item.asp", "id=1236", 0, 1},
      {"both: nothing close means trusted", 7, 90, 90, "/x", "", 0, -1},
      {"without parameters both texts match", 1, 90, 100, "/shop/item.asp", "zzz", 1, 2},
      {"with parameters the event differs", 5, 99, 100, "/shop/item.asp", "zzzzzzzzzzzz", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceDouble service;
    service.Publish(stored);
    CClassifierEngine engine(Settings(c.filter, c.untrusted, c.trusted));
    ASSERT_TRUE(engine.Init(false));
    for (bool plain : {false, true}) {
      LogEvent_ event = Request(c.target, c.parameters);
      auto mapped = Event({});
      // 9 is no result of either method, so it shows that Class is written even when nothing
      // matches. The id is different: it stays at -1 in that case.
      mapped->Class = 9;
      if (plain) {
        ASSERT_TRUE(engine.ClassifyByResemblancePlain(&event, mapped.get()));
      } else {
        ASSERT_TRUE(engine.ClassifyByResemblance(&event, mapped.get()));
      }
      EXPECT_EQ(mapped->Class, c.wantClass);
      EXPECT_EQ(mapped->MatchedVectorId, c.wantId);
    }
  }
}

TEST(ClassifierResemblance, NoStoredUntrustedVectorMeansTrusted) {
  ServiceDouble service;
  // The text "/a" is identical to vector 1, but that vector is trusted and filter 5 compares with
  // untrusted ones only. With none of those stored the event is trusted and has no matched id.
  service.Publish({Vector({}, 0, 1, "/a"), Vector({}, 0, 2, "/b")});
  CClassifierEngine engine(Settings(5));
  ASSERT_TRUE(engine.Init(false));
  LogEvent_ event = Request("/a");
  auto mapped = Event({});
  ASSERT_TRUE(engine.ClassifyByResemblance(&event, mapped.get()));
  EXPECT_EQ(mapped->Class, 0);
  EXPECT_EQ(mapped->MatchedVectorId, -1);
}

TEST(ClassifierResemblance, ClassifyFollowsTheCycle) {
  ServiceDouble service;
  // The matrix says trusted (vector 1 is nearest); the texts say untrusted.
  service.Publish({Vector({}, 0, 1, "/a"), Vector({{1, 100}}, 1, 2, "/a")});
  // At 50 percent the first 50 events go to the matrix, the next 50 to the texts and the last one
  // back to the matrix.
  CClassifierEngine engine(Settings(5, 90, 100, 50));
  ASSERT_TRUE(engine.Init(false));
  std::string classes;
  for (int i = 0; i < 101; ++i) {
    LogEvent_ event = Request("/a");
    auto mapped = Event({});
    // For the event of zeros vector 1 is at distance 0 and vector 2 at 10,000, so the matrix
    // answers 0. By text only the untrusted vector 2 is compared, and it is identical, so the
    // answer is 1. The two digits thus tell which method ran.
    ASSERT_TRUE(engine.Classify(&event, mapped.get()));
    classes += static_cast<char>('0' + mapped->Class);
  }
  EXPECT_EQ(classes, std::string(50, '0') + std::string(50, '1') + "0");
}

// ---------------------------------------------------------------------------
// The fast paths answer exactly what the straightforward scans answer
// ---------------------------------------------------------------------------

TEST(ClassifierFastPaths, MatrixMatchesTheStraightforwardScan) {
  // A fixed seed makes a failure repeatable: the model and event numbers in the message lead back
  // to the same case.
  std::mt19937 rng(12345);
  for (int model = 0; model < 12; ++model) {
    SCOPED_TRACE(model);
    const int count = std::uniform_int_distribution<int>(1, 700)(rng);
    // Few distinct values make duplicates and ties common.
    const int spread = model % 3 == 0 ? 2 : (model % 3 == 1 ? 5 : 1000);
    std::uniform_int_distribution<int> value(0, spread);
    std::uniform_int_distribution<int> octet(0, 3);
    std::vector<StoredVector> stored;
    for (int i = 0; i < count; ++i) {
      // The ids are 1000 plus the index, so they are unique and a wrong choice among equal rows
      // shows. Classes run from 0 to 2, which includes a class above 1.
      StoredVector v = Vector({}, static_cast<std::uint8_t>(value(rng) % 3), 1000 + i);
      for (int j = 0; j < 41; ++j) {
        // Three of the four octets vary over four values each, and the last one does not count in
        // the distance. That leaves 16 distinct addresses, so many rows agree in positions 0 and
        // 4.
        v.values[j] = (j == 0 || j == 4) ? Address(10, octet(rng), octet(rng), octet(rng) * 80)
                                         : value(rng) * (model % 2 ? 0.25 : 1.0);
      }
      stored.push_back(std::move(v));
    }
    ServiceDouble service;
    service.Publish(stored);
    for (bool protect : {false, true}) {
      // Both modes load the same published blocks, each into its own engine, as the mode is an
      // argument of Init.
      CClassifierEngine engine(Settings());
      ASSERT_TRUE(engine.Init(protect));
      for (int e = 0; e < 60; ++e) {
        auto fast = Event({});
        // Every third event is copied from a stored row, which gives exact hits; the rest are
        // drawn like the rows themselves and so often tie.
        if (e % 3 == 0) {
          fast->Values = stored[std::uniform_int_distribution<int>(0, count - 1)(rng)].values;
          // Adding 1 at position 7 makes the squared distance to the source row 1 in normal mode.
          // In protect mode the position is skipped, so the row remains at distance 0 though its
          // values differ.
          if (e % 2) fast->Values[7] += 1;  // a near duplicate (skipped in protect mode)
        } else {
          for (int j = 0; j < 41; ++j) {
            fast->Values[j] = (j == 0 || j == 4)
                                  ? Address(10, octet(rng), octet(rng), octet(rng) * 80)
                                  : value(rng) * (model % 2 ? 0.25 : 1.0);
          }
        }
        auto plain = Event({});
        plain->Values = fast->Values;
        ASSERT_TRUE(engine.ClassifyByMatrix(fast.get()));
        ASSERT_TRUE(engine.ClassifyByMatrixPlain(plain.get()));
        ASSERT_EQ(fast->MatchedVectorId, plain->MatchedVectorId) << "event " << e;
        ASSERT_EQ(fast->Class, plain->Class);
      }
    }
  }
}

// The limit counts pieces, not bytes: 8 pieces can give up to 32 bytes. 0 pieces are possible, so
// empty texts occur too. Building from a few shared fragments makes random texts resemble one
// another, which plain random bytes would hardly do.
std::string RandomText(std::mt19937& rng, int maxLength) {
  static const char* const kPieces[] = {"/",    "shop", "item", ".asp", "?",   "id=", "&",
                                        "cat=", "12",   "7",    "a",    "%20", "x",   "\x01"};
  std::string text;
  const int pieces = std::uniform_int_distribution<int>(0, maxLength)(rng);
  for (int i = 0; i < pieces; ++i) {
    // The upper bound 13 is the last index of the 14 pieces and must follow any change to the
    // list.
    text += kPieces[std::uniform_int_distribution<int>(0, 13)(rng)];
  }
  return text;
}

TEST(ClassifierFastPaths, ResemblanceMatchesTheStraightforwardScan) {
  std::mt19937 rng(777);
  struct Setting {
    std::int32_t filter, untrusted, trusted;
  };
  // Covers each class alone and both together, with and without the join bit, and the threshold
  // limits 0 and 100. With {5, 0, 100} the cycle would give resemblance no turns, but the methods
  // are called directly here and must still agree.
  const Setting settings[] = {{5, 90, 100},  {7, 60, 80}, {3, 30, 100}, {6, 70, 70},
                              {1, 100, 100}, {5, 0, 100}, {7, 75, 95}};
  for (int model = 0; model < 10; ++model) {
    SCOPED_TRACE(model);
    // The count may be 0, so the empty training set is among the models.
    const int count = std::uniform_int_distribution<int>(0, 400)(rng);
    std::vector<StoredVector> stored;
    for (int i = 0; i < count; ++i) {
      stored.push_back(Vector({}, static_cast<std::uint8_t>(rng() % 2), 500 + i, RandomText(rng, 8),
                              RandomText(rng, 4)));
    }
    ServiceDouble service;
    service.Publish(stored);
    for (const Setting& s : settings) {
      CClassifierEngine engine(Settings(s.filter, s.untrusted, s.trusted));
      ASSERT_TRUE(engine.Init(false));
      for (int e = 0; e < 40; ++e) {
        LogEvent_ event;
        // Every fourth event repeats a stored text. Those at multiples of 8 get an added "x" and
        // become near matches; 4, 12, 20 and so on remain exact. The check of the count keeps the
        // remainder below from dividing by 0.
        if (count > 0 && e % 4 == 0) {
          const StoredVector& v = stored[rng() % count];
          event = Request(v.target, v.parameters);
          if (e % 8 == 0) event.Target += "x";
        } else {
          event = Request(RandomText(rng, 8), RandomText(rng, 4));
        }
        auto fast = Event({});
        auto plain = Event({});
        ASSERT_TRUE(engine.ClassifyByResemblance(&event, fast.get()));
        ASSERT_TRUE(engine.ClassifyByResemblancePlain(&event, plain.get()));
        ASSERT_EQ(fast->MatchedVectorId, plain->MatchedVectorId)
            << s.filter << " " << event.Target << event.Parameters;
        ASSERT_EQ(fast->Class, plain->Class);
      }
    }
  }
}

TEST(ClassifierFastPaths, LongTextsPastTheTokenBoundary) {
  // Texts above 65,535 bytes: the whole-text token wraps, the length does not.
  const std::string base(70000, 'a');
  std::string other = base;
  // One changed byte among 70,000 leaves the two texts almost wholly alike, so they pass high
  // thresholds but are not identical.
  other[10] = 'b';
  // 70,000 less 65,536 is 4,464, so this text and the long ones have the same length in 16 bits.
  // Code that compared wrapped lengths would take them for equally long.
  std::string shorter(4464, 'a');
  ServiceDouble service;
  service.Publish({Vector({}, 1, 1, other), Vector({}, 1, 2, shorter), Vector({}, 1, 3, base)});
  for (std::int32_t threshold : {50, 90, 99, 100}) {
    SCOPED_TRACE(threshold);
    CClassifierEngine engine(Settings(1, threshold));
    ASSERT_TRUE(engine.Init(false));
    // The last text has 65,536 bytes, whose length in 16 bits is 0, the same as that of an empty
    // text.
    for (const std::string& text : {base, other, shorter, std::string(65536, 'a')}) {
      LogEvent_ event = Request(text);
      auto fast = Event({});
      auto plain = Event({});
      ASSERT_TRUE(engine.ClassifyByResemblance(&event, fast.get()));
      ASSERT_TRUE(engine.ClassifyByResemblancePlain(&event, plain.get()));
      EXPECT_EQ(fast->MatchedVectorId, plain->MatchedVectorId);
      EXPECT_EQ(fast->Class, plain->Class);
    }
  }
}

TEST(ClassifierFastPaths, ConcurrentClassificationsAgree) {
  std::mt19937 rng(99);
  std::vector<StoredVector> stored;
  for (int i = 0; i < 300; ++i) {
    StoredVector v = Vector({}, static_cast<std::uint8_t>(i % 2), i, RandomText(rng, 8));
    for (int j = 1; j < 41; ++j) v.values[j] = static_cast<double>(rng() % 4);
    stored.push_back(std::move(v));
  }
  ServiceDouble service;
  service.Publish(stored);
  CClassifierEngine engine(Settings(7, 60, 80, 50));
  // Init is complete before a thread starts. From then on the threads only classify, which is the
  // use that must be free of shared scratch data.
  ASSERT_TRUE(engine.Init(true));
  // The events are drawn up front in one thread, because the random generator is not shared
  // between threads and each thread should classify the same list.
  std::vector<LogEvent_> events;
  std::vector<std::vector<double>> values;
  for (int e = 0; e < 50; ++e) {
    events.push_back(Request(RandomText(rng, 8)));
    std::vector<double> v(41, 0.0);
    for (int j = 1; j < 41; ++j) v[j] = static_cast<double>(rng() % 4);
    values.push_back(v);
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        for (std::size_t e = 0; e < events.size(); ++e) {
          // Every thread has its own result objects; only the engine and the prepared inputs are
          // shared.
          MappedEvent fast(41), plain(41);
          fast.Values = plain.Values = values[e];
          engine.ClassifyByMatrix(&fast);
          engine.ClassifyByMatrixPlain(&plain);
          // The comparison adds 0 or 1 to an atomic counter, so the threads need no test
          // assertions of their own and the total is checked after the join.
          wrong += fast.MatchedVectorId != plain.MatchedVectorId;
          LogEvent_ event = events[e];
          engine.ClassifyByResemblance(&event, &fast);
          engine.ClassifyByResemblancePlain(&event, &plain);
          // Both objects still carry ids from the matrix step when no text matches, so the class
          // is the field compared after the resemblance step.
          wrong += fast.Class != plain.Class;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

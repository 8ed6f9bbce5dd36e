// The crawler over a double of the helper server's vector reader.
#include "vettor/CCrawler.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "Common/mapping/event_channel.h"
#include "vettor/tests/training_doubles.h"

namespace {

using namespace training_test;

// Fixture that owns the two named events, the rows served to the crawler and the store it fills.
// Both events are manual-reset, so they keep their state until a test changes it.
class Crawler : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whether a first crawl has happened is kept outside any one crawler, so an earlier test would
    // otherwise decide whether this one waits.
    CCrawler::ResetFirstCrawl();
    // Created already set, so a first crawl goes straight on; the tests about waiting reset it
    // themselves.
    updaterReady.reset(CreateEvent(nullptr, TRUE, TRUE, event_channel::kInitDbUpdater));
    crawled.reset(CreateEvent(nullptr, TRUE, FALSE, CCrawler::kCrawlerEvent));
    rows = std::make_shared<StoredRows>();
    state = std::make_shared<StateDouble>();
    store = std::make_unique<CFSData>();
  }
  // The wait limit is static as well and would carry over into the next test.
  void TearDown() override { CCrawler::SetUpdaterWaitForTest(CCrawler::kUpdaterWaitMs); }
  std::unique_ptr<CCrawler> Make() {
    // The lambda holds its own reference to the rows and does not depend on the fixture.
    auto r = rows;
    return std::make_unique<CCrawler>(store.get(), state, [r](IFSDataAccessor** out) {
      *out = new RowReader(r);
      (*out)->AddRef();
      return S_OK;
    });
  }
  // One crawl to its end: its answer.
  DWORD CrawlOnce(CCrawler& crawler) {
    EXPECT_EQ(crawler.Crawl(), S_OK);
    EXPECT_TRUE(WaitFor([&] { return !crawler.IsRunning(); }));
    const DWORD code = crawler.getExitCode();
    // The exit code is taken before StopCrawl, which is needed even after the crawl has ended, or
    // the next Crawl is refused.
    EXPECT_EQ(crawler.StopCrawl(), S_OK);
    return code;
  }
  // The view is opened at the first call and kept, so a test calls this once a crawl has filled
  // the block.
  const FSBlock& Block() {
    if (!view) {
      mapping.reset(OpenFileMapping(FILE_MAP_READ, FALSE, kFSBlockName));
      view.reset(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    }
    return *view.as<const FSBlock>();
  }

  qm::kernel::UniqueHandle updaterReady, crawled, mapping;
  qm::kernel::MappedView view;
  std::shared_ptr<StoredRows> rows;
  std::shared_ptr<StateDouble> state;
  std::unique_ptr<CFSData> store;
};

TEST_F(Crawler, LoadsEveryPage) {
  for (std::int32_t total : {0, 100, 250}) {
    rows->total = total;
    rows->pages = 0;
    auto crawler = Make();
    ResetEvent(crawled.get());
    EXPECT_EQ(CrawlOnce(*crawler), 0u) << total;
    EXPECT_EQ(WaitForSingleObject(crawled.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(store->GetVectorCount(), total);
    EXPECT_EQ(store->GetDimension(), total ? 41 : 0);
    // Pages hold 100 rows, rounded up: totals of 0, 100 and 250 take 0, 1 and 3 pages.
    EXPECT_EQ(rows->pages.load(), (total + 99) / 100);
    EXPECT_EQ(store->GetOrgData()->GetCount(), total);
  }
  const FSBlock& b = Block();
  ASSERT_EQ(b.count, 250);
  EXPECT_EQ(b.dimension, 41);
  EXPECT_EQ(b.classes[0], 0);
  EXPECT_EQ(b.classes[2], 1);  // any non-zero Dist loads as class 1
  EXPECT_EQ(b.classes[3], 1);
  EXPECT_EQ(b.identifiers[249], 1249);
  double v = 0;
  // Values lie row after row, 41 to a row, so this is index 10249: the last element of the last
  // row.
  std::memcpy(&v, &b.values[249 * 41 + 40], sizeof v);
  EXPECT_DOUBLE_EQ(v, 249.4);
}

TEST_F(Crawler, RowsThatAreNoArraysAreSkippedShortRowsFail) {
  rows->total = 10;
  rows->notArrays = {3};
  auto crawler = Make();
  EXPECT_EQ(CrawlOnce(*crawler), 0u);
  // Row 3 of the ten is left out and the crawl still succeeds.
  EXPECT_EQ(store->GetVectorCount(), 9);
  rows->notArrays.clear();
  rows->shortRows = {5};
  ResetEvent(crawled.get());
  EXPECT_EQ(CrawlOnce(*crawler), static_cast<DWORD>(E_UNEXPECTED));
  // Rows 0 to 4 precede the short one. The count is 5 and not 14, so a new crawl replaces the nine
  // vectors of the one before.
  EXPECT_EQ(store->GetVectorCount(), 5);  // what was loaded stays
  EXPECT_EQ(WaitForSingleObject(crawled.get(), 0), WAIT_OBJECT_0);  // set after a failure too
  rows->failConnect = true;
  ResetEvent(crawled.get());
  // The crawl's HRESULT comes back as the thread's exit code, while Crawl itself still answers
  // S_OK.
  EXPECT_EQ(CrawlOnce(*crawler), static_cast<DWORD>(E_FAIL));
  EXPECT_EQ(WaitForSingleObject(crawled.get(), 0), WAIT_OBJECT_0);
}

TEST_F(Crawler, CrawlAgainOnlyAfterStopCrawl) {
  rows->total = 1;
  auto crawler = Make();
  ASSERT_EQ(crawler->Crawl(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !crawler->IsRunning(); }));
  EXPECT_EQ(crawler->Crawl(), E_UNEXPECTED);  // ended, but not closed
  EXPECT_EQ(crawler->StopCrawl(), S_OK);
  EXPECT_EQ(crawler->Crawl(), S_OK);
  // No wait comes before this one: StopCrawl has to succeed whether the crawl is still running or
  // has ended.
  EXPECT_EQ(crawler->StopCrawl(), S_OK);
}

TEST_F(Crawler, StopMidCrawl) {
  rows->total = 1000;
  // Ten pages at 50 ms each leave ample time for a stop after the second page to arrive before the
  // last.
  rows->pageDelayMs = 50;
  auto crawler = Make();
  ASSERT_EQ(crawler->Crawl(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return rows->pages.load() >= 2; }));
  EXPECT_EQ(crawler->StopCrawl(), S_OK);
  EXPECT_LT(store->GetVectorCount(), 1000);
  EXPECT_EQ(store->GetVectorCount() % 100, 0);  // whole pages: the stop came between them
  EXPECT_EQ(WaitForSingleObject(crawled.get(), 0), WAIT_OBJECT_0);
}

TEST_F(Crawler, OnlyTheFirstCrawlWaitsForTheUpdater) {
  ResetEvent(updaterReady.get());
  rows->total = 5;
  auto crawler = Make();
  ASSERT_EQ(crawler->Crawl(), S_OK);
  // Time enough for a crawl that did not wait to read its first page, which the count of 0 below
  // rules out.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(crawler->IsRunning());
  EXPECT_EQ(rows->pages.load(), 0);
  SetEvent(updaterReady.get());
  ASSERT_TRUE(WaitFor([&] { return !crawler->IsRunning(); }));
  EXPECT_EQ(store->GetVectorCount(), 5);
  ASSERT_EQ(crawler->StopCrawl(), S_OK);
  // With the event unset again, this crawl can only finish promptly if it does not wait for it.
  ResetEvent(updaterReady.get());
  EXPECT_EQ(CrawlOnce(*crawler), 0u);  // no wait the second time

  // A stop ends the first crawl's wait.
  CCrawler::ResetFirstCrawl();
  ASSERT_EQ(crawler->Crawl(), S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(crawler->StopCrawl(), S_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_FALSE(crawler->isTerminated());
}

// An updater that never becomes ready (it failed, or it hangs) holds the
// first crawl back only for a bounded time: the model is loaded anyway.
TEST_F(Crawler, TheFirstCrawlsWaitForTheUpdaterIsBounded) {
  CCrawler::SetUpdaterWaitForTest(300);
  // The event stays unset to the end of this test, so the shortened limit is what lets the crawl
  // go on; running into it is no error, hence exit code 0.
  ResetEvent(updaterReady.get());
  rows->total = 5;
  auto crawler = Make();
  ResetEvent(crawled.get());
  ASSERT_EQ(crawler->Crawl(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !crawler->IsRunning(); }));
  EXPECT_EQ(crawler->getExitCode(), 0u);
  EXPECT_EQ(store->GetVectorCount(), 5);
  EXPECT_EQ(WaitForSingleObject(crawled.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(crawler->StopCrawl(), S_OK);
}

// An updater that ended without the database ready (its writer could not
// be made) does not hold the first crawl back for the whole bound.
TEST_F(Crawler, AnUpdaterThatEndedDoesNotHoldTheFirstCrawl) {
  // Starts without fault but is never active, as an updater looks once its thread has ended.
  struct Ended : CFSDataWorker {
    HRESULT start() override { return S_OK; }
    HRESULT stop(DWORD) override { return S_OK; }
    bool IsActive() override { return false; }
  };
  CFSDataWorkerFactory workers;
  workers.dbUpdater = [](CFSData*, short) { return std::make_unique<Ended>(); };
  // The old store goes before the new one is made, so that two never exist side by side.
  store.reset();
  store = std::make_unique<CFSData>(workers);
  ASSERT_EQ(store->StartDbUpdateMode(1), S_OK);
  ResetEvent(updaterReady.get());
  rows->total = 5;
  auto crawler = Make();
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(crawler->Crawl(), S_OK);
  ASSERT_TRUE(WaitFor([&] { return !crawler->IsRunning(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  EXPECT_EQ(store->GetVectorCount(), 5);
  EXPECT_EQ(crawler->StopCrawl(), S_OK);
}

TEST_F(Crawler, WithoutStartUpEventsNothingIsTouched) {
  // Closes the test's handle to the event, so the crawler finds none of that name. Unlike the
  // failures above, this one leaves the crawled event unset.
  updaterReady.reset();
  rows->total = 5;
  auto crawler = Make();
  EXPECT_EQ(CrawlOnce(*crawler), static_cast<DWORD>(-1));
  EXPECT_EQ(WaitForSingleObject(crawled.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(rows->pages.load(), 0);
}

TEST_F(Crawler, BlocksAreReadInAnotherProcess) {
  rows->total = 120;
  auto crawler = Make();
  ASSERT_EQ(CrawlOnce(*crawler), 0u);
  // The crawler is gone before the fork, while the store lives on and keeps the block for the
  // child to open.
  crawler.reset();
  const pid_t child = fork();
  if (child == 0) {
    // Opened by name in the child, so the test does not lean on a view inherited through fork.
    qm::kernel::UniqueHandle m(OpenFileMapping(FILE_MAP_READ, FALSE, kFSBlockName));
    qm::kernel::MappedView v(m ? MapViewOfFile(m.get(), FILE_MAP_READ, 0, 0, 0) : nullptr);
    // _exit skips the test framework's and the fixture's clean-up in the child. Its expectations
    // would not reach the parent, so the result travels as exit code: 2 without a view, 1 for
    // wrong content, 0 for a match.
    if (!v) _exit(2);
    const FSBlock& b = *v.as<const FSBlock>();
    double last = 0;
    // Index 4879 is the first element of row 119, the last of the 120.
    std::memcpy(&last, &b.values[119 * 41], sizeof last);
    _exit(b.count == 120 && b.dimension == 41 && b.identifiers[119] == 1119 && last == 119.0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

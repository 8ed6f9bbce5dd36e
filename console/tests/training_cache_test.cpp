/*
 * Checks the cache between the training database on the server and the result list: which rows it
 * buffers, how a row becomes cell texts and images, and how sorting and changes act on it. The
 * fixture keeps one fake server state; vectors are added to it first, then Open gives a cache that
 * reads them through the fake activation. The cache holds one window of at most 100 consecutive
 * rows, and filling it costs an element query per row, so tests count those queries to tell
 * buffered reads from cheap ones. WindowFirst is -1 while nothing is buffered.
 */
#include "console/TrainingDbCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "console/tests/training_db.h"
#include "platform/base/text.h"

namespace {

using admin_test::CountOf;
using admin_test::FakeServerState;
using admin_test::LogText;

class TrainingCache : public admin_test::LoggedTest {
 protected:
  void AddVector(int dist = 0, int modified = 0, const std::string& target = "/t",
                 const std::vector<std::string>& extra = {}, int extraAt = 0) {
    db.AddVector(dist, modified, target, extra, extraAt);
  }
  void AddVectors(int count) { db.AddVectors(count); }
  std::unique_ptr<CTrainingDbCacheSorted> Open() {
    auto cache = std::make_unique<CTrainingDbCacheSorted>(&m_info);
    cache->OpenDb();
    return cache;
  }
  int ElementQueries() const { return training_test::CountCalls(*state, "GetElementRS"); }
  std::string Cell(CTrainingDbCache& cache, int row, int column) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR | RDI_IMAGE;
    item.nIndex = row;
    item.nCol = column;
    EXPECT_EQ(cache.GetItem(&item), S_OK);
    return item.str ? qm::Utf16ToUtf8(item.str) : std::string();
  }
  std::vector<std::int32_t> Ids(CTrainingDbCache& cache) {
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < cache.GetTotalRecords(); ++i) ids.push_back(cache.GetItemIDFromIndex(i));
    return ids;
  }

  std::shared_ptr<FakeServerState> state = std::make_shared<FakeServerState>();
  admin_test::FakeActivation activation{state};
  training_test::TrainingDatabase db{state};
  CONNECTINFO m_info;
};

TEST(TrainingRecord, Layout) {
  EXPECT_EQ(sizeof(TrainingEvent::POST_EVENT_M), 20328u);
  // 2032800 / 20328 = 100, the number of rows the window can hold.
  EXPECT_EQ(sizeof(TrainingEvent::POST_EVENT_M) * CTrainingDbCache::kCapacity, 2032800u);
  EXPECT_EQ(offsetof(POST_EVENT, nDim), 12u);
  EXPECT_EQ(offsetof(POST_EVENT, lClass), 8u);
}

TEST(TrainingColumns, ElementAndImageTables) {
  // -1 marks a column that is not filled from an element; a column past the table, such as 17,
  // answers -1 as well.
  const int elements[kTrainingColumns] = {-1, -1, 9, 10, 8, 0, 1, 2, -1, 4, 5, 6, 7, 3, -1, -1, -1};
  for (int c = 0; c < kTrainingColumns; ++c) EXPECT_EQ(trainingColumnElement(c), elements[c]) << c;
  EXPECT_EQ(trainingColumnElement(17), -1);
  // The modified flag adds 16 to the image of classes 0 and 1 (4 to 20, 5 to 21); class 2 has the
  // same image either way. An unknown class falls back to 4, and the flag does not change that: -1
  // with 1 is 4 too.
  const struct { int Class, modified, image; } images[] = {
      {0, 0, 4}, {0, 1, 20}, {1, 0, 5}, {1, 1, 21}, {2, 0, 16}, {2, 1, 16}, {3, 1, 17}, {7, 0, 4}, {-1, 1, 4}};
  for (const auto& c : images) EXPECT_EQ(trainingItemImage(c.Class, c.modified), c.image) << c.Class;
  EXPECT_STREQ(g_TrainingColumns[3].sortField, "Parameter");
}

TEST_F(TrainingCache, WindowTable) {
  AddVectors(1000);
  auto cache = Open();
  ASSERT_EQ(cache->GetTotalRecords(), 1000);
  // The cases build on each other: each starts with the window the one before left, and a refused
  // request must leave it as it was. Row 990 less 50 gives 940 and the list ends at 999, so that
  // window has 60 rows; row 10 less 50 would be negative, so it starts at 0. The hint 0 to 100 is
  // 101 rows, one more than fits.
  const struct {
    const char* name;
    std::int32_t first, last;  // the hint; -1: ask for row `first` itself
    HRESULT hr;
    std::int32_t windowFirst, windowLast;
  } cases[] = {
      {"row 10 reads from the top", 10, -1, S_OK, 0, 99},
      {"row 990 reads 50 before it up to the end", 990, -1, S_OK, 940, 999},
      {"101 rows read nothing", 0, 100, E_FAIL, 940, 999},
      {"a hint that ends before it starts", 5, 4, E_INVALIDARG, 940, 999},
      {"a single row not buffered", 20, 20, E_INVALIDARG, 940, 999},
      {"a hint inside the window", 950, 960, S_OK, 940, 999},
      {"a hint of 100 rows", 200, 299, S_OK, 200, 299},
      {"a negative row", -3, -1, E_INVALIDARG, 200, 299},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int queries = ElementQueries();
    const HRESULT hr = c.last == -1 ? cache->MakeSureInCache(c.first) : cache->CacheHint(c.first, c.last);
    EXPECT_EQ(hr, c.hr);
    EXPECT_EQ(cache->WindowFirst(), c.windowFirst);
    EXPECT_EQ(cache->WindowLast(), c.windowLast);
    if (FAILED(hr)) {
      EXPECT_EQ(ElementQueries(), queries);
    }
  }
  // Newest first; one element query per buffered row.
  EXPECT_EQ(cache->GetCachedItem(200)->event.nDim, 800);
  TrainingEvent::POST_EVENT_M record{};
  // Row 0 lies outside the window 200 to 299 left by the last case, and Properties still delivers
  // it.
  EXPECT_EQ(cache->Properties(0, &record), S_OK);
  EXPECT_EQ(record.event.nDim, 1000);
  EXPECT_EQ(record.event.nElements, 12);
  EXPECT_EQ(cache->Properties(0, nullptr), E_POINTER);
  EXPECT_EQ(cache->Properties(1000, &record), E_FAIL);
}

TEST_F(TrainingCache, SelectedRowsAreReadWithoutElementQueries) {
  AddVectors(300);
  auto cache = Open();
  const int queries = ElementQueries();
  for (std::int32_t row = 0; row < 300; ++row) {
    // Ids run from 1 in the order of adding and row 0 is the newest, so row r has id 300 - r.
    EXPECT_EQ(cache->GetItemIDFromIndex(row), 300 - row);
    EXPECT_EQ(cache->GetItemClassFromIndex(row), (300 - row - 1) % 2);
  }
  EXPECT_EQ(cache->GetItemClientHostFromIndex(0), 0x0A000000u + 300 % 250 + 1);
  EXPECT_EQ(ElementQueries(), queries);
  EXPECT_EQ(cache->WindowFirst(), -1);
  // Past the last row this getter throws, where MakeSureInCache and CacheHint answer with an
  // HRESULT.
  EXPECT_THROW(cache->GetItemIDFromIndex(300), _com_error);
}

TEST_F(TrainingCache, CellTexts) {
  AddVector(1, 1, "/" + std::string(400, 'a'), {"Service", "machine"}, 0);
  auto cache = Open();
  // Service and Machine are skipped: ClientHost is element 0 again.
  EXPECT_EQ(Cell(*cache, 0, 5), "10.0.0.2");
  EXPECT_EQ(Cell(*cache, 0, 0), "1/1/2026");
  // The slash and 253 letters are 254 characters, which leaves one byte of the field for the
  // closing null.
  EXPECT_EQ(Cell(*cache, 0, 2), "/" + std::string(253, 'a'));  // cut to the 255-byte field
  EXPECT_EQ(Cell(*cache, 0, 3), "Parameters");
  EXPECT_EQ(Cell(*cache, 0, 4), "Operation");
  EXPECT_EQ(Cell(*cache, 0, 13), "ProcessingTime");
  EXPECT_EQ(Cell(*cache, 0, 8), "www.example.com");
  EXPECT_EQ(Cell(*cache, 0, 14), securityModeText(3));
  EXPECT_EQ(Cell(*cache, 0, 15), eventFromText(2));
  EXPECT_EQ(Cell(*cache, 0, 16), "1");
  EXPECT_EQ(Cell(*cache, 0, 17), "");
  RESULTDATAITEM item{};
  item.mask = RDI_IMAGE;
  EXPECT_EQ(cache->GetItem(&item), S_OK);
  EXPECT_EQ(item.nImage, 21);
  EXPECT_EQ(cache->GetItem(nullptr), E_POINTER);
  item.nIndex = 1;
  EXPECT_EQ(cache->GetItem(&item), E_FAIL);
}

TEST_F(TrainingCache, SortsOnEveryColumnBothWays) {
  AddVector(0, 0, "/b");
  AddVector(1, 0, "/c");
  AddVector(0, 0, "/a");
  auto cache = Open();
  ASSERT_EQ(Ids(*cache), (std::vector<std::int32_t>{3, 2, 1}));
  for (int column = 0; column < kTrainingColumns; ++column) {
    SCOPED_TRACE(column);
    EXPECT_EQ(cache->SortItems(column, 1, 0), 0);
    EXPECT_EQ(cache->SortItems(column, 0, 0), 0);
    EXPECT_EQ(cache->GetTotalRecords(), 3);
  }
  // Ids 1, 2 and 3 have the targets /b, /c and /a. Ascending (1) gives 3, 1, 2 and descending (0)
  // gives 2, 1, 3.
  EXPECT_EQ(cache->SortItems(2, 1, 0), 0);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{3, 1, 2}));
  EXPECT_EQ(Cell(*cache, 0, 2), "/a");
  EXPECT_EQ(cache->SortItems(2, 0, 0), 0);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{2, 1, 3}));
  EXPECT_EQ(cache->SortItems(16, 1, 0), 0);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{1, 2, 3}));
  EXPECT_EQ(cache->SortItems(17, 1, 0), 1);
  EXPECT_EQ(CountOf(LogText(), "CTrainingDbCache::SortItems error"), 0);
}

TEST_F(TrainingCache, ChangesAnswerTheServersResult) {
  AddVector(0);
  AddVector(0);
  auto cache = Open();
  ASSERT_EQ(cache->MakeSureInCache(0), S_OK);
  EXPECT_EQ(cache->Reclassify(2, 3), S_OK);
  // A successful change drops the window, since buffered rows would still carry the old class; the
  // next read shows class 3.
  EXPECT_EQ(cache->WindowFirst(), -1);
  EXPECT_EQ(cache->GetItemClassFromIndex(0), 3);

  state->Script("Reclassify", E_ACCESSDENIED);
  EXPECT_EQ(cache->Reclassify(1, 2), E_ACCESSDENIED);
  // The vectors are read again even after a refusal, and the server's error is still what the
  // caller gets.
  EXPECT_EQ(state->calls.back().name, "GetVectorRS");
  EXPECT_NE(LogText().find("CTrainingDbCache::Reclassify: error 0x80070005"), std::string::npos);

  state->Script("DeleteVectorID", E_ACCESSDENIED);
  EXPECT_EQ(cache->DeleteItem(1), E_ACCESSDENIED);
  EXPECT_EQ(cache->GetTotalRecords(), 2);
  // The scripted error served one call, so the same deletion now goes through.
  EXPECT_EQ(cache->DeleteItem(1), S_OK);
  EXPECT_EQ(Ids(*cache), (std::vector<std::int32_t>{2}));

  CTrainingDbCacheSorted unopened(&m_info);
  EXPECT_EQ(unopened.Reclassify(1, 1), E_UNEXPECTED);
  EXPECT_EQ(unopened.DeleteVectorID(1), E_UNEXPECTED);
  EXPECT_EQ(unopened.GetTotalRecords(), 0);
}

TEST_F(TrainingCache, ColumnsFollowTheAdministratorMode) {
  struct Header : IHeaderCtrl {
    std::vector<std::u16string> titles;
    // The header lives on the stack, so the reference counts are dummies: Release must not delete
    // it.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT InsertColumn(int, LPCWSTR title, int, int) override { return titles.emplace_back(title), S_OK; }
    HRESULT DeleteColumn(int) override { return S_OK; }
    HRESULT SetColumnText(int, LPCWSTR) override { return S_OK; }
    HRESULT GetColumnText(int, LPOLESTR*) override { return E_NOTIMPL; }
    HRESULT SetColumnWidth(int, int) override { return S_OK; }
    HRESULT GetColumnWidth(int, int*) override { return E_NOTIMPL; }
  } header;
  auto cache = Open();
  EXPECT_EQ(cache->PopulateColumns(nullptr), E_POINTER);
  EXPECT_EQ(cache->PopulateColumns(&header), S_OK);
  // The column left out without administrator mode is the last one, so index 15 is Event Source in
  // both modes.
  ASSERT_EQ(header.titles.size(), isNotAdminMode() ? 16u : 17u);
  EXPECT_EQ(header.titles[0], u"Time");
  EXPECT_EQ(header.titles[15], u"Event Source");
}

}  // namespace

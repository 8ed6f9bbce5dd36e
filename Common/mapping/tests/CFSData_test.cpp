#include "Common/mapping/CFSData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/mapping/COrgData.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"

namespace {

// Reads the published feature-space block the way a classifier does.
class BlockReader {
 public:
  explicit BlockReader(const char* name) {
    mapping_.reset(OpenFileMapping(FILE_MAP_READ, FALSE, name));
    if (mapping_) view_.reset(MapViewOfFile(mapping_.get(), FILE_MAP_READ, 0, 0, 0));
  }
  template <typename T>
  const T* as() const {
    return view_.as<const T>();
  }

 private:
  qm::kernel::UniqueHandle mapping_;
  qm::kernel::MappedView view_;
};

TEST(CFSData, FillsTheFeatureSpaceBlock) {
  CFSData store;
  BlockReader reader(kFSBlockName);
  const FSBlock* block = reader.as<FSBlock>();
  ASSERT_NE(block, nullptr);
  store.SetDimension(3);
  store.SetCount(0);
  EXPECT_EQ(block->dimension, 3);
  EXPECT_EQ(block->count, 0);
  const double a[] = {1, 2, 3};
  const double b[] = {4, 5, 6};
  ASSERT_TRUE(store.AddVector(a, 1, 77));
  ASSERT_TRUE(store.AddVector(b, 0, -5));
  EXPECT_EQ(block->count, 2);
  EXPECT_EQ(block->classes[0], 1);
  EXPECT_EQ(block->classes[1], 0);
  EXPECT_EQ(block->identifiers[0], 77);
  EXPECT_EQ(block->identifiers[1], -5);
  EXPECT_EQ(std::memcmp(&block->values[0], a, sizeof a), 0);
  EXPECT_EQ(std::memcmp(&block->values[3], b, sizeof b), 0);
  EXPECT_FALSE(store.AddVector(nullptr, 0, 1));
  EXPECT_EQ(store.GetVectorCount(), 2);

  // SetCount(n) then AddVector writes row n and count word n + 1.
  store.SetCount(5);
  ASSERT_TRUE(store.AddVector(b, 200, 9));
  EXPECT_EQ(block->count, 6);
  EXPECT_EQ(block->classes[5], 200);
  EXPECT_EQ(std::memcmp(&block->values[15], b, sizeof b), 0);
}

TEST(CFSData, StopsAtItsCapacity) {
  CFSData store;
  BlockReader reader(kFSBlockName);
  store.SetDimension(41);
  store.SetCount(0);
  std::vector<double> row(41, 1.5);
  for (int i = 0; i < FSBlock::kCapacity; ++i) ASSERT_TRUE(store.AddVector(row.data(), 0, i));
  EXPECT_FALSE(store.AddVector(row.data(), 0, 10240));
  EXPECT_EQ(store.GetVectorCount(), 10240);
  EXPECT_EQ(reader.as<FSBlock>()->count, 10240);

  // A dimension above 128 fills the value area before 10,240 rows.
  std::vector<double> wide(200, 2.0);
  store.SetDimension(200);
  store.SetCount(0);
  int added = 0;
  while (store.AddVector(wide.data(), 0, added)) ++added;
  EXPECT_EQ(added, static_cast<int>(FSBlock::kValueCount / 200));
}

TEST(CFSData, NameAndWorkers) {
  struct Worker : CFSDataWorker {
    int* starts;
    int* stops;
    bool active = false;
    Worker(int* s, int* t) : starts(s), stops(t) {}
    HRESULT start() override {
      ++*starts;
      active = true;
      return S_OK;
    }
    HRESULT stop(DWORD) override {
      ++*stops;
      active = false;
      return S_OK;
    }
    bool IsActive() override { return active; }
  };
  int crawlerStarts = 0, crawlerStops = 0, updaterStarts = 0, updaterStops = 0, updatersMade = 0;
  {
    CFSDataWorkerFactory factory;
    factory.crawler = [&](CFSData*) {
      return std::make_unique<Worker>(&crawlerStarts, &crawlerStops);
    };
    factory.dbUpdater = [&](CFSData*, short) {
      ++updatersMade;
      return std::make_unique<Worker>(&updaterStarts, &updaterStops);
    };
    CFSData store(factory);
    BSTR name = nullptr;
    ASSERT_EQ(store.GetMMName(&name), S_OK);
    EXPECT_EQ(qm::BstrToUtf8(name), "Global\\__QVX_IDS_FS__");
    SysFreeString(name);
    EXPECT_EQ(store.GetMMName(nullptr), E_POINTER);

    EXPECT_TRUE(store.IsCrawlerIdle());
    EXPECT_EQ(store.CrawlContent(), S_OK);
    EXPECT_FALSE(store.IsCrawlerIdle());
    EXPECT_EQ(store.StopCrawlContent(), S_OK);
    EXPECT_TRUE(store.IsCrawlerIdle());

    EXPECT_EQ(store.StartDbUpdateMode(1), S_OK);
    EXPECT_EQ(store.StartDbUpdateMode(1), S_OK);  // the same updater, restarted
    EXPECT_EQ(updatersMade, 1);
    EXPECT_EQ(updaterStarts, 2);
    EXPECT_EQ(updaterStops, 1);
    EXPECT_EQ(store.StopDbUpdateMode(), S_OK);
    EXPECT_EQ(updaterStops, 2);
    EXPECT_EQ(store.StartDbUpdateMode(0), S_OK);
    EXPECT_EQ(updatersMade, 2);
  }
  EXPECT_EQ(updaterStops, 3);  // Term stops a running updater
  EXPECT_EQ(crawlerStarts, 1);

  CFSData bare;
  EXPECT_THROW(bare.CrawlContent(), _com_error);
  EXPECT_THROW(bare.StopCrawlContent(), _com_error);
  EXPECT_TRUE(bare.IsCrawlerIdle());
  EXPECT_EQ(bare.StartDbUpdateMode(1), E_NOTIMPL);
}

TEST(COrgData, FillsTheOriginalValueBlock) {
  CFSData store;
  COrgData& org = *store.GetOrgData();
  BlockReader reader(kOrgBlockName);
  const OrgBlock* block = reader.as<OrgBlock>();
  ASSERT_NE(block, nullptr);
  org.SetDimension(41);
  org.SetCount(0);
  ASSERT_TRUE(org.AddOrgValue(_bstr_t("/index"), _bstr_t("")));
  EXPECT_EQ(org.GetWriteOffset(), 8);  // six characters, NUL, NUL
  ASSERT_TRUE(org.AddOrgValue(_bstr_t("/caf\xc3\xa9"), _bstr_t("q=1")));
  EXPECT_EQ(block->count, 2);
  EXPECT_EQ(org.GetCount(), 2);
  EXPECT_EQ(std::memcmp(block->data, "/index\0\0/caf\xc3\xa9\0q=1\0", 20), 0);

  org.SetDimension(41);
  EXPECT_EQ(block->count, 0);
  EXPECT_EQ(org.GetWriteOffset(), 0);
}

TEST(COrgData, StopsAtItsCapacity) {
  CFSData store;
  COrgData& org = *store.GetOrgData();
  org.SetDimension(41);
  org.SetCount(0);
  for (int i = 0; i < OrgBlock::kCapacity; ++i) ASSERT_TRUE(org.AddOrgValue(_bstr_t("/"), nullptr));
  EXPECT_FALSE(org.AddOrgValue(_bstr_t("/"), nullptr));
  EXPECT_EQ(org.GetCount(), 10240);

  // The data area's end: a text that does not fit is refused whole.
  org.SetDimension(41);
  org.SetCount(0);
  // Each of two texts fills exactly half the area with its two NULs.
  const std::u16string big(OrgBlock::kDataSize / 2 - 2, u'a');
  _bstr_t text(big);
  ASSERT_TRUE(org.AddOrgValue(text, nullptr));
  ASSERT_TRUE(org.AddOrgValue(text, nullptr));
  EXPECT_FALSE(org.AddOrgValue(_bstr_t("x"), nullptr));
  EXPECT_EQ(org.GetCount(), 2);
  EXPECT_EQ(static_cast<std::size_t>(org.GetWriteOffset()), OrgBlock::kDataSize);
}

}  // namespace

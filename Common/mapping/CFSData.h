// CFSData: the feature-space store of the service. It creates the block
// Global\__QVX_IDS_FS__ (the stored training vectors with their classes and
// identifiers) and, through COrgData, the original-value block; the service's
// crawler fills both, and the classifier engines of every process copy them.
// CFSData also owns the service's two training-database workers, the crawler
// and the database updater, and starts and stops them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "Common/foundation/CLockable.h"
#include "Common/mapping/COrgData.h"
#include "platform/com/bstr.h"
#include "platform/kernel/kernel.h"

#pragma pack(push, 1)
// The bytes of Global\__QVX_IDS_FS__, little-endian, no padding.
struct FSBlock {
  static constexpr std::int32_t kCapacity = 10240;
  static constexpr std::int32_t kMaxDimension = 128;
  static constexpr std::size_t kValueCount = 1310720;  // 10,240 vectors of 128 doubles

  std::int32_t count;      // complete vectors stored
  std::int32_t dimension;  // doubles per vector
  std::int32_t reserved;
  std::int32_t classes[kCapacity];      // 0 trusted, other untrusted (0 to 255)
  std::int32_t identifiers[kCapacity];  // training-vector identifiers
  // Vector i: dimension doubles from values[i * dimension] (rows packed with
  // the current dimension).
  double values[kValueCount];
};
#pragma pack(pop)
static_assert(offsetof(FSBlock, count) == 0);
static_assert(offsetof(FSBlock, dimension) == 4);
static_assert(offsetof(FSBlock, classes) == 12);
static_assert(offsetof(FSBlock, identifiers) == 40972);
static_assert(offsetof(FSBlock, values) == 81932);
static_assert(sizeof(FSBlock) == 10567692);

inline constexpr const char* kFSBlockName = "Global\\__QVX_IDS_FS__";

class CFSData;

// A training-database worker of the service (the crawler or the database
// updater) as the store drives it. The service supplies the workers.
class CFSDataWorker {
 public:
  virtual ~CFSDataWorker() = default;
  // Starts the worker's thread; E_UNEXPECTED when it already has one.
  virtual HRESULT start() = 0;
  // Asks the worker to end and waits at most `milliseconds` for it.
  virtual HRESULT stop(DWORD milliseconds) = 0;
  // True while the worker's thread runs.
  virtual bool IsActive() = 0;
};

// How the store makes its workers. Either may be empty: the store then has no
// such worker (CrawlContent raises E_UNEXPECTED; StartDbUpdateMode answers
// E_NOTIMPL).
struct CFSDataWorkerFactory {
  std::function<std::unique_ptr<CFSDataWorker>(CFSData* store)> crawler;
  std::function<std::unique_ptr<CFSDataWorker>(CFSData* store, short create)> dbUpdater;
};

class CFSData : public CLockable {
 public:
  // Creates both blocks and the crawler; an error leaves the constructor as
  // _com_error.
  explicit CFSData(CFSDataWorkerFactory workers = {});
  ~CFSData() override;

  virtual HRESULT CrawlContent();
  virtual HRESULT StopCrawlContent();
  virtual std::int32_t GetDimension() { return m_dimension; }
  virtual std::int32_t GetVectorCount() { return m_count; }
  virtual bool IsCrawlerIdle();
  virtual HRESULT GetMMName(BSTR* name);
  virtual HRESULT StartDbUpdateMode(short create);
  virtual HRESULT StopDbUpdateMode();
  // True when the training-database updater was started and its thread has
  // ended (it gave up before the database was ready).
  virtual bool HasDbUpdaterEnded();
  virtual HRESULT Init();
  virtual HRESULT Term();

  // Starts a new fill: dimension word d, count word 0.
  void SetDimension(std::int32_t dimension);
  // The number of vectors already written (the block's count word is not
  // written).
  void SetCount(std::int32_t count) { m_count = count; }
  // Appends one vector of the current dimension; false when values is null,
  // the store is full (10,240 vectors, or the value area for this
  // dimension) or there is no block, and then nothing is written.
  bool AddVector(const double* values, std::uint8_t vectorClass, std::int32_t identifier);

  COrgData* GetOrgData() { return m_orgData.get(); }

 private:
  std::int32_t m_count = 0;
  std::int32_t m_capacity = 0;
  std::unique_ptr<CFSDataWorker> m_crawler;
  std::unique_ptr<CFSDataWorker> m_dbUpdater;
  std::unique_ptr<COrgData> m_orgData;
  std::int32_t m_dimension = 0;
  qm::kernel::UniqueHandle m_mapping;
  qm::kernel::MappedView m_view;
  CFSDataWorkerFactory m_workers;
};

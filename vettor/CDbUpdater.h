// CDbUpdater: the service's training-database updater. Its thread owns the
// receiving ends of the training channel (one record at a time from the
// event processors, answered with a result code) and the add channel
// (records an operator adds, answered 1 stored or 0), and the reset-crawl
// event (the feature-space matrix is loaded again). Records are stored
// through an IDbAccessor (CDbAccessor over QVXFSHelpers.FSDbUpdater).
//
// While the thread runs and its accessor is ready, the start-up event
// Global\__QVX_IDS_InitDbUpdater__ is set.
//
// A record copied out of a channel block is checked before anything reads
// it (any member of the system's group can write the blocks): its texts are
// cut with a forced NUL, and a record whose element count is not 0 to 15 or
// one of whose elements claims more than 128 values is answered 0 and not
// stored.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Common/foundation/CRunnable.h"
#include "Common/mapping/CFSData.h"
#include "Common/mapping/POST_EVENT.h"
#include "Common/mapping/event_channel.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "platform/kernel/kernel.h"

// A new object of the helper server's class the ProgID names (a ProgID that
// begins with "{" is read as a CLSID), answering the interface I; the
// HRESULT of the failure otherwise. Made for IFSDbUpdater and
// IFSDataAccessor.
template <typename I>
HRESULT CreateHelperObject(std::string_view progId, I** out);

// What the training-database workers need of the engine state.
class TrainingState {
 public:
  virtual ~TrainingState() = default;
  virtual std::string Connection() = 0;
  virtual std::int32_t MaxTrainingRecords() = 0;
  virtual std::int32_t CollectTrainingRecords() = 0;
  virtual std::int32_t SysMode() = 0;
  virtual void SwitchToMonitoring() = 0;
};

class IDbAccessor {
 public:
  virtual ~IDbAccessor() = default;
  virtual bool PostEvent(const POST_EVENT* record, std::uint32_t& result) = 0;
  virtual bool AddEvent(const POST_EVENT* record) = 0;
  virtual bool CreateDb() = 0;
  virtual bool SetMaxRecords(std::int32_t count) = 0;
  virtual bool SetDuplicates(std::int32_t flag) = 0;
  // Records stored from BeginBatch on are committed together by EndBatch
  // (IFSDbUpdater's batches); false when that commit failed (logged).
  virtual bool BeginBatch() { return true; }
  virtual bool EndBatch() { return true; }
};

// Makes the helper server's updater object (tests give doubles).
using DbUpdaterMaker = std::function<HRESULT(IFSDbUpdater**)>;
HRESULT MakeHelperDbUpdater(IFSDbUpdater** out);

class CDbAccessor : public IDbAccessor {
 public:
  // Makes the updater object; a failure is logged and thrown (_com_error).
  CDbAccessor(const std::string& connection, std::shared_ptr<TrainingState> state,
              const DbUpdaterMaker& maker = MakeHelperDbUpdater);
  ~CDbAccessor() override;

  bool PostEvent(const POST_EVENT* record, std::uint32_t& result) override;
  bool AddEvent(const POST_EVENT* record) override;
  bool CreateDb() override;
  bool SetMaxRecords(std::int32_t count) override;
  bool SetDuplicates(std::int32_t flag) override;
  bool BeginBatch() override;
  bool EndBatch() override;

 private:
  void Connect(const char* who);

  std::u16string m_connection;
  std::shared_ptr<TrainingState> m_state;
  IFSDbUpdater* m_updater = nullptr;
  bool m_pending = true;
};

// The accepted records of the training policy: bit 0x1 of
// CollectTrainingRecords takes records the rules left unclassified (class
// 0), bit 0x2 those a rule classified.
bool CheckCurrentPolicy(const POST_EVENT* record, TrainingState* state);

// Cuts the record's texts with forced NULs; false when its counts are out of
// range.
bool SanitizeRecord(POST_EVENT& record);

// Training records that arrive while others are being stored are written in
// batches: one transaction holds the records of up to kBatchMs, so a busy
// site's training stream does not pay a commit per record. A record is
// answered "stored" when its rows are in the open transaction; the batch is
// committed kBatchMs after its first record at the latest, and before a
// crawl, an added record, the end of training (the record limit) and a stop.
class CDbUpdater : public CRunnable, public CFSDataWorker {
 public:
  static constexpr const char* kResetCrawlEvent = "Global\\__QVX_IDS_Reset_Crawl_Event__";
  static constexpr DWORD kStopMs = 10000;
  static constexpr DWORD kBatchMs = 50;

  using AccessorMaker =
      std::function<std::unique_ptr<IDbAccessor>(const std::string& connection)>;

  // Creates every channel object; a failure leaves the constructor as
  // _com_error. Without a maker, CDbAccessor over the helper server.
  CDbUpdater(CFSData* owner, std::shared_ptr<TrainingState> state, AccessorMaker maker = {});
  ~CDbUpdater() override;

  HRESULT start() override;
  HRESULT stop(DWORD milliseconds) override;
  HRESULT stop() { return stop(kStopMs); }
  bool IsActive() override { return getExitCode() == 259; }
  DWORD run(void* param) override;

  virtual void ProcessEvents(IDbAccessor* accessor, int channel);
  void AddEvent(IDbAccessor* accessor);

 private:
  // Hands the training limit and the duplicates flag (CollectTrainingRecords
  // 0x4) to the accessor when they differ from what it has, so a changed
  // policy applies to the next record.
  void ApplyLimits(IDbAccessor& accessor);

  CFSData* m_owner;
  std::shared_ptr<TrainingState> m_state;
  AccessorMaker m_maker;
  qm::kernel::UniqueHandle m_stop;
  qm::kernel::UniqueHandle m_resetCrawl;
  std::unique_ptr<event_channel::AddReceiver> m_add;
  std::unique_ptr<event_channel::TrainingReceiver> m_post[1];
  std::int32_t m_maxRecordsSet = -1;  // what the accessor has (updater thread only)
  std::int32_t m_duplicatesSet = -1;
};

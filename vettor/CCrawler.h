// CCrawler: loads the training database into the feature-space matrix. Its
// thread reads every stored vector through QVXFSHelpers.FSDataAccessor, 100
// per page, and appends each with its class and identifier to the owning
// CFSData and its original texts to the owner's COrgData. At its end,
// successful or not, it sets Global\__QVX_IDS_InitDbCrawler__, for which the
// classifiers wait.
//
// The first crawl of the process waits for the updater's start-up event
// (the database is opened and upgraded first); that wait ends on a stop too,
// and, logged, when the updater has ended without setting it or after
// kUpdaterWaitMs: the crawl then goes ahead.
#pragma once

#include <functional>
#include <memory>

#include "Common/foundation/CRunnable.h"
#include "Common/mapping/CFSData.h"
#include "vettor/CDbUpdater.h"

using DataAccessorMaker = std::function<HRESULT(IFSDataAccessor**)>;
HRESULT MakeHelperDataAccessor(IFSDataAccessor** out);

class CCrawler : public CRunnable, public CFSDataWorker {
 public:
  static constexpr const char* kCrawlerEvent = "Global\\__QVX_IDS_InitDbCrawler__";
  static constexpr DWORD kStopMs = 30000;
  static constexpr std::int32_t kPageSize = 100;
  static constexpr DWORD kUpdaterWaitMs = 600000;
  static constexpr DWORD kUpdaterPollMs = 1000;

  CCrawler(CFSData* owner, std::shared_ptr<TrainingState> state,
           DataAccessorMaker maker = MakeHelperDataAccessor);
  ~CCrawler() override;

  HRESULT Crawl() { return start(); }
  HRESULT StopCrawl() { return stop(kStopMs); }
  bool IsRunning() { return hasThread() && getExitCode() == 259; }

  HRESULT start() override { return CRunnable::start(); }
  HRESULT stop(DWORD milliseconds) override { return CRunnable::stop(milliseconds); }
  bool IsActive() override { return IsRunning(); }
  DWORD run(void* param) override;

  // The next crawl of this process is a first one again (tests).
  static void ResetFirstCrawl();
  // The first crawl's bound on its wait for the updater (tests).
  static void SetUpdaterWaitForTest(DWORD milliseconds);

 private:
  HRESULT Fetch();

  CFSData* m_owner;
  COrgData* m_orgData;
  std::shared_ptr<TrainingState> m_state;
  DataAccessorMaker m_maker;
};

/*
 * Builds the log import and the crawler and updater factories around one engine state, which their
 * adapters reach by reference.
 */
#include "vettor/training_services.h"

#include "Common/foundation/ProLogger.h"
#include "platform/com/com_error.h"
#include "vettor/CCrawler.h"

HRESULT LogImportWorker::Init() {
  try {
    // Only a _com_error becomes an HRESULT here; an exception of another type passes through to
    // the caller.
    m_worker->Init();
    return S_OK;
  } catch (const _com_error& e) {
    return e.Error();
  }
}

std::unique_ptr<VettorLogImport> VettorServices::MakeLogImport(CVettorState& state) {
  return std::make_unique<LogImportWorker>(std::make_unique<IISLog::CClassificationLogProcessing>(
      std::make_shared<VettorImportEngine>(state)));
}

CFSDataWorkerFactory VettorServices::FSDataWorkers(CVettorState& state) {
  // Both lambdas hold this one adapter, so it lives until the last copy of either is gone.
  auto training = std::make_shared<VettorTrainingState>(state);
  CFSDataWorkerFactory f;
  f.crawler = [training](CFSData* store) { return std::make_unique<CCrawler>(store, training); };
  f.dbUpdater = [training](CFSData* store, short) {
    return std::make_unique<CDbUpdater>(store, training);
  };
  return f;
}

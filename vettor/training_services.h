// The engine state's training workers: the adapters that hand the engine
// state to the training-database updater, the crawler and the log import.
#pragma once

#include <memory>
#include <string>

#include "Common/service/CClassificationLogProcessing.h"
#include "vettor/CDbUpdater.h"
#include "vettor/CVettorState.h"

// The engine state as the training-database workers see it. The state
// outlives its workers (it stops them before it goes).
class VettorTrainingState : public TrainingState {
 public:
  explicit VettorTrainingState(CVettorState& state) : m_state(state) {}
  std::string Connection() override { return m_state.GetSettings().connection; }
  std::int32_t MaxTrainingRecords() override { return m_state.GetSettings().maxTrainingRecords; }
  std::int32_t CollectTrainingRecords() override { return m_state.GetSettings().collectFlags; }
  std::int32_t SysMode() override { return m_state.GetSysMode(); }
  void SwitchToMonitoring() override { m_state.SwitchToMonitoring(); }

 private:
  CVettorState& m_state;
};

// The engine state as the log import sees it.
class VettorImportEngine : public IISLog::ImportEngine {
 public:
  static constexpr std::int32_t kImportNotice = 4;

  explicit VettorImportEngine(CVettorState& state) : m_state(state) {}
  std::int32_t CollectTrainingRecords() override { return m_state.GetSettings().collectFlags; }
  bool IsNotBlocked(const std::string& address) override {
    return m_state.Services().IsNotBlocked(address);
  }
  void NotifyTrayIISImport(const std::string& text) override {
    m_state.Services().TrayNotice(kImportNotice, text, std::string());
  }

 private:
  CVettorState& m_state;
};

// The log-import worker behind the engine state's VettorLogImport.
class LogImportWorker : public VettorLogImport {
 public:
  explicit LogImportWorker(std::unique_ptr<IISLog::CClassificationLogProcessing> worker)
      : m_worker(std::move(worker)) {}
  HRESULT Init() override;
  HRESULT start() override { return m_worker->start(); }
  HRESULT stop(DWORD) override { return m_worker->stop(); }
  void Request(std::int32_t simulate, const std::string& folder) override {
    m_worker->Request(simulate, folder);
  }
  void RequestStop() override { m_worker->RequestStop(); }
  std::string Status() override {
    std::string s;
    m_worker->GetStatus(s);
    return s;
  }
  IISLog::CClassificationLogProcessing& Worker() { return *m_worker; }

 private:
  std::unique_ptr<IISLog::CClassificationLogProcessing> m_worker;
};

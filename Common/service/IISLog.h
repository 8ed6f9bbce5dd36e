// The log-import worker: on request it reads the web-server log files of one
// folder and feeds every request line to its own event processor as a
// training event (a real import), or only counts the lines (a simulation).
//
// CLogProcessing is the thread and its state; CClassificationLogProcessing
// (CClassificationLogProcessing.h) does the reading. The engine state drives
// it through SetParams/SignalProcess (or Request, which does both only while
// no run is active), RequestStop and GetStatus, from any thread.
//
// Threads: one worker thread runs every run. The status text is guarded by
// the object's lock; the counters, flags and result code are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Common/foundation/CLockable.h"
#include "Common/foundation/CRunnable.h"
#include "platform/base/hresult.h"
#include "platform/kernel/kernel.h"

namespace IISLog {

// The outcome of one run.
enum ImportResult : std::int32_t {
  kImportError = 0,
  kImportOk = 1,
  kImportAborted = 2,
  kImportModeLeft = 3,  // the engine left training mode during a real import
  kImportNoFiles = 4,
  kImportNoTraining = 5,  // a real import could not hand records to the service
};

// What the import needs of the engine state.
class ImportEngine {
 public:
  virtual ~ImportEngine() = default;
  // The policy value CollectTrainingRecords (bit 0x4: duplicates collected).
  virtual std::int32_t CollectTrainingRecords() = 0;
  // False when the address lies in the blocked set.
  virtual bool IsNotBlocked(const std::string& address) = 0;
  // Tray notice kind 4 with the text.
  virtual void NotifyTrayIISImport(const std::string& text) = 0;
};

// True for the block page "/404_Object_Not_Found", in any letter case.
bool isBlockPageUrl(const char* url);

class CLogProcessing : public CRunnable, public CLockable {
 public:
  static constexpr DWORD kStopMs = 10000;

  explicit CLogProcessing(std::shared_ptr<ImportEngine> engine);
  ~CLogProcessing() override;

  DWORD run(void* param) override;
  HRESULT start() override;
  using CRunnable::stop;
  // Ends the thread (10 s bound); E_UNEXPECTED without one.
  HRESULT stop();

  virtual void Init();
  virtual void CloseEvents();
  virtual void ProcessLogs(int kind);
  virtual std::string GetResultText(std::int32_t code);
  virtual unsigned ProcessAllLogs(const std::string& folder, std::string& serverAddress);

  void SetParams(std::int32_t simulate, const std::string& folder);
  void SignalProcess();
  // Under the lock: when no run is active, marks one active, stores the
  // parameters and signals the worker; false (nothing changed) otherwise.
  bool Request(std::int32_t simulate, const std::string& folder);
  bool IsRunning() const { return m_running.load(); }
  void RequestStop();
  // <RunningState>..</RunningState><Simulate>..</Simulate>
  // <Processed>..</Processed><Status>..</Status>
  void GetStatus(std::string& out);
  void SetStatusText(const std::string& text);
  std::string StatusText();
  // Keeps 1, 2 and 3 once set.
  void SetResult(std::int32_t code);
  std::int32_t Result() const { return m_result.load(); }
  std::int32_t Processed() const { return m_processed.load(); }
  std::int32_t Added() const { return m_added.load(); }

  // The web-server generation of this machine: 2 unless the registry's
  // SOFTWARE\Microsoft\InetStp MajorVersion is below 7 (6 gives 1, else 0).
  static int ReadIISKind();

 protected:
  std::string Folder();
  bool IsSimulation() const { return m_simulate.load() == 1; }

  std::shared_ptr<ImportEngine> m_engine;
  std::atomic<std::int32_t> m_result{0};
  std::string m_status;  // guarded by the lock
  std::string m_counterLabel;
  std::atomic<std::int32_t> m_simulate{0};
  std::string m_folder;  // guarded by the lock
  std::atomic<std::int32_t> m_processed{0};
  std::atomic<std::int32_t> m_added{0};
  std::atomic<bool> m_running{false};
  qm::kernel::UniqueHandle m_stopEvent;
  qm::kernel::UniqueHandle m_processEvent;
};

}  // namespace IISLog

// IISLog::CClassificationLogProcessing: one import run (ProcessLogs) over
// the *.log files of a folder, each line a training event for the embedded
// event processor.
//
// Files are taken in name order; a file that cannot be opened (not a regular
// file, a link, no rights) is passed over, logged and shown as status text.
// The kind (CLogProcessing::ReadIISKind) chooses per-kind rules: kinds 0 and
// 1 leave a file at a line without time; kind 2 takes the current time for
// it, records "::1" as "127.0.0.1" and reads no user name.
#pragma once

#include <memory>
#include <string>

#include "Common/mapping/CEventProcessor.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/service/IISLog.h"

namespace qm::iislog {
struct LogRecord;
}

namespace IISLog {

class CClassificationLogProcessing : public CLogProcessing {
 public:
  explicit CClassificationLogProcessing(std::shared_ptr<ImportEngine> engine);
  ~CClassificationLogProcessing() override;

  // How long a run that added training records waits before it reports its
  // end: the service's training store commits a batch within 50 ms of its
  // first record (more on a loaded machine).
  static constexpr int kStoreCommitWaitMs = 300;

  void Init() override;
  void ProcessLogs(int kind) override;
  std::string GetResultText(std::int32_t code) override;
  unsigned ProcessAllLogs(const std::string& folder, std::string& serverAddress) override;

  CEventProcessor& Processor() { return *m_processor; }

  // The first IPv4 address of this computer ("" when it has none).
  static std::string DefaultServerAddress();

 protected:
  // The processor of the imported events (tests give one over fixed rules).
  virtual std::unique_ptr<CEventProcessor> CreateProcessor();

 private:
  enum class Mapped { kEvent, kSkip, kEndOfFile };
  Mapped MapRecord(const qm::iislog::LogRecord& record, const std::string& serverAddress,
                   EventMapper::LogEvent_& event);
  // False when the configured mode is no longer training.
  bool StillTraining();
  void HandOver(EventMapper::LogEvent_& event, bool& modeLeft);
  void ShowProgress(const std::string& fileName);

  std::unique_ptr<CEventProcessor> m_processor;
  int m_kind = 2;
  // Set when training could not be taken up during a real run.
  bool m_noTraining = false;
};

}  // namespace IISLog

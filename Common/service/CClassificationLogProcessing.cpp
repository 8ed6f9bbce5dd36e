/*
 * Carries out one import run on the worker thread of CLogProcessing. ProcessLogs resets the
 * counters, takes the event processor into its mode, settles the server address and lets
 * ProcessAllLogs walk the files; there MapRecord turns a log line into an event and HandOver
 * passes it on, a step that a simulation leaves out. Init has to come before start, which refuses
 * to run without the two events created here. Progress and outcome travel through the base class's
 * atomics and status text, so other threads can read them during a run.
 */
#include "Common/service/CClassificationLogProcessing.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/network_functions.h"
#include "Common/foundation/util.h"
#include "Common/service/CIISConfigReader.h"
#include "platform/base/machine_names.h"
#include "platform/com/com_error.h"
#include "platform/iislog/iislog.h"

namespace IISLog {
namespace {

constexpr const char* kStopEventName = "ClassificationLogProcessing_EventStop";
constexpr const char* kProcessEventName = "ClassificationLogProcessing_EventProcess";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The first pass measures as well as formats: up to 1023 characters fit the stack buffer, and a
// longer text is formatted again at its exact size. The argument list is started anew for that,
// since a va_list is used up by vsnprintf.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(out.data(), out.size(), format, args);
  va_end(args);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool EndsWithLog(const std::string& name) {
  // The suffix must be the very end and follow at least one character: "ACCESS.LOG" passes, while
  // "access.log.1" and a bare ".log" do not.
  return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".log") == 0;
}

// The distinction matters to ProcessAllLogs: a missing folder (3) is reported as "no log files", a
// forbidden one (5) as an error.
DWORD Win32ErrorOf(int error) {
  switch (error) {
    case ENOENT: return 3;  // ERROR_PATH_NOT_FOUND
    case ENOTDIR: return 3;
    case EACCES:
    case EPERM: return 5;  // ERROR_ACCESS_DENIED
    default: return 31;    // ERROR_GEN_FAILURE
  }
}

std::string Loopback(std::string address) {
  if (address == "::1") return "127.0.0.1";
  return address;
}

}  // namespace

CClassificationLogProcessing::CClassificationLogProcessing(std::shared_ptr<ImportEngine> engine)
    : CLogProcessing(std::move(engine)) {}

CClassificationLogProcessing::~CClassificationLogProcessing() {
  // The thread uses this class's members: it ends before they go.
  if (hasThread()) stop();
  joinOrEndProcess("CClassificationLogProcessing");
  if (m_processor) m_processor->ExitMode();
}

std::unique_ptr<CEventProcessor> CClassificationLogProcessing::CreateProcessor() {
  return std::make_unique<CEventProcessor>();
}

void CClassificationLogProcessing::Init() {
  CLogProcessing::Init();
  // Both events are auto-reset and start unsignalled, so one signal releases one wait and starts
  // at most one run.
  m_stopEvent.reset(CreateEvent(nullptr, FALSE, FALSE, kStopEventName));
  check_error(m_stopEvent, HRESULT_FROM_WIN32(GetLastError()));
  m_processEvent.reset(CreateEvent(nullptr, FALSE, FALSE, kProcessEventName));
  check_error(m_processEvent, HRESULT_FROM_WIN32(GetLastError()));
}

std::string CClassificationLogProcessing::DefaultServerAddress() {
  try {
    const std::string list = getHostAddresses(qm::ComputerName().c_str());
    int position = 0;
    return getNextToken(list, position);
  } catch (const _com_error&) {
    // A failed lookup must not stop the import; the run goes on with an empty default address.
    return {};
  }
}

std::string CClassificationLogProcessing::GetResultText(std::int32_t code) {
  if (code == kImportOk) return "Ok";
  // Leaving training is what a successful import may lead to, so it reads "Ok" once the mode has
  // really changed. If the mode is still training when the text is made, the other message is
  // given.
  if (code == kImportModeLeft) {
    if (IsSimulation() || !m_processor || m_processor->GetMode(false) != SysModeTraining) return "Ok";
    return "Insufficient events in IIS log. System will continue training automatically.";
  }
  return CLogProcessing::GetResultText(code);
}

void CClassificationLogProcessing::ProcessLogs(int kind) {
  ResetEvent(m_processEvent.get());
  m_kind = kind;
  m_running = true;
  m_bStopRequested = false;
  // An error is the starting value because SetResult can still replace it, and a run that sets no
  // result then counts as failed.
  m_result = kImportError;
  m_added = 0;
  m_processed = 0;
  // Without an engine the value 3 is assumed; its bit 0x4 is clear, so the label becomes "Unique
  // events added".
  const std::int32_t collect = m_engine ? m_engine->CollectTrainingRecords() : 3;
  m_counterLabel = (collect & 0x4) ? "Events added" : "Unique events added";
  std::string address = DefaultServerAddress();
  {
    CIISConfigReader reader(kind);
    bool ready = false;
    try {
      // The processor is kept from run to run, so it leaves its former mode before Init takes it
      // up again. If anything here throws, ready stays false and the run goes on to report the
      // outcome.
      if (m_processor) m_processor->ExitMode();
      if (!m_processor) m_processor = CreateProcessor();
      ready = m_processor->Init(1);
    } catch (const _com_error& e) {
      g_Logger.logEvent(ProLogger::eError, "CLogProcessing::ProcessLogs, error = 0x%x %s.",
                        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    }
    reader.Connect();
    std::string bound, port, host;
    // A configured address wins over this computer's own. A binding that names no address leaves
    // the default in place.
    if (reader.GetServerBindings(bound, port, host) && !bound.empty()) address = bound;
    // Without the service's training channel nothing could be stored: a
    // real run that finds logs says so instead of reporting an empty success.
    m_noTraining = m_processor && !ready && !IsSimulation() && StillTraining();
    if (m_processor) ProcessAllLogs(Folder(), address);
    else SetResult(kImportError);
    // When ProcessAllLogs gave up for want of training, the code is still kImportError, and this
    // puts the precise reason in its place. A folder without logs keeps its own code, as there was
    // nothing to store.
    if (m_noTraining && Result() != kImportNoFiles) SetResult(kImportNoTraining);
  }
  const std::string text =
      Format("Events processed: %d\n%s: %d\nStatus: %s", static_cast<int>(m_processed.load()),
             m_counterLabel.c_str(), static_cast<int>(m_added.load()),
             GetResultText(m_result.load()).c_str());
  g_Logger.logEvent(ProLogger::eInformation, "%s", text.c_str());
  // Copied before m_running drops: from then on Request may store the next run's m_simulate, while
  // the notice below still belongs to this run.
  const bool simulation = IsSimulation();
  // The training store answers a record once its rows are in its open
  // transaction and commits the batch within 50 ms: the run ends when what
  // it added can be read, so the counts a console reads at its end agree.
  if (!simulation && m_added.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kStoreCommitWaitMs));
  }
  // The final text is in place before the running flag drops, so a caller who sees the run ended
  // and then asks for the text gets the result, not the last progress line.
  SetStatusText(text);
  m_running = false;
  m_bStopRequested = false;
  if (!simulation && m_engine) {
    char name[260] = {};
    DWORD size = sizeof name;
    std::string computer;
    if (GetComputerNameA(name, &size)) computer = name;
    else computer = Format("Unknown computer! (error %d)", static_cast<int>(GetLastError()));
    m_engine->NotifyTrayIISImport(computer + ":" + text);
  }
  if (m_processor) m_processor->ExitMode();
}

// Needs m_processor to be set; ProcessLogs tests it before this is reached.
bool CClassificationLogProcessing::StillTraining() {
  return m_processor->GetMode(false) == SysModeTraining;
}

void CClassificationLogProcessing::ShowProgress(const std::string& fileName) {
  SetStatusText(Format("Processing %s\nEvents processed: %d\n%s: %d", fileName.c_str(),
                       static_cast<int>(m_processed.load()), m_counterLabel.c_str(),
                       static_cast<int>(m_added.load())));
}

// The time is tested first, so for kinds 0 and 1 a line without it ends the file even if its other
// fields are missing too. After kSkip or kEndOfFile the event is only partly filled and must not
// be handed over.
CClassificationLogProcessing::Mapped CClassificationLogProcessing::MapRecord(
    const qm::iislog::LogRecord& r, const std::string& serverAddress, EventMapper::LogEvent_& e) {
  // The caller reuses one event for all lines; without this reset, a field missing here would keep
  // the value of the line before.
  e = EventMapper::LogEvent_();
  e.Time = 0;
  e.Flags = 0;
  e.EventFrom = 3;
  e.SecurityMode = 1;
  if (r.DateTime) {
    e.Time = *r.DateTime;
  } else if (m_kind == 2) {
    e.Time = getLocalDate();
  } else {
    return Mapped::kEndOfFile;
  }
  if (!r.URIStem) return Mapped::kSkip;
  e.Target = *r.URIStem;
  if (isBlockPageUrl(e.Target.c_str())) return Mapped::kSkip;
  if (r.ClientIP) e.ClientHost = m_kind == 2 ? Loopback(*r.ClientIP) : *r.ClientIP;
  if (!r.Method) return Mapped::kSkip;
  e.Operation = *r.Method;
  if (r.ServerIP) e.ServerIP = m_kind == 2 ? Loopback(*r.ServerIP) : *r.ServerIP;
  else e.ServerIP = serverAddress;
  if (r.URIQuery) e.Parameters = e.QueryString = *r.URIQuery;
  // A number that the line lacks is recorded as 0.
  e.BytesRecvd = static_cast<std::uint32_t>(r.BytesReceived.value_or(0));
  e.BytesSent = static_cast<std::uint32_t>(r.BytesSent.value_or(0));
  e.ServiceStatus = static_cast<std::uint32_t>(r.ProtocolStatus.value_or(0));
  e.Win32Status = static_cast<std::uint32_t>(r.Win32Status.value_or(0));
  e.ProcessingTime = static_cast<std::uint32_t>(r.TimeTaken.value_or(0));
  if (m_kind != 2 && r.UserName) e.Username = *r.UserName;
  if (!e.ClientHost.empty() && m_engine && !m_engine->IsNotBlocked(e.ClientHost))
    e.Flags |= EventMapper::kFlagBlockedAddress;
  return Mapped::kEvent;
}

void CClassificationLogProcessing::HandOver(EventMapper::LogEvent_& event, bool& modeLeft) {
  // One hand-over; a record the service stored counts as added.
  const auto handOver = [&] {
    bool block = false;
    // LastTrainingResult may still hold the answer to an earlier record. Only when the hand-over
    // count has moved, say from 7 to 8, does the answer belong to this event; then 1 and 3 count
    // as added.
    const std::uint32_t before = m_processor->TrainingHandOvers();
    const bool ok = m_processor->ProcessEvent(&event, block);
    const std::int32_t answer = m_processor->LastTrainingResult();
    if (m_processor->TrainingHandOvers() != before && (answer == 1 || answer == 3)) ++m_added;
    return ok;
  };
  // A refusal by a processor that is still initialised concerns this event alone, and the import
  // moves on to the next line.
  if (handOver() || m_processor->IsInitialised()) return;
  // The processor noticed a mode change: it is taken up again for the
  // current mode, and a mode other than training ends the import. In
  // training, the line that noticed the change is handed over now rather
  // than passed over; training that cannot be taken up ends the run.
  m_processor->ExitMode();
  // The mode is looked at after Init and before its result, so a failed Init outside training
  // counts as the mode having been left.
  const bool ready = m_processor->Init(1);
  if (!StillTraining()) {
    modeLeft = true;
  } else if (!ready) {
    m_noTraining = true;
    modeLeft = true;
  } else {
    // The outcome of this second attempt is not examined, so a line is handed over at most twice
    // and cannot hold up the run.
    handOver();
  }
}

unsigned CClassificationLogProcessing::ProcessAllLogs(const std::string& folderIn,
                                                      std::string& serverAddress) {
  try {
    // Trailing slashes go, so "/var/log/apache2//" becomes "/var/log/apache2", but a lone "/"
    // stays.
    std::string folder = folderIn;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
      // errno is read before the logger is called, which could change it.
      const DWORD error = Win32ErrorOf(errno);
      g_Logger.logEvent(ProLogger::eInformation, "Info: hFind == INVALID_HANDLE_VALUE  err=%d",
                        static_cast<int>(error));
      SetResult(error == 2 || error == 3 ? kImportNoFiles : kImportError);
      return 0;
    }
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (EndsWithLog(name)) names.push_back(name);
    }
    closedir(dir);
    if (names.empty()) {
      g_Logger.logEvent(ProLogger::eInformation, "Info: hFind == INVALID_HANDLE_VALUE  err=%d", 2);
      SetResult(kImportNoFiles);
      return 0;
    }
    // readdir gives no useful order. The comparison is by characters, not numbers: "access10.log"
    // comes before "access2.log".
    std::sort(names.begin(), names.end());
    // Returns without setting a result; ProcessLogs supplies the code for this case.
    if (m_noTraining) {
      g_Logger.logEvent(ProLogger::eError,
                        "CLogProcessing::ProcessAllLogs: training records cannot be handed to "
                        "the service; nothing imported");
      return 0;
    }
    const bool simulation = IsSimulation();
    bool modeLeft = false;
    unsigned files = 0;
    EventMapper::LogEvent_ event;
    for (const std::string& name : names) {
      if (isStopRequested() || modeLeft) break;
      // Looked at before each file and again before each line, because the mode can change while a
      // long import is running.
      if (!simulation && !StillTraining()) {
        modeLeft = true;
        break;
      }
      const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
      qm::iislog::LogFileReader reader;
      if (!reader.Open(path)) {
        const std::string text = Format("Info: Can't open %s file", path.c_str());
        g_Logger.logEvent(ProLogger::eError, "%s", text.c_str());
        SetStatusText(text);
        // A file passed over is not counted in files and does not spoil the result of the others.
        continue;
      }
      ++files;
      g_Logger.logEvent(ProLogger::eInformation, "Info: processing %s file", path.c_str());
      ShowProgress(name);
      qm::iislog::LogRecord record;
      while (!isStopRequested() && !modeLeft && reader.ReadLogRecord(record)) {
        if (!simulation && !StillTraining()) {
          modeLeft = true;
          break;
        }
        ShowProgress(name);
        const Mapped mapped = MapRecord(record, serverAddress, event);
        // Leaves only the loop over lines; the next file is still read.
        if (mapped == Mapped::kEndOfFile) break;
        if (mapped == Mapped::kSkip) continue;
        // Counts simulated events too, but not skipped lines: 10 lines with 2 skipped show as 8.
        ++m_processed;
        if (!simulation) HandOver(event, modeLeft);
      }
    }
    // A requested stop takes precedence when the mode was left as well.
    if (isStopRequested()) SetResult(kImportAborted);
    else if (modeLeft) SetResult(kImportModeLeft);
    else SetResult(kImportOk);
    // Returns at least 1 here, so that 0 remains the mark of a run that ended early for lack of
    // files or training, or through an error.
    return files == 0 ? 1 : files;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CLogProcessing::ProcessAllLogs, error = 0x%x %s.",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    SetResult(kImportError);
    return 0;
  }
}

}  // namespace IISLog

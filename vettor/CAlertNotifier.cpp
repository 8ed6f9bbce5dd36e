#include "vettor/CAlertNotifier.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/SharedMemory.h"
#include "platform/kernel/kernel.h"

CAlertNotifier::CAlertNotifier(std::string computer) : m_computer(std::move(computer)) {
  m_thread = std::thread([this] { AlertLoop(); });
}

CAlertNotifier::~CAlertNotifier() { Term(); }

std::string CAlertNotifier::EscapeField(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '%') {
      out += "%25";
    } else if (c == '|') {
      out += "%7C";
    } else {
      out += c;
    }
  }
  return out;
}

std::string CAlertNotifier::FormatNotice(int kind, const std::string& text1, int flag, int value,
                                         const std::string& text2) const {
  return "|" + m_computer + "|" + std::to_string(kind) + "|" + EscapeField(text1) + "|" +
         std::to_string(flag) + "|" + std::to_string(value) + "|" + EscapeField(text2) + "|";
}

int CAlertNotifier::SendTrayNotice(int kind, const std::string& text1, int flag, int value,
                                   const std::string& text2) {
  const std::string record = FormatNotice(kind, text1, flag, value, text2);
  std::lock_guard<std::mutex> turn(m_trayLock);
  // Without a tray the name is looked up at most once per m_trayLookMs: a
  // burst of intrusions costs no lookup in the object table each.
  if (TrayAbsent()) return 1;
  qm::kernel::UniqueHandle fromService(OpenEvent(EVENT_ALL_ACCESS, FALSE, kEventFromService));
  if (!fromService) {  // no tray application runs
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_trayLookMs);
    m_noTrayUntil = until.time_since_epoch().count();
    return 1;
  }
  m_noTrayUntil = 0;
  // An acknowledgement still pending from an earlier notice is not this one's.
  qm::kernel::UniqueHandle fromApp(OpenEvent(EVENT_ALL_ACCESS, FALSE, kEventFromRmApp));
  if (fromApp) ResetEvent(fromApp.get());
  if (!SharedMemory::Instance().Put(kBlockName, record)) return 1;
  SetEvent(fromService.get());
  fromService.reset();
  if (!fromApp) return 0;
  if (WaitForSingleObject(fromApp.get(), m_trayWaitMs) == WAIT_OBJECT_0) {
    SharedMemory::Instance().Remove(kBlockName);
  }
  return 0;
}

bool CAlertNotifier::TrayAbsent() const {
  const auto until = m_noTrayUntil.load();
  return until != 0 && std::chrono::steady_clock::now().time_since_epoch().count() < until;
}

bool CAlertNotifier::Post(std::function<void()> job) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    if (!m_ending && m_queue.size() < kQueueLimit) {
      // The alert thread waits only with nothing queued and no job under
      // way; otherwise it takes this job after the ones before it.
      const bool wake = m_queue.empty() && !m_busy;
      m_queue.push_back(std::move(job));
      if (wake) m_wake.notify_one();
      return true;
    }
    dropped = ++m_dropped;
  }
  g_Logger.logEvent(ProLogger::eWarning, "CAlertNotifier: alert queue full, alert dropped (%llu so far)",
                    static_cast<unsigned long long>(dropped));
  return false;
}

void CAlertNotifier::AlertLoop() {
  std::unique_lock<std::mutex> lock(m_queueLock);
  for (;;) {
    if (!m_wake.wait_for(lock, std::chrono::seconds(1), [this] { return m_ending || !m_queue.empty(); })) {
      lock.unlock();
      FlushEmail(false);  // a batch that waited long enough
      lock.lock();
      continue;
    }
    if (m_queue.empty()) break;  // ending and nothing left
    std::function<void()> job = std::move(m_queue.front());
    m_queue.pop_front();
    m_busy = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      g_Logger.logEvent(ProLogger::eError, "CAlertNotifier: an alert failed");
    }
    lock.lock();
    m_busy = false;
    m_idle.notify_all();
  }
  m_idle.notify_all();
}

bool CAlertNotifier::Drain(DWORD milliseconds) {
  std::unique_lock<std::mutex> lock(m_queueLock);
  return m_idle.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return m_queue.empty() && !m_busy; });
}

std::uint64_t CAlertNotifier::Dropped() const {
  std::lock_guard<std::mutex> lock(m_queueLock);
  return m_dropped;
}

void CAlertNotifier::SetBatchClock(EmailBatch::Clock clock) {
  std::lock_guard<std::mutex> lock(m_mailLock);
  m_batch = EmailBatch(std::move(clock));
}

void CAlertNotifier::SendMail(MailJob job) {
  if (job.port.empty() || job.port == "25") job.port = m_mailPort;
  m_jobs.Run([job = std::move(job)] { SendMailJob(job); });
}

void CAlertNotifier::SendEmailAlert(const char* text, const EmailSettings& settings) {
  if (text == nullptr) return;
  std::optional<std::string> body;
  {
    std::lock_guard<std::mutex> lock(m_mailLock);
    m_mailSettings = settings;
    body = m_batch.Add(text);
  }
  if (body) SendMail({settings.server, settings.from, settings.recipients, *body, kAlertSubject, 2});
}

void CAlertNotifier::FlushEmail(bool force) {
  std::optional<std::string> body;
  EmailSettings settings;
  {
    std::lock_guard<std::mutex> lock(m_mailLock);
    body = m_batch.TakeIfDue(force);
    settings = m_mailSettings;
  }
  if (body) SendMail({settings.server, settings.from, settings.recipients, *body, kAlertSubject, 2});
}

void CAlertNotifier::Term(DWORD milliseconds) {
  FlushEmail(true);
  {
    std::unique_lock<std::mutex> lock(m_queueLock);
    if (!m_thread.joinable()) return;
    m_ending = true;
    m_wake.notify_all();
    if (!m_idle.wait_for(lock, std::chrono::milliseconds(milliseconds),
                         [this] { return m_queue.empty() && !m_busy; })) {
      m_dropped += m_queue.size();
      if (!m_queue.empty()) {
        g_Logger.logEvent(ProLogger::eWarning, "CAlertNotifier: %zu alerts dropped at stop", m_queue.size());
      }
      m_queue.clear();
    }
  }
  m_thread.join();  // at most the job under way is left, and each is bounded
  m_jobs.Join(milliseconds);
}

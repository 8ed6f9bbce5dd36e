/*
 * Turns alerts into mail in three independent pieces. SendMailJob sends one mail and tries a
 * second time if the first fails. EmailBatch only decides when text is due: Add and TakeIfDue hand
 * the body back to the caller, who has to send it, and the batch has no lock of its own.
 * JobThreads runs each job on its own thread and shares a running count with those threads, which
 * lets a job outlive the object.
 */
#include "vettor/alert_mail.h"

#include <utility>

#include "Common/foundation/CSmtpMail.h"
#include "Common/foundation/ProLogger.h"
#include "Common/rules/xml_text.h"

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Empty pieces are dropped, so "a; ;b;" gives two recipients. A trailing separator leaves the
// start at the end of the string, where substr still answers an empty piece.
std::vector<std::string> Recipients(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = list.find(';', start);
    const std::string piece = Trim(list.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (!piece.empty()) out.push_back(piece);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

// 0 sent; otherwise CSmtpMail's code (2: no connection).
unsigned TryMail(const MailJob& job, const std::vector<std::string>& to, const std::string& server,
                 const std::string& from, bool withPriority) {
  CSmtpMail mail;
  mail.SetServer(server.c_str());
  mail.SetPort(job.port.c_str());
  mail.SetSender(from.c_str());
  for (const auto& r : to) mail.AddRecipient(r.c_str());
  mail.SetSubject(job.subject.c_str());
  mail.AppendBody(job.body.c_str());
  // The id comes from the running thread, so both tries of one job carry the same one.
  mail.SetJobId(static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  if (withPriority) mail.m_priority = job.priority;
  return mail.Send();
}

}  // namespace

bool SendMailJob(const MailJob& job) {
  const std::string server = Trim(job.server);
  const std::string from = Trim(job.from);
  const std::vector<std::string> to = Recipients(job.recipients);
  if (server.empty() || from.empty() || to.empty()) return false;
  const unsigned first = TryMail(job, to, server, from, true);
  if (first == 0) return true;
  // The code only selects the log text; the second try follows either way.
  if (first == 2) {
    g_Logger.logEvent(ProLogger::eError, "Connect to SMTPServer %s failed. Run Log Version", server.c_str());
  } else {
    g_Logger.logEvent(ProLogger::eError, "SendMessage to SMTPServer %s failed. Run Log Version",
                      server.c_str());
  }
  return TryMail(job, to, server, from, false) == 0;
}

// ---- batch

EmailBatch::EmailBatch(Clock clock) : m_clock(std::move(clock)) {}

std::time_t EmailBatch::Now() const { return m_clock ? m_clock() : std::time(nullptr); }

std::string EmailBatch::Entry(const char* text, const std::string& firstTime) {
  const auto v = [text](const char* tag) { return fnGetXmlValueSz(text, tag, true); };
  return "Time: " + v("Time") + "\r\nMost Recent Un-reviewed Alert: " + firstTime +
         "\r\nSource IP Address: " + v("ClientHost") + "\r\nTarget IP Address: " + v("ServerIP") +
         "\r\nBlocking Type: " + v("BlockingType") + "\r\nParameters: " + v("Parameters") +
         "\r\nOperation: " + v("Operation") + "\r\nHTTP Status: " + v("ServiceStatus") +
         "\r\nProcessing Time: " + v("ProcessingTime") + "\r\nBytes Received: " + v("BytesRecvd") +
         "\r\nBytes Sent: " + v("BytesSent") + "\r\nTarget:";
}

std::optional<std::string> EmailBatch::Add(const char* text) {
  // The time is read once, from the first alert this object sees, and appears in every later
  // entry.
  if (!m_firstSeen) {
    m_firstTime = fnGetXmlValueSz(text, "Time", true);
    m_firstSeen = true;
  }
  // The age of a batch counts from its first entry; later entries do not extend it.
  if (m_batch.empty()) m_batchStart = Now();
  std::string added = m_batch + Entry(text, m_firstTime) + "\n" + fnGetXmlValueSz(text, "Target", true) + "\n\n";
  // Carriage returns out, then every line ends with CR LF.
  std::string normal;
  normal.reserve(added.size() + added.size() / 16);
  for (const char c : added) {
    // The text gathered so far passes through here again with each alert. Dropping the old
    // carriage returns first keeps a line end from growing by one each time.
    if (c == '\r') continue;
    if (c == '\n') normal += '\r';
    normal += c;
  }
  m_batch = std::move(normal);
  if (m_counter > 2) m_firstAlerts = false;
  if (m_firstAlerts || m_counter > 19) {
    // The first three alerts raise the counter to 3, which ends that phase at the fourth. A later
    // send starts again from 0.
    m_counter = m_firstAlerts ? m_counter + 1 : 0;
    return std::exchange(m_batch, std::string());
  }
  ++m_counter;
  return std::nullopt;
}

std::optional<std::string> EmailBatch::TakeIfDue(bool force) {
  if (m_batch.empty()) return std::nullopt;
  // At 899 seconds the batch still waits; at 900 it goes out.
  if (!force && Now() - m_batchStart < kMaxAge) return std::nullopt;
  // Cannot disturb the first three alerts, since those leave the batch empty and the call has
  // returned above.
  m_counter = 0;  // a new round of 21 begins
  return std::exchange(m_batch, std::string());
}

std::string EmailTestBody(bool on) {
  return std::string("This is a test message from Quillmarch NX\r\nAlerts by email") +
         (on ? "  on\r\n\r\n" : "  off\r\n\r\n");
}

// ---- job threads

JobThreads::JobThreads() : m_shared(std::make_shared<Shared>()) {}

JobThreads::~JobThreads() { Join(0); }

void JobThreads::Run(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Threads that ended are joined as new ones come.
  for (auto it = m_threads.begin(); it != m_threads.end();) {
    if (it->ended->load()) {
      // The flag is set at the very end of the thread's work, and the thread never takes m_lock,
      // so this join is short and cannot deadlock.
      it->thread.join();
      it = m_threads.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard<std::mutex> s(m_shared->lock);
    // Counted before the thread starts, so a Join right after Run cannot miss the job.
    ++m_shared->running;
  }
  // The thread captures the shared block and not this object, because Join may detach it and the
  // object may then go away.
  std::thread t([shared = m_shared, ended, job = std::move(job)] {
    try {
      job();
    } catch (...) {
      g_Logger.logEvent(ProLogger::eError, "a send job failed");
    }
    std::lock_guard<std::mutex> s(shared->lock);
    --shared->running;
    ended->store(true);
    shared->done.notify_all();
  });
  m_threads.push_back({std::move(t), std::move(ended)});
}

// The wait holds only the shared lock, which the jobs need to report their end. With 0
// milliseconds, as in the destructor, the count is checked once and threads still running are
// detached.
bool JobThreads::Join(DWORD milliseconds) {
  bool all = false;
  {
    std::unique_lock<std::mutex> s(m_shared->lock);
    all = m_shared->done.wait_for(s, std::chrono::milliseconds(milliseconds),
                                  [this] { return m_shared->running == 0; });
  }
  std::lock_guard<std::mutex> lock(m_lock);
  for (auto& e : m_threads) {
    if (all || e.ended->load()) {
      e.thread.join();
    } else {
      e.thread.detach();  // it owns its job and the shared counter
    }
  }
  m_threads.clear();
  return all;
}

int JobThreads::Running() const {
  std::lock_guard<std::mutex> s(m_shared->lock);
  return m_shared->running;
}

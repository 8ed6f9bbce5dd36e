// The alerts that leave the machine by mail: one mail job, the batch of
// e-mail alerts, and the threads the send jobs run on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/win_types.h"

struct EmailSettings {
  std::string server;      // SMTPServer
  std::string from;        // FromEmail
  std::string recipients;  // NotifyEmail, ";" between addresses
};

struct MailJob {
  std::string server, from, recipients, body, subject;
  int priority = 1;  // 0 low, 1 normal, 2 high
  std::string port = "25";
};

// Sends one mail: recipients, server and sender trimmed, none may be empty
// (else nothing is sent). A failed connect or send is logged apart and the
// mail goes once more through a plain client (no priority lines). Answers
// whether a try succeeded.
bool SendMailJob(const MailJob& job);

// The e-mail alert batch: the first three alerts after start go out one mail
// each; then entries gather and go out with the alert that finds the counter
// above 19 (the first such mail holds 18 entries, each later one 21), when
// the batch's first entry is 15 minutes old, or at stop.
class EmailBatch {
 public:
  using Clock = std::function<std::time_t()>;
  static constexpr std::time_t kMaxAge = 15 * 60;

  explicit EmailBatch(Clock clock = {});
  // Adds one intrusion; answers the body to send now, if any.
  std::optional<std::string> Add(const char* text);
  // The waiting entries when the first of them is kMaxAge old (or always
  // when force), emptying the batch.
  std::optional<std::string> TakeIfDue(bool force);
  // The entry of one alert (without the trailing Target lines).
  static std::string Entry(const char* text, const std::string& firstTime);

 private:
  std::time_t Now() const;
  Clock m_clock;
  std::string m_firstTime;
  bool m_firstSeen = false;
  std::string m_batch;
  int m_counter = 0;
  bool m_firstAlerts = true;
  std::time_t m_batchStart = 0;
};

// Threads for send jobs: each job runs on a thread of its own, tracked so
// that Join can wait for them, bounded; past the bound the rest are left to
// end on their own (a job owns everything it uses).
class JobThreads {
 public:
  JobThreads();
  ~JobThreads();
  void Run(std::function<void()> job);
  // Waits up to milliseconds for every job; answers whether all ended.
  bool Join(DWORD milliseconds);
  int Running() const;

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable done;
    int running = 0;
  };
  std::shared_ptr<Shared> m_shared;
  std::mutex m_lock;
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Entry> m_threads;
};

inline constexpr const char* kAlertSubject = "Quillmarch NX Alert";
inline constexpr const char* kNotificationSubject = "Quillmarch NX Notification";
// Body of the test mail sent when e-mail alerting is switched on or off.
std::string EmailTestBody(bool on);

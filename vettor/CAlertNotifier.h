// CAlertNotifier: the tray notices of the service and the thread its slow
// alerts run on.
//
// A tray notice is one text record "|computer|kind|text1|flag|value|text2|"
// in the shared block "Global\rmshared", announced by EVENT_FROM_SERVICE and
// acknowledged by the tray through EVENT_FROM_RMAPP (up to 10 s). Senders
// take turns (one lock), and each resets the acknowledgement event before it
// writes, so a late acknowledgement of the previous notice is not taken for
// this one. Inside text1 and text2 "%" is written "%25" and "|" "%7C": an
// attacker's URL cannot shift the fields, and the tray restores the text.
// Without EVENT_FROM_SERVICE no tray runs and nothing is written (no block
// is created); the name is then looked up again only after kTrayLookMs, so
// a tray that starts gets the notices from at most that long after its
// start, and a running tray every notice.
//
// Post queues a job on the alert thread: stopping the web service and the
// tray notices of intrusions run there, in order, so the dispatcher never
// waits for them. The queue is bounded; a job that does not fit is dropped,
// counted and logged. Term sends the waiting e-mail batch, ends the thread
// and waits for the send jobs, bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/win_types.h"
#include "vettor/alert_mail.h"

class CAlertNotifier {
 public:
  static constexpr const char* kBlockName = "Global\\rmshared";
  static constexpr const char* kEventFromService = "Global\\{2DD6AC38-1C74-4c1b-82BA-74D8DB50E203}";
  static constexpr const char* kEventFromRmApp = "Global\\{AE660AB3-14E0-40f8-86AE-ED600EE6C2E0}";
  static constexpr DWORD kTrayWaitMs = 10000;
  static constexpr DWORD kTrayLookMs = 1000;
  static constexpr std::size_t kQueueLimit = 256;
  static constexpr DWORD kTermMs = 20000;

  // computer: this computer's NetBIOS name (read by the caller once).
  explicit CAlertNotifier(std::string computer);
  ~CAlertNotifier();
  CAlertNotifier(const CAlertNotifier&) = delete;
  CAlertNotifier& operator=(const CAlertNotifier&) = delete;

  // 1 when no tray listens or the block could not be written, else 0.
  int SendTrayNotice(int kind, const std::string& text1, int flag, int value, const std::string& text2);
  // Whether the last look found no tray and the next is not due yet: a
  // notice now would not be sent, so it need not be queued either.
  bool TrayAbsent() const;
  // The record as it is written (escaped texts).
  std::string FormatNotice(int kind, const std::string& text1, int flag, int value,
                           const std::string& text2) const;
  static std::string EscapeField(const std::string& text);

  // Queues job on the alert thread; false (counted, logged) when the queue
  // is full or the notifier is ending.
  bool Post(std::function<void()> job);
  // Waits until every queued job has run (tests, benchmark).
  bool Drain(DWORD milliseconds);
  std::uint64_t Dropped() const;
  // Ends the alert thread: queued jobs still run within the bound; past it
  // the thread is left to finish its job and the rest is dropped.
  void Term(DWORD milliseconds = kTermMs);

  void SetTrayWait(DWORD milliseconds) { m_trayWaitMs = milliseconds; }
  void SetTrayLook(DWORD milliseconds) { m_trayLookMs = milliseconds; }

  // ---- e-mail
  // Adds the intrusion to the batch and sends what is due on a job thread.
  void SendEmailAlert(const char* text, const EmailSettings& settings);
  // Sends the waiting batch when its first entry is 15 minutes old, or now
  // with force (stop).
  void FlushEmail(bool force);
  // One mail on a job thread (alerts, tests, pager mail gateways).
  void SendMail(MailJob job);
  bool JoinJobs(DWORD milliseconds) { return m_jobs.Join(milliseconds); }
  // Any other send job (pager, Messenger) on a job thread.
  void RunJob(std::function<void()> job) { m_jobs.Run(std::move(job)); }
  // Tests: the SMTP port and the batch's clock.
  void SetMailPort(std::string port) { m_mailPort = std::move(port); }
  void SetBatchClock(EmailBatch::Clock clock);

 private:
  void AlertLoop();

  std::string m_computer;
  std::mutex m_mailLock;  // the batch and the settings it goes out with
  EmailBatch m_batch;
  EmailSettings m_mailSettings;
  std::string m_mailPort = "25";
  JobThreads m_jobs;
  DWORD m_trayWaitMs = kTrayWaitMs;
  DWORD m_trayLookMs = kTrayLookMs;
  std::mutex m_trayLock;  // serialises tray senders
  // Until when (steady clock ticks) no tray is looked for; 0 after a notice
  // found one.
  std::atomic<std::chrono::steady_clock::rep> m_noTrayUntil{0};

  mutable std::mutex m_queueLock;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<std::function<void()>> m_queue;
  bool m_busy = false;
  bool m_ending = false;
  std::uint64_t m_dropped = 0;
  std::thread m_thread;
};

/*
 * Receives notices from the service through named events and a shared block, and passes them on to
 * a dispatcher. One thread takes a notice off the block, queues it and acknowledges; the other
 * empties the queue, so a slow dispatcher does not hold up the acknowledgement. Both work on a
 * State they co-own with the channel object, and Stop waits for them by a counter, as std::thread
 * has no join with a time limit.
 */
#include "tray/core/NoticeChannel.h"

#include <strings.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <utility>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/SharedMemory.h"

struct NoticeChannel::State {
  explicit State(std::string name) : computer(std::move(name)) {}

  const std::string computer;
  std::mutex queueLock;
  std::deque<TrayNotice> queue;
  qm::kernel::UniqueHandle noticeEvent{CreateEvent(nullptr, FALSE, FALSE, nullptr)};
  // Manual reset, unlike the notice event: one SetEvent must release both threads and stay set for
  // a thread that comes to its wait later.
  qm::kernel::UniqueHandle stopEvent{CreateEvent(nullptr, TRUE, FALSE, nullptr)};
  // The channel's named events, held for the life of the tray.
  qm::kernel::UniqueHandle fromService;
  qm::kernel::UniqueHandle fromRmApp;
  std::atomic<bool> stopping{false};
  Dispatch dispatch;

  // Ended threads, counted for the bounded join.
  std::mutex doneLock;
  std::condition_variable doneSignal;
  int ended = 0;

  bool Push(const TrayNotice& notice) {
    if (::strcasecmp(notice.computer.c_str(), computer.c_str()) != 0) return false;
    {
      std::lock_guard<std::mutex> lock(queueLock);
      queue.push_back(notice);
    }
    // The event is auto-reset and does not count: three pushes before the consumer wakes may give
    // one wake, which is why the consumer empties the queue each time.
    SetEvent(noticeEvent.get());
    return true;
  }
  bool Pop(TrayNotice& notice) {
    std::lock_guard<std::mutex> lock(queueLock);
    if (queue.empty()) return false;
    notice = std::move(queue.front());
    queue.pop_front();
    return true;
  }
  void Ended() {
    std::lock_guard<std::mutex> lock(doneLock);
    ++ended;
    doneSignal.notify_all();
  }
};

NoticeChannel::NoticeChannel(std::string computer) : m_state(std::make_shared<State>(std::move(computer))) {}

NoticeChannel::~NoticeChannel() { Stop(); }

const std::string& NoticeChannel::ComputerName() const { return m_state->computer; }

bool NoticeChannel::PushNotice(const TrayNotice& notice) { return m_state->Push(notice); }

bool NoticeChannel::PopNotice(TrayNotice& notice) { return m_state->Pop(notice); }

namespace {

// Logged and, for the operator who started the tray by hand, written to
// standard error: without the events no notice can reach this tray.
void ReportEventFailure(const char* which) {
  // Read first, before logging can overwrite it.
  const DWORD error = GetLastError();
  g_Logger.logEvent(ProLogger::eError, "error in ApplicationExecutionThread CreateEvent %s, error %d", which,
                    static_cast<int>(error));
  std::fprintf(stderr,
               "rmapp: the tray channel event %s cannot be created (error %u); is this account a member of "
               "the system's group?\n",
               which, static_cast<unsigned>(error));
}

}  // namespace

bool NoticeChannel::Start(Dispatch dispatch) {
  if (m_channel.joinable() || m_consumer.joinable()) return false;
  State& s = *m_state;
  // Stored before the threads exist, so they read it without a lock.
  s.dispatch = std::move(dispatch);
  bool created = true;
  s.fromService.reset(CreateEvent(nullptr, FALSE, FALSE, kEventFromService));
  if (!s.fromService) {
    ReportEventFailure("EVENT_FROM_SERVICE");
    created = false;
  }
  s.fromRmApp.reset(CreateEvent(nullptr, FALSE, FALSE, kEventFromRmApp));
  if (!s.fromRmApp) {
    ReportEventFailure("EVENT_FROM_RMAPP");
    created = false;
  }
  m_channel = std::thread(ApplicationExecutionThread, m_state);
  m_consumer = std::thread(NoticeConsumerThread, m_state);
  return created;
}

void NoticeChannel::ApplicationExecutionThread(std::shared_ptr<State> state) {
  State& s = *state;
  while (!s.stopping.load()) {
    // Open by name each time, as a peer would: the event is there as long as
    // this tray holds it.
    qm::kernel::UniqueHandle notice(OpenEvent(EVENT_ALL_ACCESS, FALSE, kEventFromService));
    if (!notice) break;
    // The stop event comes first because the lowest signalled index wins: with both set the result
    // is WAIT_OBJECT_0, and the loop ends.
    const HANDLE waits[2] = {s.stopEvent.get(), notice.get()};
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (result != WAIT_OBJECT_0 + 1 || s.stopping.load()) break;
    std::string text;
    TrayNotice parsed;
    if (SharedMemory::Instance().Get(kBlockName, text) && ParseNotice(text, parsed)) s.Push(parsed);
    // The block is cleared before the acknowledgement. Once acknowledged, the service may write
    // the next notice, which a later Remove would wipe out.
    SharedMemory::Instance().Remove(kBlockName);
    qm::kernel::UniqueHandle ack(OpenEvent(EVENT_ALL_ACCESS, FALSE, kEventFromRmApp));
    if (ack) SetEvent(ack.get());
  }
  s.Ended();
}


void NoticeChannel::NoticeConsumerThread(std::shared_ptr<State> state) {
  State& s = *state;
  for (;;) {
    const HANDLE waits[2] = {s.stopEvent.get(), s.noticeEvent.get()};
    const DWORD result = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (result != WAIT_OBJECT_0 + 1 || s.stopping.load()) break;
    TrayNotice notice;
    // The flag is tested between notices too, so a stop need not wait for a long queue; what is
    // left stays undelivered.
    while (!s.stopping.load() && s.Pop(notice)) {
      // An exception leaving a thread function would end the whole program, so a failed notice is
      // logged and the next one goes on.
      try {
        if (s.dispatch) s.dispatch(notice);
      } catch (...) {
        g_Logger.logEvent(ProLogger::eError, "NoticeConsumerThread: a notice of kind %d failed", notice.kind);
      }
    }
  }
  s.Ended();
}

bool NoticeChannel::Stop(std::chrono::milliseconds bound) {
  State& s = *m_state;
  const int started = (m_channel.joinable() ? 1 : 0) + (m_consumer.joinable() ? 1 : 0);
  if (started == 0) return true;
  s.stopping = true;
  SetEvent(s.stopEvent.get());
  bool inTime;
  {
    // The predicate is tested before the first wait, so threads that ended early are counted as
    // well. With both started it needs ended to reach 2.
    std::unique_lock<std::mutex> lock(s.doneLock);
    inTime = s.doneSignal.wait_for(lock, bound, [&] { return s.ended >= started; });
  }
  for (std::thread* t : {&m_channel, &m_consumer}) {
    if (!t->joinable()) continue;
    if (inTime) {
      t->join();
    } else {
      t->detach();  // it holds the state and finishes on its own
    }
  }
  if (!inTime) {
    g_Logger.logEvent(ProLogger::eError, "NoticeChannel: the tray's worker threads did not end within %lld ms",
                      static_cast<long long>(bound.count()));
  }
  return inTime;
}

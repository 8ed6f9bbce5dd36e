/*
 * Runs a process's incoming calls, posted work and idle callback one at a time, on whichever
 * thread currently runs the loop. Sources, posted work and the object count live in one
 * process-wide Apartment under its state mutex, and each change the loop must notice is followed
 * by a write to an eventfd that ends its poll. Each round of the loop copies the sources under
 * state, polls with no lock held, then enters the apartment lock to run work and dispatch events.
 * Where both locks are needed, the apartment lock is taken before state. The COM initialization
 * count and model are kept per thread, apart from all this.
 */
#include "platform/com/rpc/apartment.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/com/rpc/internal/settings.h"

namespace qm::com::rpc {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int t_comInit = 0;
thread_local DWORD t_comModel = 0;
thread_local bool t_loopThread = false;

// Who runs Loop now: nobody, the runtime's thread, or a thread inside RunMessageLoop.
enum class Runner { None, Own, Caller };

// Held by whoever runs a call; the thread holding it may take it again.
class ApartmentLock {
 public:
  // Returns false only when the bound runs out. A successful Lock needs its own Unlock, also when
  // the thread already held the lock.
  bool Lock(std::chrono::milliseconds bound) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock hold(mutex_);
    if (depth_ > 0 && owner_ == self) {
      ++depth_;
      return true;
    }
    const auto free = [this] { return depth_ == 0; };
    // wait_for adds the bound to the current time, which would overflow for the maximum value, so
    // "no bound" takes the plain wait.
    if (bound == std::chrono::milliseconds::max()) {
      released_.wait(hold, free);
    } else if (!released_.wait_for(hold, bound, free)) {
      return false;
    }
    owner_ = self;
    depth_ = 1;
    return true;
  }
  void Unlock() {
    std::lock_guard hold(mutex_);
    // Only the outermost Unlock frees the lock: after two Locks by one thread, depth goes 2, 1, 0
    // and a waiter is woken at 0. The caller must hold the lock; this is not checked.
    if (--depth_ == 0) {
      owner_ = std::thread::id();
      released_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::thread::id owner_;
  int depth_ = 0;
};

struct Apartment {
  ApartmentLock lock;
  // Nonblocking, so neither Wake nor the loop's read can stall on it.
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  std::mutex state;  // guards everything below
  std::vector<std::shared_ptr<ApartmentSource>> sources;
  std::uint64_t generation = 0;  // changes with every source added or removed
  std::deque<std::function<void()>> posted;
  bool quit = false;
  Runner runner = Runner::None;
  std::thread own;           // the runtime's loop thread
  // Atomic because Loop also reads it without state, while it waits for the apartment.
  std::atomic<bool> ownStop{false};
  bool securityInitialized = false;

  ULONG objects = 0;
  std::chrono::milliseconds idleAfter{0};
  std::function<void()> idleCallback;
  // When the count last became 0; empty while objects live or once the callback has run for this
  // idle time.
  std::optional<Clock::time_point> idleSince;

  void Wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  }

  void Loop(const std::atomic<bool>& stopOwn, bool own);
  int IdleTimeout();
  void RunPostedAndIdle();
  void StartOwnThread();
  void StopOwnThread(std::unique_lock<std::mutex>& held);
};

Apartment* g_apartment = nullptr;

Apartment& TheApartment() {
  static const bool once = [] {
    g_apartment = new Apartment;  // never destroyed: objects may outlive main
    // A forked child has none of the parent's threads: it starts afresh.
    ::pthread_atfork(nullptr, nullptr, [] {
      // The copied mutexes may be held by threads the child does not have, so the old object is
      // abandoned rather than reset.
      g_apartment = new Apartment;
      t_loopThread = false;
    });
    return true;
  }();
  (void)once;
  return *g_apartment;
}

// Gives poll its timeout in milliseconds, -1 (wait without limit) when no idle time is running.
// Takes state itself, so the caller must not hold it.
int Apartment::IdleTimeout() {
  std::lock_guard hold(state);
  if (!idleCallback || !idleSince || objects != 0) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *idleSince + idleAfter - Clock::now());
  // The cast drops the fraction, so one is added to wake after the deadline and not just before
  // it: 2.7 ms left gives 2, then 3. A deadline 5 ms past gives -4, clamped to 0. The upper limit
  // keeps the value inside int.
  return static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
}

void Apartment::RunPostedAndIdle() {
  for (;;) {
    std::function<void()> work;
    {
      // State is held only to take one item. The work runs without it and may therefore post more,
      // which this same loop then runs.
      std::lock_guard hold(state);
      if (posted.empty()) break;
      work = std::move(posted.front());
      posted.pop_front();
    }
    work();
  }
  std::function<void()> idle;
  {
    std::lock_guard hold(state);
    if (idleCallback && idleSince && objects == 0 && Clock::now() >= *idleSince + idleAfter) {
      // Copied, not moved, so the callback stays installed for the next idle time.
      idle = idleCallback;
      idleSince.reset();  // once per idle time
    }
  }
  if (idle) idle();
}

// Serves both kinds of runner: own selects the flag that ends the loop, stopOwn for the runtime's
// thread and quit for RunMessageLoop.
void Apartment::Loop(const std::atomic<bool>& stopOwn, bool own) {
  t_loopThread = true;
  std::vector<pollfd> fds;
  struct Polled {
    std::shared_ptr<ApartmentSource> source;
    std::size_t at, count;
  };
  std::vector<Polled> polled;
  for (;;) {
    std::uint64_t seen = 0;
    bool pending = false;
    fds.clear();
    polled.clear();
    fds.push_back({wakeFd, POLLIN, 0});
    {
      std::lock_guard hold(state);
      // Tested before polling, so a quit or stop requested earlier ends the loop without waiting.
      if (own ? stopOwn.load() : quit) break;
      seen = generation;
      pending = !posted.empty();
      for (const auto& s : sources) {
        const std::size_t at = fds.size();
        // Called with state held, so an AddPollFds must not call back into functions here that
        // take state.
        s->AddPollFds(fds);
        // Keeps an index because fds may reallocate as it grows, and a shared_ptr so a removed
        // source lives through the round. Slot 0 is the wake descriptor: a first source adding two
        // descriptors gets at 1, count 2, and the next starts at 3.
        polled.push_back({s, at, fds.size() - at});
      }
    }
    // Queued work makes the timeout 0, so poll only collects events that are ready. A signal does
    // not end the loop.
    if (::poll(fds.data(), fds.size(), pending ? 0 : IdleTimeout()) < 0 && errno != EINTR) break;
    // The runtime's thread may be asked to end by a thread that holds the
    // apartment and waits for it: it looks at its stop flag while it waits.
    std::optional<ApartmentEntry> inside;
    for (;;) {
      inside.emplace(own ? std::chrono::milliseconds(20) : std::chrono::milliseconds::max());
      if (inside->Entered()) break;
      inside.reset();
      if (stopOwn) break;
    }
    if (!inside) break;
    // Reading sets the counter back to 0; otherwise every later poll would return at once. It
    // comes before the posted work is run, so a post arriving later makes the descriptor readable
    // again.
    if (fds[0].revents & POLLIN) {
      std::uint64_t drained = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd, &drained, sizeof drained);
    }
    RunPostedAndIdle();
    bool same = false;
    {
      std::lock_guard hold(state);
      same = seen == generation;
    }
    // No event is lost: poll reports a descriptor again as long as it is still ready.
    if (!same) continue;  // descriptors may belong to a removed source
    for (const Polled& p : polled) {
      bool any = false;
      // One ready descriptor is enough for the source to get its whole slice, in a single
      // Dispatch.
      for (std::size_t i = 0; i < p.count; ++i) any = any || fds[p.at + i].revents != 0;
      if (any) p.source->Dispatch(fds.data() + p.at, p.count);
    }
  }
  t_loopThread = false;
}

// The caller holds state. The new thread blocks on it at the top of Loop until the caller lets go.
void Apartment::StartOwnThread() {
  ownStop = false;
  runner = Runner::Own;
  own = std::thread([this] { Loop(ownStop, true); });
}

// Enters and returns with state held, but releases it while joining because the ending loop needs
// it. Runner and thread are taken over first, so a second stopper finds nothing to do. Callers
// must recheck what they read before the call.
void Apartment::StopOwnThread(std::unique_lock<std::mutex>& held) {
  if (runner != Runner::Own) return;
  ownStop = true;
  runner = Runner::None;
  std::thread thread = std::move(own);
  held.unlock();
  Wake();
  // A source removed from inside its own Dispatch can bring the loop thread here, and a thread
  // cannot join itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // ends after this dispatch
  } else if (thread.joinable()) {
    thread.join();
  }
  held.lock();
}

}  // namespace

HRESULT RunMessageLoop() {
  Apartment& a = TheApartment();
  {
    std::unique_lock hold(a.state);
    if (a.runner == Runner::Caller) return RPC_E_CHANGED_MODE;
    a.StopOwnThread(hold);
    // State was free during the join, so another thread may have become the runner meanwhile.
    if (a.runner == Runner::Caller) return RPC_E_CHANGED_MODE;
    a.runner = Runner::Caller;
  }
  const std::atomic<bool> unused{false};
  a.Loop(unused, false);
  std::lock_guard hold(a.state);
  // Uses up the quit, so that a later RunMessageLoop does not return at once.
  a.quit = false;
  a.runner = Runner::None;
  // Servers still listening are served until they stop.
  if (!a.sources.empty()) a.StartOwnThread();
  return S_OK;
}

void PostQuit() {
  Apartment& a = TheApartment();
  {
    std::lock_guard hold(a.state);
    a.quit = true;
  }
  a.Wake();
}

// Starts no thread: work posted while no loop runs stays queued until one does.
void PostToApartment(std::function<void()> work) {
  Apartment& a = TheApartment();
  {
    std::lock_guard hold(a.state);
    a.posted.push_back(std::move(work));
  }
  a.Wake();
}

bool OnApartmentThread() { return t_loopThread; }

ULONG ServerObjectCount() {
  Apartment& a = TheApartment();
  std::lock_guard hold(a.state);
  return a.objects;
}

void SetIdleCallback(std::chrono::milliseconds idle, std::function<void()> callback) {
  Apartment& a = TheApartment();
  {
    std::lock_guard hold(a.state);
    a.idleAfter = idle;
    a.idleCallback = std::move(callback);
    // With no objects alive the idle time starts now; otherwise the release that brings the count
    // to 0 starts it. The Wake makes the loop compute its timeout anew.
    if (a.objects == 0) a.idleSince = Clock::now();
  }
  a.Wake();
}

std::chrono::milliseconds ApartmentWaitBound() {
  return qm::MillisecondsSetting("QUILLMARCH_APARTMENT_WAIT_MS", std::chrono::milliseconds(30000),
                                internal::kCallWaitRange);
}

ApartmentEntry::ApartmentEntry(std::chrono::milliseconds bound) {
  entered_ = TheApartment().lock.Lock(bound);
}

ApartmentEntry::~ApartmentEntry() {
  // An entry that timed out holds nothing, and unlocking would lower the depth of another thread's
  // hold.
  if (!entered_) return;
  TheApartment().lock.Unlock();
}

void AddApartmentSource(std::shared_ptr<ApartmentSource> source) {
  Apartment& a = TheApartment();
  {
    std::lock_guard hold(a.state);
    a.sources.push_back(std::move(source));
    // Tells a loop already past its snapshot that its list is out of date.
    ++a.generation;
    if (a.runner == Runner::None) a.StartOwnThread();
  }
  a.Wake();
}

void RemoveApartmentSource(const ApartmentSource* source) {
  Apartment& a = TheApartment();
  {
    // Waits for a Dispatch running on another thread to end before the source is taken out. The
    // scope ends before the loop thread is stopped, so this entry is not held during the join.
    ApartmentEntry inside(std::chrono::milliseconds::max());
    std::lock_guard hold(a.state);
    std::erase_if(a.sources, [source](const auto& s) { return s.get() == source; });
    ++a.generation;
  }
  std::unique_lock hold(a.state);
  if (a.sources.empty()) a.StopOwnThread(hold);
  hold.unlock();
  a.Wake();
}

}  // namespace qm::com::rpc

using qm::com::rpc::Apartment;

HRESULT CoInitializeEx(void*, DWORD coInit) {
  using namespace qm::com::rpc;
  if (t_comInit > 0) {
    // The model is fixed by the first call and compared exactly, until the count is back at 0.
    if (t_comModel != coInit) return RPC_E_CHANGED_MODE;
    ++t_comInit;
    return S_FALSE;
  }
  t_comModel = coInit;
  t_comInit = 1;
  return S_OK;
}

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (qm::com::rpc::t_comInit > 0) --qm::com::rpc::t_comInit;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  using namespace qm::com::rpc;
  if (t_comInit == 0) return CO_E_NOTINITIALIZED;
  Apartment& a = TheApartment();
  std::lock_guard hold(a.state);
  a.securityInitialized = true;
  return S_OK;
}

ULONG CoAddRefServerProcess() {
  Apartment& a = qm::com::rpc::TheApartment();
  std::lock_guard hold(a.state);
  // Cancels an idle time that is already running.
  a.idleSince.reset();
  return ++a.objects;
}

ULONG CoReleaseServerProcess() {
  Apartment& a = qm::com::rpc::TheApartment();
  ULONG left = 0;
  {
    std::lock_guard hold(a.state);
    // A surplus release leaves the unsigned count at 0 instead of wrapping, but still restarts the
    // idle time.
    if (a.objects > 0) --a.objects;
    left = a.objects;
    if (left == 0) a.idleSince = std::chrono::steady_clock::now();
  }
  // The loop may be in a poll without timeout, and must wake to start timing the idle period.
  if (left == 0) a.Wake();
  return left;
}

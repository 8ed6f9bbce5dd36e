#include "platform/kernel/kernel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/kernel/internal/object_table.h"
#include "platform/kernel/tests/fork_child.h"

namespace {

using qm::kernel::UniqueHandle;
using qm::kernel::detail::Table;
using qm::kernel::testing::ForkChild;
using qm::kernel::testing::PipeSignal;
using qm::kernel::testing::WaitChild;
using Clock = std::chrono::steady_clock;

std::int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs body once with waits sleeping on their objects' own words (where the
// kernel has futex_waitv) and once on the namespace's word, as on kernels
// without it; body(words) learns which.
template <typename Body>
void InBothWaitModes(Body body) {
  for (const bool want : {true, false}) {
    const bool words = qm::kernel::detail::UseSlotWordsForTest(want);
    SCOPED_TRACE(words ? "waits on the objects' own words" : "waits on the namespace's word");
    if (want && !words) std::fprintf(stderr, "this kernel has no futex_waitv\n");
    if (want == words) body(words);
  }
  qm::kernel::detail::UseSlotWordsForTest(true);
}

TEST(KernelEvents, CrossProcessHandshake) {
  InBothWaitModes([](bool) {
    UniqueHandle ping(CreateEvent(nullptr, FALSE, FALSE, "Global\\test_ping"));
    UniqueHandle pong(CreateEvent(nullptr, FALSE, FALSE, "Global\\test_pong"));
    ASSERT_TRUE(ping && pong);
    pid_t child = ForkChild([] {
      UniqueHandle in(OpenEvent(SYNCHRONIZE, FALSE, "Global\\test_ping"));
      UniqueHandle out(OpenEvent(EVENT_MODIFY_STATE, FALSE, "Global\\test_pong"));
      if (!in || !out) return 1;
      for (int i = 0; i < 100; ++i) {
        if (WaitForSingleObject(in.get(), 5000) != WAIT_OBJECT_0) return 2;
        SetEvent(out.get());
      }
      return 0;
    });
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(SetEvent(ping.get()));
      ASSERT_EQ(WaitForSingleObject(pong.get(), 5000), WAIT_OBJECT_0) << "round " << i;
    }
    EXPECT_EQ(WaitChild(child), 0);
  });
}

// Each SetEvent of an auto-reset event is taken by exactly one of two waiting
// processes.
TEST(KernelEvents, AutoResetWakesExactlyOneWaiter) {
  InBothWaitModes([](bool) {
    constexpr int kRounds = 40;
    UniqueHandle work(CreateEvent(nullptr, FALSE, FALSE, "work"));
    UniqueHandle ack(CreateEvent(nullptr, FALSE, FALSE, "ack"));
    UniqueHandle done(CreateEvent(nullptr, TRUE, FALSE, "done"));
    auto waiter = [] {
      UniqueHandle w(OpenEvent(SYNCHRONIZE, FALSE, "work"));
      UniqueHandle a(OpenEvent(EVENT_MODIFY_STATE, FALSE, "ack"));
      UniqueHandle d(OpenEvent(SYNCHRONIZE, FALSE, "done"));
      if (!w || !a || !d) return 255;
      HANDLE both[2] = {w.get(), d.get()};
      int got = 0;
      for (;;) {
        DWORD r = WaitForMultipleObjects(2, both, FALSE, 10000);
        if (r == WAIT_OBJECT_0) {
          ++got;
          SetEvent(a.get());
        } else if (r == WAIT_OBJECT_0 + 1) {
          return got;
        } else {
          return 254;
        }
      }
    };
    pid_t a = ForkChild(waiter);
    pid_t b = ForkChild(waiter);
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(SetEvent(work.get()));
      ASSERT_EQ(WaitForSingleObject(ack.get(), 5000), WAIT_OBJECT_0);
      // Nobody else may take a second one from the same set.
      EXPECT_EQ(WaitForSingleObject(ack.get(), 0), WAIT_TIMEOUT);
    }
    SetEvent(done.get());
    int gotA = WaitChild(a);
    int gotB = WaitChild(b);
    EXPECT_EQ(gotA + gotB, kRounds) << gotA << " + " << gotB;
    EXPECT_EQ(WaitForSingleObject(work.get(), 0), WAIT_TIMEOUT);
  });
}

TEST(KernelEvents, WaitAnyLowestSignalledIndexWins) {
  struct Case {
    const char* signalled;  // '1' per index
    DWORD answer;
  };
  const Case cases[] = {
      {"000", WAIT_TIMEOUT},  {"001", WAIT_OBJECT_0 + 2}, {"011", WAIT_OBJECT_0 + 1},
      {"101", WAIT_OBJECT_0}, {"111", WAIT_OBJECT_0},
  };
  for (const Case& c : cases) {
    UniqueHandle e[3];
    HANDLE raw[3];
    for (int i = 0; i < 3; ++i) {
      e[i].reset(CreateEvent(nullptr, FALSE, c.signalled[i] == '1', nullptr));
      raw[i] = e[i].get();
    }
    EXPECT_EQ(WaitForMultipleObjects(3, raw, FALSE, 0), c.answer) << c.signalled;
    // Only the winner was consumed.
    for (int i = 0; i < 3; ++i) {
      bool stillSet = c.signalled[i] == '1' && WAIT_OBJECT_0 + i != c.answer;
      EXPECT_EQ(WaitForSingleObject(raw[i], 0), stillSet ? WAIT_OBJECT_0 : WAIT_TIMEOUT)
          << c.signalled << " index " << i;
    }
  }
}

TEST(KernelEvents, ManualResetStaysSignalledAndWaitAllTakesAll) {
  UniqueHandle manual(CreateEvent(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle autoEv(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  HANDLE both[2] = {manual.get(), autoEv.get()};
  SetEvent(manual.get());
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  SetEvent(autoEv.get());
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv.get(), 0), WAIT_TIMEOUT);
  ResetEvent(manual.get());
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_TIMEOUT);
  HANDLE twice[2] = {manual.get(), manual.get()};
  EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The context switches a thread of this process has made by waiting.
long VoluntarySwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// A busy channel's signals do not wake a thread that waits for other
// objects (they would cost each waiting thread of every process of the
// namespace a wake-up per signal), whether it waits for events alone or for
// a semaphore too, while its own objects still wake it at once. Waits on
// the objects' own words are never woken by another object; on the
// namespace's word, by none of the objects made right after its own (they
// share no wake bit with them).
TEST(KernelEvents, ASignalWakesTheWaitersOfItsObjectNotEveryWaiter) {
  InBothWaitModes([](bool words) {
    UniqueHandle mine(CreateEvent(nullptr, FALSE, FALSE, "Global\\test_mine"));
    UniqueHandle stop(CreateEvent(nullptr, TRUE, FALSE, "Global\\test_mine_stop"));
    UniqueHandle queue(CreateSemaphore(nullptr, 0, 100, "Global\\test_mine_queue"));
    ASSERT_TRUE(mine && stop && queue);
    // With their own words, enough busy objects to cover every wake bit.
    std::vector<UniqueHandle> busy;
    for (int i = 0; i < (words ? 64 : 8); ++i) {
      const std::string name = "Global\\test_busy" + std::to_string(i);
      busy.emplace_back(CreateEvent(nullptr, FALSE, FALSE, name.c_str()));
      ASSERT_TRUE(busy.back());
    }
    struct Waiter {
      std::atomic<pid_t> tid{0};
      std::atomic<int> taken{0};
      std::thread thread;
    };
    Waiter events, mixed;
    const auto wait = [&stop](Waiter& w, HANDLE own) {
      w.tid = static_cast<pid_t>(::syscall(SYS_gettid));
      const HANDLE both[] = {own, stop.get()};
      while (WaitForMultipleObjects(2, both, FALSE, 10000) == WAIT_OBJECT_0) ++w.taken;
    };
    events.thread = std::thread(wait, std::ref(events), mine.get());
    mixed.thread = std::thread(wait, std::ref(mixed), queue.get());
    while (events.tid == 0 || mixed.tid == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep in their waits
    const long before[] = {VoluntarySwitches(events.tid), VoluntarySwitches(mixed.tid)};
    // Rounds apart, so that a waiter each round wakes would have run and
    // slept again before the next.
    for (int round = 0; round < 200; ++round) {
      for (auto& e : busy) SetEvent(e.get());
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // A few wake-ups for other reasons are allowed.
    const long woken[] = {VoluntarySwitches(events.tid) - before[0],
                          VoluntarySwitches(mixed.tid) - before[1]};
    for (long n : woken) {
      EXPECT_LT(n, 50) << "200 rounds of signals of other events woke a waiter " << n << " times";
    }
    const auto start = Clock::now();
    ASSERT_TRUE(SetEvent(mine.get()));
    ASSERT_TRUE(ReleaseSemaphore(queue.get(), 1, nullptr));
    while ((events.taken == 0 || mixed.taken == 0) && msSince(start) < 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(events.taken.load(), 1);
    EXPECT_EQ(mixed.taken.load(), 1);
    SetEvent(stop.get());
    events.thread.join();
    mixed.thread.join();
  });
}

TEST(KernelEvents, TimeoutIsHonoured) {
  UniqueHandle e(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  auto t0 = Clock::now();
  EXPECT_EQ(WaitForSingleObject(e.get(), 60), WAIT_TIMEOUT);
  EXPECT_GE(msSince(t0), 60);
  // A set from another thread ends an INFINITE wait.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(e.get());
  });
  EXPECT_EQ(WaitForSingleObject(e.get(), INFINITE), WAIT_OBJECT_0);
  setter.join();
}

// Create-or-open keeps the existing object as it is and says so.
TEST(KernelObjects, CreateOrOpenKeepsStateAndReportsAlreadyExists) {
  SetLastError(12345);
  UniqueHandle first(CreateEvent(nullptr, TRUE, TRUE, "Global\\ready"));
  ASSERT_TRUE(first);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  pid_t child = ForkChild([] {
    UniqueHandle again(CreateEvent(nullptr, FALSE, FALSE, "Global\\ready"));
    if (!again) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 2;
    // Still signalled, still manual-reset.
    if (WaitForSingleObject(again.get(), 0) != WAIT_OBJECT_0) return 3;
    if (WaitForSingleObject(again.get(), 0) != WAIT_OBJECT_0) return 4;
    return 0;
  });
  EXPECT_EQ(WaitChild(child), 0);
  // "Global\" is dropped: the same object.
  UniqueHandle plain(OpenEvent(SYNCHRONIZE, FALSE, "ready"));
  EXPECT_TRUE(plain);

  UniqueHandle map(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "m"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  UniqueHandle map2(
      CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 65536, "Global\\m"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileMappingSize(map2.get()), 8192u);

  UniqueHandle sem(CreateSemaphore(nullptr, 2, 5, "sem"));
  UniqueHandle sem2(CreateSemaphore(nullptr, 0, 1, "sem"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(sem2.get(), 3, &previous));
  EXPECT_EQ(previous, 2);
}

TEST(KernelObjects, NamesAndKinds) {
  UniqueHandle ev(CreateEvent(nullptr, FALSE, FALSE, "shared_name"));
  SetLastError(0);
  EXPECT_EQ(CreateMutex(nullptr, FALSE, "shared_name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, FALSE, "shared_name"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "Shared_Name"), nullptr);  // case matters
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::string tooLong = "Global\\" + std::string(261, 'x');
  EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, tooLong.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(reinterpret_cast<HANDLE>(0x4000)));
}

TEST(KernelObjects, LivesWhileAnyHandleIsOpen) {
  HANDLE a = CreateEvent(nullptr, TRUE, FALSE, "lifetime");
  HANDLE b = OpenEvent(SYNCHRONIZE, FALSE, "lifetime");
  ASSERT_TRUE(a && b);
  SetEvent(a);
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_FALSE(CloseHandle(a));
  UniqueHandle c(OpenEvent(SYNCHRONIZE, FALSE, "lifetime"));
  ASSERT_TRUE(c);
  EXPECT_EQ(WaitForSingleObject(c.get(), 0), WAIT_OBJECT_0);
  CloseHandle(b);
  c.reset();
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "lifetime"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A new object of the old name starts afresh.
  UniqueHandle d(CreateEvent(nullptr, TRUE, FALSE, "lifetime"));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  EXPECT_EQ(WaitForSingleObject(d.get(), 0), WAIT_TIMEOUT);
}

// Open-only finds nothing once the only holder has gone, whether it ended
// normally (without closing its handles) or was killed.
TEST(KernelObjects, OpenFailsAfterTheCreatorEndsOrCrashes) {
  for (bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "killed" : "exited");
    PipeSignal created;
    PipeSignal finish;
    pid_t child = ForkChild([&] {
      HANDLE e = CreateEvent(nullptr, TRUE, TRUE, "Global\\peer_present");
      HANDLE m =
          CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "peer_map");
      if (!e || !m || !MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0)) return 1;
      created.Post();
      if (crash) {
        for (;;) ::pause();
      }
      finish.Await();
      return 0;  // ends without closing anything
    });
    ASSERT_TRUE(created.Await());
    {
      UniqueHandle seen(OpenEvent(SYNCHRONIZE, FALSE, "Global\\peer_present"));
      EXPECT_TRUE(seen);
      UniqueHandle seenMap(OpenFileMapping(FILE_MAP_READ, FALSE, "peer_map"));
      EXPECT_TRUE(seenMap);
    }
    if (crash) {
      ::kill(child, SIGKILL);
      EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    } else {
      finish.Post();
      EXPECT_EQ(WaitChild(child), 0);
    }
    SetLastError(0);
    EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "Global\\peer_present"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, FALSE, "peer_map"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
}

TEST(KernelSemaphores, CountsAndMaximum) {
  EXPECT_EQ(CreateSemaphore(nullptr, 3, 2, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  UniqueHandle s(CreateSemaphore(nullptr, 1, 2, nullptr));
  EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_TIMEOUT);
  LONG previous = -1;
  EXPECT_TRUE(ReleaseSemaphore(s.get(), 2, &previous));
  EXPECT_EQ(previous, 0);
  EXPECT_FALSE(ReleaseSemaphore(s.get(), 1, &previous));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(s.get(), 0), WAIT_TIMEOUT);
}

TEST(KernelMutexes, OwnershipRecursionAndAbandonment) {
  UniqueHandle m(CreateMutex(nullptr, TRUE, "Global\\mutex"));
  EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_OBJECT_0);  // recursive
  DWORD otherThread = 0;
  std::thread([&] { otherThread = WaitForSingleObject(m.get(), 0); }).join();
  EXPECT_EQ(otherThread, WAIT_TIMEOUT);
  BOOL released = TRUE;
  std::thread([&] { released = ReleaseMutex(m.get()); }).join();
  EXPECT_FALSE(released);
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_TRUE(ReleaseMutex(m.get()));
  EXPECT_FALSE(ReleaseMutex(m.get()));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

  // A process that dies owning it abandons it to the next waiter.
  PipeSignal owned;
  pid_t child = ForkChild([&] {
    UniqueHandle mine(OpenMutex(SYNCHRONIZE, FALSE, "Global\\mutex"));
    if (WaitForSingleObject(mine.get(), 1000) != WAIT_OBJECT_0) return 1;
    owned.Post();
    for (;;) ::pause();
  });
  ASSERT_TRUE(owned.Await());
  EXPECT_EQ(WaitForSingleObject(m.get(), 0), WAIT_TIMEOUT);
  ::kill(child, SIGKILL);
  WaitChild(child);
  EXPECT_EQ(WaitForSingleObject(m.get(), 2000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(m.get()));
}

TEST(KernelTimers, RelativePeriodicAndCancel) {
  UniqueHandle t(CreateWaitableTimer(nullptr, FALSE, "Global\\timer"));
  ASSERT_TRUE(t);
  EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_TIMEOUT);  // never set
  LARGE_INTEGER due;
  due.QuadPart = -30 * 10000;  // 30 ms
  auto t0 = Clock::now();
  ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_TIMEOUT);
  // Another process sees it fire.
  pid_t child = ForkChild([] {
    UniqueHandle mine(OpenWaitableTimer(SYNCHRONIZE, FALSE, "Global\\timer"));
    return WaitForSingleObject(mine.get(), 5000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_GE(msSince(t0), 29);
  EXPECT_EQ(WaitForSingleObject(t.get(), 0), WAIT_TIMEOUT);  // consumed (auto-reset), not re-armed

  due.QuadPart = -10 * 10000;
  ASSERT_TRUE(SetWaitableTimer(t.get(), &due, 15, nullptr, nullptr, FALSE));
  t0 = Clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(t.get(), 2000), WAIT_OBJECT_0);
  EXPECT_GE(msSince(t0), 10 + 2 * 15 - 1);
  ASSERT_TRUE(CancelWaitableTimer(t.get()));
  WaitForSingleObject(t.get(), 0);  // a firing that raced the cancel
  EXPECT_EQ(WaitForSingleObject(t.get(), 60), WAIT_TIMEOUT);

  UniqueHandle manual(CreateWaitableTimer(nullptr, TRUE, nullptr));
  due.QuadPart = -1;
  ASSERT_TRUE(SetWaitableTimer(manual.get(), &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(manual.get(), 1000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual.get(), 0), WAIT_OBJECT_0);
}

TEST(KernelMappings, ViewsAcrossProcessesAndAccess) {
  constexpr DWORD kSize = 1 << 20;
  UniqueHandle map(
      CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, "Global\\block"));
  ASSERT_TRUE(map);
  qm::kernel::MappedView view(MapViewOfFile(map.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_TRUE(view);
  EXPECT_EQ(view.as<char>()[kSize - 1], 0);  // zero-filled
  std::strcpy(view.as<char>(), "from the parent");
  UniqueHandle changed(CreateEvent(nullptr, FALSE, FALSE, "changed"));

  pid_t child = ForkChild([] {
    UniqueHandle ro(OpenFileMapping(FILE_MAP_READ, FALSE, "Global\\block"));
    if (!ro) return 1;
    if (MapViewOfFile(ro.get(), FILE_MAP_WRITE, 0, 0, 0) != nullptr) return 2;
    if (GetLastError() != ERROR_ACCESS_DENIED) return 3;
    qm::kernel::MappedView r(MapViewOfFile(ro.get(), FILE_MAP_READ, 0, 0, 0));
    if (!r || std::strcmp(r.as<char>(), "from the parent") != 0) return 4;
    UniqueHandle rw(OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, "Global\\block"));
    qm::kernel::MappedView w(MapViewOfFile(rw.get(), FILE_MAP_WRITE, 0, 0, 16));
    if (!w) return 5;
    std::strcpy(w.as<char>(), "child wrote");
    UniqueHandle ev(OpenEvent(EVENT_MODIFY_STATE, FALSE, "changed"));
    SetEvent(ev.get());
    return 0;
  });
  EXPECT_EQ(WaitChild(child), 0);
  EXPECT_EQ(WaitForSingleObject(changed.get(), 0), WAIT_OBJECT_0);
  EXPECT_STREQ(view.as<char>(), "child wrote");

  // The view keeps the mapping alive after its handle is closed.
  map.reset();
  UniqueHandle again(OpenFileMapping(FILE_MAP_READ, FALSE, "Global\\block"));
  EXPECT_TRUE(again);
  again.reset();
  view.reset();
  EXPECT_EQ(OpenFileMapping(FILE_MAP_READ, FALSE, "Global\\block"), nullptr);

  EXPECT_EQ(CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, "zero"),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  UniqueHandle small(
      CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, nullptr));
  EXPECT_EQ(MapViewOfFile(small.get(), FILE_MAP_READ, 0, 0, 101), nullptr);
  EXPECT_FALSE(UnmapViewOfFile(reinterpret_cast<void*>(0x1000)));
}

// Objects are stored for the owner and the group only, whatever the umask.
TEST(KernelMappings, StoredWithGroupAccessDespiteUmask) {
  mode_t old = ::umask(0077);
  UniqueHandle map(
      CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "perm"));
  ::umask(old);
  ASSERT_TRUE(map);
  DWORD error = 0;
  const std::string folder = Table::ForCurrentNamespace(&error)->folder();
  // Tests run as root in CI: root's folder is always the one under /run; an
  // ordinary user's test namespace has none there, and uses /dev/shm.
  const bool underRun = ::geteuid() == 0;
  EXPECT_EQ(folder, underRun ? qm::ObjectFolders(qm::ObjectNamespace()).preferred
                             : qm::ObjectFolders(qm::ObjectNamespace()).fallback);
  struct stat dirStat {};
  ASSERT_EQ(::stat(folder.c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 07777, 02770u);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << entry.path();
    EXPECT_EQ(st.st_gid, dirStat.st_gid) << entry.path();
    ++found;
  }
  EXPECT_GE(found, 2);  // the object table and the mapping
}

}  // namespace

namespace {

TEST(KernelEvents, ListsTheLiveEventsOfAFamily) {
  // Two processes each make their own member of the family; a mutex and a
  // name that only shares the start of a word do not belong to it.
  HANDLE own = CreateEvent(nullptr, TRUE, FALSE, "Global\\family.1");
  HANDLE other = CreateMutex(nullptr, FALSE, "family.mutex");
  HANDLE near = CreateEvent(nullptr, TRUE, FALSE, "famil.x");
  HANDLE gate = CreateEvent(nullptr, TRUE, FALSE, "family-gate");
  ASSERT_TRUE(own && other && near && gate);
  int pipeFd[2];
  ASSERT_EQ(::pipe(pipeFd), 0);
  const pid_t child = qm::kernel::testing::ForkChild([&] {
    HANDLE mine = CreateEvent(nullptr, TRUE, FALSE, "family.2");
    char ready = mine ? 'r' : 'x';
    if (::write(pipeFd[1], &ready, 1) != 1) return 2;
    HANDLE g = OpenEvent(EVENT_ALL_ACCESS, FALSE, "family-gate");
    return g && WaitForSingleObject(g, 10000) == WAIT_OBJECT_0 ? 0 : 3;
  });
  char ready = 0;
  ASSERT_EQ(::read(pipeFd[0], &ready, 1), 1);
  EXPECT_EQ(ready, 'r');
  EXPECT_EQ(qm::kernel::ListEventNames("Global\\family."),
            (std::vector<std::string>{"family.1", "family.2"}));
  SetEvent(gate);
  EXPECT_EQ(qm::kernel::testing::WaitChild(child), 0);
  // The child's member went with the child.
  EXPECT_EQ(qm::kernel::ListEventNames("family."), (std::vector<std::string>{"family.1"}));
  EXPECT_TRUE(qm::kernel::ListEventNames("nothing.").empty());
  for (HANDLE h : {own, other, near, gate}) CloseHandle(h);
  ::close(pipeFd[0]);
  ::close(pipeFd[1]);
}

// The folder the objects are in is the one of the namespace's two candidates
// that holds its table, whichever the machine allows.
TEST(KernelObjects, ObjectFolderIsTheOneHoldingTheTable) {
  UniqueHandle made(CreateEvent(nullptr, TRUE, FALSE, "Global\\where"));
  ASSERT_TRUE(made);
  DWORD error = 1;
  const std::string folder = qm::kernel::ObjectFolder(&error);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
  const qm::ObjectFolderChoice choice = qm::ObjectFolders(qm::ObjectNamespace());
  EXPECT_TRUE(folder == choice.preferred || folder == choice.fallback) << folder;
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/objects")) << folder;
}

}  // namespace

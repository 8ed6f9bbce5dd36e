// The shared object table against misbehaving peers: a peer stopped inside
// the table, a peer that leaks handles, a peer killed half-way through a
// create, a folder another user made first, a test run that ends with
// objects still open.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/paths.h"
#include "platform/kernel/internal/object_table.h"
#include "platform/testing/stderr_capture.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/tests/fork_child.h"
#include "platform/kernel/tests/scoped_namespace.h"
#include "platform/testing/test_env.h"

namespace {

using qm::kernel::UniqueHandle;
using qm::kernel::detail::SetAfterAllocHookForTest;
using qm::kernel::detail::SetOperationBoundForTest;
using qm::kernel::detail::Table;
using qm::kernel::testing::ForkChild;
using qm::kernel::testing::PipeSignal;
using qm::kernel::testing::ScopedNamespace;
using qm::kernel::testing::WaitChild;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

using qm::testing::StderrCapture;

// Drops the calling (forked) process to another user; false when it cannot.
bool becomeUser(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// A peer stopped (SIGSTOP, a debugger) while it holds the table lock costs
// the others a timeout, never their thread, and everything works again once
// it goes on.
TEST(KernelTable, AStoppedHolderCostsOthersATimeoutNotTheirThread) {
  UniqueHandle e(CreateEvent(nullptr, FALSE, FALSE, "stopped_peer_event"));
  UniqueHandle m(CreateMutex(nullptr, FALSE, "stopped_peer_mutex"));
  HANDLE closedMeanwhile = CreateEvent(nullptr, FALSE, FALSE, "closed_while_stopped");
  ASSERT_TRUE(e && m && closedMeanwhile);
  pid_t child = ForkChild([] {
    // Stops itself inside the table lock, half-way through a create.
    SetAfterAllocHookForTest([] { ::raise(SIGSTOP); });
    UniqueHandle mine(CreateEvent(nullptr, FALSE, FALSE, "made_by_stopped_peer"));
    return mine ? 0 : 1;
  });
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));

  SetOperationBoundForTest(300ms);
  StderrCapture log;
  // Bounded waits that need the lock (a mutex) answer by their deadline (a
  // poll after a short grace).
  for (DWORD ms : {DWORD{0}, DWORD{100}}) {
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(m.get(), ms), WAIT_TIMEOUT) << ms;
    EXPECT_GE(msSince(t0), static_cast<std::int64_t>(ms));
    EXPECT_LT(msSince(t0), 2000) << ms;
  }
  // Events need no lock: a wait, SetEvent and ResetEvent go on as usual.
  DWORD unbounded = WAIT_FAILED;
  std::thread waiter([&] { unbounded = WaitForSingleObject(e.get(), INFINITE); });
  EXPECT_EQ(WaitForSingleObject(e.get(), 50), WAIT_TIMEOUT);
  {
    auto t0 = Clock::now();
    EXPECT_TRUE(SetEvent(e.get()));
    waiter.join();
    EXPECT_EQ(unbounded, WAIT_OBJECT_0);
    EXPECT_TRUE(SetEvent(e.get()));
    EXPECT_TRUE(ResetEvent(e.get()));
    EXPECT_EQ(WaitForSingleObject(e.get(), 0), WAIT_TIMEOUT);
    EXPECT_LT(msSince(t0), 250);
  }
  // Every other call fails with ERROR_TIMEOUT after the bound.
  struct Call {
    const char* what;
    std::function<bool()> run;  // true: the call succeeded
  };
  const Call calls[] = {
      {"CreateEvent", [] { return CreateEvent(nullptr, FALSE, FALSE, "late") != nullptr; }},
      {"OpenEvent", [] { return OpenEvent(SYNCHRONIZE, FALSE, "stopped_peer_event") != nullptr; }},
      {"ReleaseMutex", [&] { return ReleaseMutex(m.get()) != FALSE; }},
      {"CloseHandle", [&] { return CloseHandle(closedMeanwhile) != FALSE; }},
  };
  for (const Call& c : calls) {
    SetLastError(0);
    auto t0 = Clock::now();
    EXPECT_FALSE(c.run()) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT) << c.what;
    EXPECT_GE(msSince(t0), 300) << c.what;
    EXPECT_LT(msSince(t0), 5000) << c.what;
  }
  EXPECT_NE(log.Text().find("has been locked"), std::string::npos) << log.Text();

  ::kill(child, SIGCONT);
  EXPECT_EQ(WaitChild(child), 0);
  SetOperationBoundForTest(qm::kernel::detail::kOperationBound);
  // The handle closed during the stop gave up its hold once the table was
  // free again.
  SetLastError(0);
  EXPECT_EQ(OpenEvent(SYNCHRONIZE, FALSE, "closed_while_stopped"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(CloseHandle(closedMeanwhile));  // already closed
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A process that leaks handles uses up its own share of the table (sized by
// the settings) and no more: the others go on.
TEST(KernelTable, ALeakingProcessRunsOutOfItsShareAlone) {
  ScopedNamespace ns("_share", {{"QUILLMARCH_OBJECT_SLOTS", "64"},
                                {"QUILLMARCH_OBJECT_HOLDERS", "128"},
                                {"QUILLMARCH_OBJECT_SHARE", "25"}});
  UniqueHandle shared(CreateEvent(nullptr, TRUE, FALSE, "shared"));
  ASSERT_TRUE(shared);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  PipeSignal leaked;
  PipeSignal finish;
  pid_t leaker = ForkChild([&] {
    int counts[4] = {0, 0, 0, 0};
    while (CreateEvent(nullptr, FALSE, FALSE, nullptr) != nullptr) ++counts[0];
    counts[1] = static_cast<int>(GetLastError());
    while (OpenEvent(SYNCHRONIZE, FALSE, "shared") != nullptr) ++counts[2];
    counts[3] = static_cast<int>(GetLastError());
    if (::write(report[1], counts, sizeof counts) != sizeof counts) return 1;
    leaked.Post();
    finish.Await();  // still alive, still holding all of it
    return 0;
  });
  int counts[4] = {};
  ASSERT_TRUE(leaked.Await());
  ASSERT_EQ(::read(report[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
  EXPECT_EQ(counts[0], 16);  // a quarter of 64 slots
  EXPECT_EQ(counts[1], static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(counts[2], 32 - 16);  // a quarter of 128 holder records, less its events
  EXPECT_EQ(counts[3], static_cast<int>(ERROR_NOT_ENOUGH_MEMORY));

  // This process still has its own share: the shared event and 15 more.
  std::vector<UniqueHandle> mine;
  for (int i = 0; i < 15; ++i) {
    mine.emplace_back(CreateEvent(nullptr, FALSE, FALSE, ("mine" + std::to_string(i)).c_str()));
    EXPECT_TRUE(mine.back()) << i << " error " << GetLastError();
  }
  EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  // Closing gives the share back.
  mine.pop_back();
  UniqueHandle again(CreateEvent(nullptr, FALSE, FALSE, nullptr));
  EXPECT_TRUE(again);
  // A third process still opens what the others made.
  pid_t peer = ForkChild([] {
    UniqueHandle s(OpenEvent(SYNCHRONIZE, FALSE, "shared"));
    UniqueHandle own(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    return s && own ? 0 : 1;
  });
  EXPECT_EQ(WaitChild(peer), 0);
  finish.Post();
  EXPECT_EQ(WaitChild(leaker), 0);
  ::close(report[0]);
  ::close(report[1]);
}

// A process killed between making a named slot and recording its hold
// leaves nothing that OpenX could find.
TEST(KernelTable, AProcessKilledBetweenMakingASlotAndHoldingItLeavesNoPhantom) {
  struct Case {
    const char* name;
    std::function<HANDLE()> create;
    std::function<HANDLE()> open;
  };
  const Case cases[] = {
      {"event", [] { return CreateEvent(nullptr, TRUE, TRUE, "Global\\phantom_event"); },
       [] { return OpenEvent(SYNCHRONIZE, FALSE, "Global\\phantom_event"); }},
      {"mapping",
       [] {
         return CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                  "phantom_map");
       },
       [] { return OpenFileMapping(FILE_MAP_READ, FALSE, "phantom_map"); }},
  };
  UniqueHandle keep(CreateEvent(nullptr, FALSE, FALSE, "keeps_the_table"));
  DWORD error = 0;
  const std::string folder = Table::ForCurrentNamespace(&error)->folder();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t child = ForkChild([&] {
      SetAfterAllocHookForTest([] { ::raise(SIGKILL); });
      c.create();
      return 1;
    });
    EXPECT_EQ(WaitChild(child), 128 + SIGKILL);
    SetLastError(0);
    EXPECT_EQ(c.open(), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    UniqueHandle fresh(c.create());
    EXPECT_TRUE(fresh);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);  // made anew, not found
  }
  // The dead process's mapping file went with its slot: with the new
  // objects closed, only the table's file is left.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// Named objects live under /run where the process can make its folder there
// (root: always, whatever file system /run is on), under /dev/shm otherwise;
// a folder another user made first, or a link, is refused with its path and
// what to do in the log and never used. What a user in no group puts in
// /dev/shm never stops root.
TEST(KernelTable, AFolderAnotherUserMadeFirstIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kSquatter = 65534;
  constexpr uid_t kMember = 65533;  // an ordinary user: cannot write in /run
  struct Case {
    const char* what;
    bool inRun;  // the folder made first: under /run (by root) or /dev/shm (by kSquatter)
    std::function<bool(const std::string& folder)> makeFirst;  // null: nobody does
    const char* refusal;  // expected log text; null: the create succeeds
  };
  const std::string target = qm::testing::TestRoot() + "/elsewhere";
  ASSERT_EQ(::mkdir(target.c_str(), 0770), 0);
  ASSERT_EQ(::chown(target.c_str(), kMember, kMember), 0);
  const Case cases[] = {
      {"nobody made it first", false, nullptr, nullptr},
      {"open to others", false,
       [](const std::string& f) {
         return ::mkdir(f.c_str(), 0777) == 0 && ::chmod(f.c_str(), 0777) == 0;
       },
       "it is open to other users"},
      {"another user's", false, [](const std::string& f) { return ::mkdir(f.c_str(), 0770) == 0; },
       "it belongs to another user"},
      {"a link", false,
       [&](const std::string& f) { return ::symlink(target.c_str(), f.c_str()) == 0; },
       "it is a link"},
      {"a link under /run", true,
       [&](const std::string& f) { return ::symlink(target.c_str(), f.c_str()) == 0; },
       "it is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedNamespace ns("_folder");
    const std::string squatted = c.inRun ? ns.folders().preferred : ns.folders().fallback;
    if (c.makeFirst && !c.inRun) {
      pid_t squatter =
          ForkChild([&] { return becomeUser(kSquatter) && c.makeFirst(squatted) ? 0 : 1; });
      ASSERT_EQ(WaitChild(squatter), 0);
    } else if (c.makeFirst) {
      ASSERT_TRUE(c.makeFirst(squatted));
    }
    if (!c.inRun) {
      // Root does not care what others put in /dev/shm: its folder is under
      // /run, even where /run is on a disk.
      UniqueHandle mine(CreateEvent(nullptr, FALSE, FALSE, "e"));
      ASSERT_TRUE(mine);
      DWORD error = 0;
      EXPECT_EQ(Table::ForCurrentNamespace(&error)->folder(), ns.folders().preferred);
      mine.reset();
      std::error_code ec;
      std::filesystem::remove_all(ns.folders().preferred, ec);
    }
    int logPipe[2];
    ASSERT_EQ(::pipe(logPipe), 0);
    pid_t user = ForkChild([&] {
      if (!c.inRun && !becomeUser(kMember)) return 10;
      ::dup2(logPipe[1], STDERR_FILENO);
      UniqueHandle e(CreateEvent(nullptr, FALSE, FALSE, "e"));
      if (c.refusal == nullptr) {
        if (!e) return 11;
        DWORD error = 0;
        struct stat st {};
        const std::string folder = Table::ForCurrentNamespace(&error)->folder();
        if (folder != ns.folders().fallback) return 12;
        if (::lstat(folder.c_str(), &st) != 0 || (st.st_mode & 07777) != 02770) return 13;
        return 0;
      }
      if (e) return 14;
      return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 15;
    });
    ::close(logPipe[1]);
    std::string logged;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(logPipe[0], buf, sizeof buf)) > 0)
      logged.append(buf, static_cast<std::size_t>(n));
    ::close(logPipe[0]);
    EXPECT_EQ(WaitChild(user), 0) << logged;
    if (c.refusal != nullptr) {
      EXPECT_NE(logged.find("refused the folder " + squatted), std::string::npos) << logged;
      EXPECT_NE(logged.find(c.refusal), std::string::npos) << logged;
      EXPECT_NE(logged.find("; remove it"), std::string::npos) << logged;  // what to do
    }
    ::unlink(squatted.c_str());  // the links
  }
}

// A test run removes its namespace's folder when it ends, even with objects
// still open. The test program runs itself for the check.
TEST(KernelTable, ATestRunRemovesItsNamespaceFolderAtExit) {
  if (const char* leave = std::getenv("QM_TEST_LEAVE_OBJECTS_OPEN")) {
    // The run under test: leaves an object open and says where it lives.
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, "left_open");
    DWORD error = 0;
    std::FILE* out = std::fopen(leave, "w");
    std::fprintf(out, "%s", e ? Table::ForCurrentNamespace(&error)->folder().c_str() : "");
    std::fclose(out);
    return;
  }
  const std::string report = qm::testing::TestRoot() + "/folder.txt";
  pid_t run = ForkChild([&] {
    ::setenv("QM_TEST_LEAVE_OBJECTS_OPEN", report.c_str(), 1);
    ::unsetenv("QUILLMARCH_NAMESPACE");
    int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::execl("/proc/self/exe", "self",
            "--gtest_filter=KernelTable.ATestRunRemovesItsNamespaceFolderAtExit", nullptr);
    return 97;
  });
  ASSERT_EQ(WaitChild(run), 0);
  std::string folder;
  if (std::FILE* in = std::fopen(report.c_str(), "r")) {
    char buf[512] = {};
    folder = std::fgets(buf, sizeof buf, in) ? buf : "";
    std::fclose(in);
  }
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(folder.find(qm::testing::TestNamespace()), std::string::npos);  // its own namespace
  struct stat st {};
  EXPECT_NE(::lstat(folder.c_str(), &st), 0) << folder << " is still there";
}

}  // namespace

#include "Common/foundation/CRunnable.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/testing/test_env.h"

namespace {

using namespace std::chrono_literals;

// A worker whose run() returns at once, waits for its stop event, or ignores
// stop requests until released.
class Worker : public CRunnable {
 public:
  enum Mode { kReturnAtOnce, kUntilStopped, kIgnoresStop };
  explicit Worker(Mode mode) : m_mode(mode) {}
  ~Worker() override {
    release = true;
    stop(5000);
    waitForExit(INFINITE);
  }

  DWORD run(void* param) override {
    sawNullParam = param == nullptr;
    sawThread = hasThread();
    ++runs;
    switch (m_mode) {
      case kReturnAtOnce:
        return 5;
      case kUntilStopped:
        WaitForSingleObject(stopEvent(), INFINITE);
        return isStopRequested() ? 7 : 8;
      case kIgnoresStop:
        while (!release.load()) std::this_thread::sleep_for(1ms);
        return 9;
    }
    return 0;
  }

  std::atomic<bool> release{false};
  std::atomic<int> runs{0};
  std::atomic<bool> sawNullParam{false};
  std::atomic<bool> sawThread{false};

 private:
  Mode m_mode;
};

void waitUntilRunning(const Worker& w) {
  for (int i = 0; i < 5000 && w.runs.load() == 0; ++i) std::this_thread::sleep_for(1ms);
}

void waitUntilReturned(const CRunnable& w) {
  for (int i = 0; i < 5000 && w.getExitCode() == STILL_ACTIVE; ++i)
    std::this_thread::sleep_for(1ms);
}

TEST(CRunnable, StartAndStopTable) {
  struct Case {
    const char* name;
    Worker::Mode mode;
    bool letItReturnFirst;
    DWORD stopBound;
    bool terminated;
    DWORD exitCode;
  };
  const Case cases[] = {
      {"stop after natural exit", Worker::kReturnAtOnce, true, 0, false, 5},
      {"stop ends a cooperative run", Worker::kUntilStopped, false, 5000, false, 7},
      {"stop past the bound", Worker::kIgnoresStop, false, 30, true, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Worker w(c.mode);
    EXPECT_EQ(w.stop(0), E_UNEXPECTED);  // no thread yet
    EXPECT_EQ(w.getExitCode(), 0u);
    ASSERT_EQ(w.start(), S_OK);
    EXPECT_TRUE(w.hasThread());
    EXPECT_NE(w.getThreadId(), 0u);
    // On a loaded machine the thread may not be scheduled within a short
    // stop bound; what is checked below is what its run saw.
    waitUntilRunning(w);
    if (c.letItReturnFirst) waitUntilReturned(w);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(w.stop(c.stopBound), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(w.isTerminated(), c.terminated);
    EXPECT_EQ(w.getExitCode(), c.exitCode);
    EXPECT_FALSE(w.hasThread());
    EXPECT_TRUE(w.isStopRequested());  // stays set until the next start
    EXPECT_EQ(w.stop(0), E_UNEXPECTED);
    EXPECT_TRUE(w.sawNullParam.load());
    EXPECT_TRUE(w.sawThread.load());  // the thread ran only once it was recorded
  }
}

TEST(CRunnable, DoubleStartKeepsTheFirstThread) {
  Worker w(Worker::kUntilStopped);
  ASSERT_EQ(w.start(), S_OK);
  DWORD id = w.getThreadId();
  EXPECT_EQ(w.start(), E_UNEXPECTED);
  EXPECT_EQ(w.getThreadId(), id);
  EXPECT_EQ(w.getExitCode(), STILL_ACTIVE);
  EXPECT_EQ(w.stop(5000), S_OK);
  EXPECT_EQ(w.runs.load(), 1);
  // start after stop: a new thread with both flags cleared.
  ASSERT_EQ(w.start(), S_OK);
  EXPECT_FALSE(w.isStopRequested());
  EXPECT_FALSE(w.isTerminated());
  EXPECT_EQ(w.stop(5000), S_OK);
  EXPECT_EQ(w.runs.load(), 2);
  EXPECT_EQ(w.getExitCode(), 7u);
}

// A thread left to finish is never doubled: the object refuses to start
// again until it has ended.
TEST(CRunnable, NoRestartWhileAnAbandonedThreadRuns) {
  Worker w(Worker::kIgnoresStop);
  ASSERT_EQ(w.start(), S_OK);
  ASSERT_EQ(w.stop(10), S_OK);
  ASSERT_TRUE(w.isTerminated());
  EXPECT_EQ(w.start(), E_UNEXPECTED);
  EXPECT_FALSE(w.waitForExit(10));
  w.release = true;
  EXPECT_TRUE(w.waitForExit(5000));
  EXPECT_EQ(w.runs.load(), 1);
  w.release = true;
  ASSERT_EQ(w.start(), S_OK);
  EXPECT_EQ(w.stop(5000), S_OK);
  EXPECT_EQ(w.getExitCode(), 9u);
  EXPECT_FALSE(w.isTerminated());
}

// A worker stuck outside every wait of its own: its destructor neither frees
// memory under the running thread nor waits for ever. The thread is logged
// and the process ends with status 1 within the bound.
TEST(CRunnable, AStuckThreadEndsTheProcessInsteadOfHangingItsDestructor) {
  const std::string said = qm::testing::TestRoot() + "/stuck.stderr";
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    {
      Worker stuck(Worker::kIgnoresStop);
      stuck.start();
      // The base destructor's own stop and bounded join, as in a worker that
      // never leaves its loop.
      static_cast<CRunnable&>(stuck).stop(100);
      stuck.joinOrEndProcess("StuckWorker");
      stuck.release = true;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(CRunnable::kExitBoundMs) + 5s);
  std::ifstream in(said);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("StuckWorker: thread"), std::string::npos) << text;
  EXPECT_NE(text.find("the process ends with status 1"), std::string::npos) << text;
}

TEST(CRunnable, ThreadProcedureWithoutObject) {
  EXPECT_EQ(runnableThreadProc(nullptr), 0xFFFFFFFFu);
  Worker w(Worker::kReturnAtOnce);
  EXPECT_EQ(runnableThreadProc(&w), 5u);
}

}  // namespace

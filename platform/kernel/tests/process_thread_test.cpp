/*
 * Exercises the kernel layer's threads and the ways it starts other programs, against real
 * programs: small tools under /bin, and a probe that reports the signal state and descriptors it
 * was started with. Thread checks walk one object through idle, running, finished and started
 * again. Process checks cover lookup by executable name, then piped runs (bulk data, failures,
 * limits, descriptors), then detached starts with a watch. The last test sends each way of
 * starting through the same probe and compares its report with the expected descriptor list.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/kernel/process.h"
#include "platform/kernel/tests/start_probe.h"
#include "platform/kernel/thread.h"

namespace {

using qm::kernel::PipeRunOptions;
using qm::kernel::RunWithPipes;
using namespace std::chrono_literals;

TEST(KernelThread, ExitCodeAndBoundedJoin) {
  qm::kernel::Thread t;
  EXPECT_EQ(t.ExitCode(), 0u);
  std::atomic<bool> release{false};
  // The body spins until release is set, so the checks up to that point are sure to see a running
  // thread.
  ASSERT_TRUE(t.Start([&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
    return DWORD{42};
  }));
  EXPECT_FALSE(t.Start([] { return DWORD{0}; }));  // still running
  EXPECT_EQ(t.ExitCode(), STILL_ACTIVE);
  // A join that runs out of time reports false and leaves the thread running, so it can be joined
  // again below.
  EXPECT_FALSE(t.Join(20ms));
  EXPECT_TRUE(t.Running());
  release = true;
  EXPECT_TRUE(t.Join(5000ms));
  EXPECT_EQ(t.ExitCode(), 42u);
  ASSERT_TRUE(t.Start([] { return DWORD{7}; }));  // may start again
  EXPECT_TRUE(t.Join(5000ms));
  EXPECT_EQ(t.ExitCode(), 7u);
}

TEST(KernelProcess, FindsProcessesByExecutableName) {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  ASSERT_GT(n, 0);
  // readlink writes no terminating zero, so the string is built from the returned length.
  std::string self(path, static_cast<std::size_t>(n));
  std::string name = self.substr(self.rfind('/') + 1);
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The lookup must ignore case and accept a full path as well as a bare name.
  for (const std::string& query : {name, upper, self}) {
    auto pids = qm::kernel::FindProcessesByName(query);
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end()) << query;
  }
  EXPECT_TRUE(qm::kernel::FindProcessesByName("no-such-program-qm").empty());
  EXPECT_TRUE(qm::kernel::FindProcessesByName("").empty());
}

TEST(KernelProcess, RunWithPipesMovesLargeInputAndOutputConcurrently) {
  // If all input were written before any output was read, cat would block on its full output pipe,
  // stop reading, and both sides would wait forever.
  std::string input(3 << 20, '\0');  // far beyond a pipe's buffer both ways
  // 7 is odd, so each run of 256 bytes holds every byte value once, zeros included; text handling
  // that stops at a zero would show.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i * 7);
  auto r = RunWithPipes("/bin/cat", {"cat"}, input);
  ASSERT_TRUE(r.started);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.inputComplete);
  EXPECT_FALSE(r.timedOut);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(r.output == input);
}

TEST(KernelProcess, RunWithPipesResults) {
  auto code = RunWithPipes("/bin/sh", {"sh", "-c", "read x; echo \"got $x\"; exit 3"}, "abc\n");
  EXPECT_TRUE(code.exited);
  EXPECT_EQ(code.exitCode, 3);
  EXPECT_EQ(code.output, "got abc\n");

  // A failed start is told apart from a program that ran and failed: started is false and
  // spawnError holds the errno value.
  auto missing = RunWithPipes("/no/such/program", {}, "x");
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.spawnError, ENOENT);

  // A program that stops reading early: no SIGPIPE for us.
  auto early = RunWithPipes("/bin/true", {"true"}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(early.exited);
  EXPECT_FALSE(early.inputComplete);

  PipeRunOptions small;
  // echo writes nine bytes, newline included; the first four are kept and the flag tells that the
  // rest was dropped.
  small.maxOutput = 4;
  auto cut = RunWithPipes("/bin/echo", {"echo", "abcdefgh"}, "", small);
  EXPECT_EQ(cut.output, "abcd");
  EXPECT_TRUE(cut.outputTruncated);
}

TEST(KernelProcess, RunWithPipesEnforcesTheTimeLimit) {
  PipeRunOptions opts;
  opts.timeLimit = 150ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = RunWithPipes("/bin/sleep", {"sleep", "30"}, "", opts);
  auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  // Generous for a slow machine, yet far below the 30 seconds the program would sleep if it were
  // not killed.
  EXPECT_LT(elapsed, 5s);
}

TEST(KernelProcess, OnlyStandardDescriptorsReachTheProgram) {
  int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  // A descriptor made by dup2 is not close-on-exec either, so 200 would reach ls unless the start
  // itself closed it.
  int high = ::dup2(leaked, 200);
  auto r = RunWithPipes("/bin/ls", {"ls", "/proc/self/fd"}, "");
  ::close(leaked);
  ::close(high);
  EXPECT_TRUE(r.exited);
  // The added newline lets the first line match too; with a newline on both sides, "1" cannot
  // match inside "10".
  std::string fds = "\n" + r.output;
  EXPECT_NE(fds.find("\n1\n"), std::string::npos) << r.output;
  EXPECT_EQ(fds.find("\n200\n"), std::string::npos) << r.output;
}

// A detached program watched for a while: one that ends in that time tells
// its status (an opener that finds nothing to open with), one that runs on
// is left running and the call returns after the watch.
TEST(KernelProcess, ADetachedProgramIsWatchedForItsQuickEnd) {
  struct Case {
    std::vector<std::string> argv;
    bool ended;
    // -1 stands both for death by a signal and for still running; ended tells the two apart.
    int exitCode;
  };
  const Case cases[] = {{{"/bin/sh", "-c", "exit 3"}, true, 3},
                        {{"/bin/true"}, true, 0},
                        {{"/bin/sh", "-c", "kill -9 $$"}, true, -1},
                        {{"/bin/sleep", "5"}, false, -1}};
  for (const Case& c : cases) {
    pid_t pid = 0;
    qm::kernel::DetachedWatch seen;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(qm::kernel::StartDetachedWatched(c.argv, 400ms, pid, seen), 0) << c.argv.back();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(seen.ended, c.ended) << c.argv.back();
    EXPECT_EQ(seen.exitCode, c.exitCode) << c.argv.back();
    EXPECT_LT(took, 3s);
    if (!c.ended) {
      EXPECT_GE(took, 350ms);
      // Signal 0 delivers nothing and only checks that the process exists.
      EXPECT_EQ(::kill(pid, 0), 0) << "left running";
      ::kill(pid, SIGKILL);
    }
  }
  pid_t pid = 0;
  qm::kernel::DetachedWatch seen;
  EXPECT_EQ(qm::kernel::StartDetachedWatched({"/no/such/program"}, 400ms, pid, seen), ENOENT);
}

// What the start probe reports when SpawnClean starts it with `passOn`
// handed on and its output read through a pipe.
qm::kernel::testing::ProbeReport SpawnCleanReport(const std::string& program,
                                                  const std::vector<std::string>& argv,
                                                  int passOn,
                                                  const qm::kernel::ProgramFile* checked) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  qm::kernel::SpawnOptions options;
  options.output = out[1];
  options.passOn = {passOn};
  pid_t pid = 0;
  const int rc = qm::kernel::SpawnClean(program, argv, options, &pid, checked);
  ::close(out[1]);
  std::string text;
  char buffer[512];
  // End of file arrives only once every write end is closed, which is why the parent's own copy is
  // closed first. After a failed start nothing is read and the report is parsed from empty text.
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  // Only after a successful start: pid would otherwise still be 0, and waitpid would then wait for
  // any child in the caller's process group.
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return qm::kernel::testing::ParseProbeReport(text);
}

// Whatever state the starter is in (signals blocked and ignored, a
// descriptor left open), every way of starting a program starts it clean:
// nothing blocked, nothing ignored, only its standard streams (and what is
// passed on by name).
TEST(KernelProcess, EveryStartIsClean) {
  using qm::kernel::testing::kNoSignals;
  using qm::kernel::testing::ProbeReport;
  const std::string folder = ::testing::TempDir();
  struct Case {
    const char* what;
    std::function<ProbeReport(const qm::kernel::testing::UncleanStarter&)> start;
    const char* fds;
  } cases[] = {
      {"RunWithPipes",
       [](const auto&) {
         return qm::kernel::testing::ParseProbeReport(RunWithPipes(QM_START_PROBE, {}, "").output);
       },
       "0 1 2"},
      {"SpawnClean with a descriptor passed on",
       [](const auto& starter) {
         return SpawnCleanReport(QM_START_PROBE, {}, starter.Stray(), nullptr);
       },
       "0 1 2 3"},
      {"SpawnClean of a checked program (its folder's descriptor and name)",
       [](const auto& starter) {
         const std::string path = QM_START_PROBE;
         const std::size_t slash = path.rfind('/');
         const int folder = ::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
         // For "/a/b/probe" the slash is at 4, so folder refers to "/a/b" and the name is "probe".
         const qm::kernel::ProgramFile checked{folder, path.substr(slash + 1), path, false};
         if (folder < 0) return ProbeReport{};
         const ProbeReport report = SpawnCleanReport("probe", {"probe"}, starter.Stray(), &checked);
         ::close(folder);
         return report;
       },
       "0 1 2 3"},
      {"StartDetached",
       [&folder](const auto&) {
         // No pipe is read here, so the probe gets a file path as its argument and the report is
         // taken from that file. The process id keeps parallel runs apart.
         const std::string file = folder + "/detached." + std::to_string(::getpid());
         pid_t pid = 0;
         if (qm::kernel::StartDetached({QM_START_PROBE, file}, pid) != 0) return ProbeReport{};
         const ProbeReport report = qm::kernel::testing::WaitProbeReport(file);
         ::kill(pid, SIGKILL);
         ::unlink(file.c_str());
         return report;
       },
       "0 1 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeReport report;
    {
      // Scoped to the start alone: the starter is destroyed before the expectations run.
      qm::kernel::testing::UncleanStarter starter;
      report = c.start(starter);
    }
    EXPECT_EQ(report.blocked, kNoSignals);
    EXPECT_EQ(report.ignored, kNoSignals);
    EXPECT_EQ(report.fds, c.fds);
  }
}

}  // namespace

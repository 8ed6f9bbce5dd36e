// The cost of handing control to another process and back through two
// auto-reset events (set, wait; the peer waits, sets), against the same
// round trip over two plain pipes, on the same machine.
//
//   ratio kernel_event_vs_pipe_roundtrip <event round trip / pipe round trip>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bench_util.h"
#include "platform/base/paths.h"
#include "platform/kernel/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 20000;
constexpr int kRepeats = 5;

double perRoundNs(Clock::time_point t0) {
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kRounds;
}

// timeout: the waits' bound (INFINITE matches the pipe's blocking read).
double eventRoundTrip(DWORD timeout) {
  qm::kernel::UniqueHandle ping(CreateEvent(nullptr, FALSE, FALSE, "Global\\bench_ping"));
  qm::kernel::UniqueHandle pong(CreateEvent(nullptr, FALSE, FALSE, "Global\\bench_pong"));
  pid_t child = ::fork();
  if (child == 0) {
    HANDLE in = OpenEvent(SYNCHRONIZE, FALSE, "Global\\bench_ping");
    HANDLE out = OpenEvent(EVENT_MODIFY_STATE, FALSE, "Global\\bench_pong");
    for (int i = 0; i < kRounds + 1; ++i) {
      if (WaitForSingleObject(in, timeout) != WAIT_OBJECT_0) ::_exit(1);
      SetEvent(out);
    }
    ::_exit(0);
  }
  SetEvent(ping.get());  // warm up: the child is ready
  WaitForSingleObject(pong.get(), 10000);
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    SetEvent(ping.get());
    if (WaitForSingleObject(pong.get(), timeout) != WAIT_OBJECT_0) std::abort();
  }
  double ns = perRoundNs(t0);
  ::waitpid(child, nullptr, 0);
  return ns;
}

double pipeRoundTrip() {
  int there[2];
  int back[2];
  if (::pipe(there) != 0 || ::pipe(back) != 0) std::abort();
  pid_t child = ::fork();
  char c = 0;
  if (child == 0) {
    for (int i = 0; i < kRounds + 1; ++i) {
      if (::read(there[0], &c, 1) != 1) ::_exit(1);
      if (::write(back[1], &c, 1) != 1) ::_exit(1);
    }
    ::_exit(0);
  }
  if (::write(there[1], &c, 1) != 1 || ::read(back[0], &c, 1) != 1) std::abort();
  auto t0 = Clock::now();
  for (int i = 0; i < kRounds; ++i) {
    if (::write(there[1], &c, 1) != 1 || ::read(back[0], &c, 1) != 1) std::abort();
  }
  double ns = perRoundNs(t0);
  ::waitpid(child, nullptr, 0);
  for (int fd : {there[0], there[1], back[0], back[1]}) ::close(fd);
  return ns;
}

}  // namespace

int main() {
  std::string ns = "qmbench" + std::to_string(::getpid());
  ::setenv("QUILLMARCH_NAMESPACE", ns.c_str(), 1);
  double bestEvent = 1e18;
  double bestTimed = 1e18;
  double bestPipe = 1e18;
  for (int i = 0; i < kRepeats; ++i) {
    bestEvent = std::min(bestEvent, eventRoundTrip(INFINITE));
    bestTimed = std::min(bestTimed, eventRoundTrip(10000));
    bestPipe = std::min(bestPipe, pipeRoundTrip());
  }
  std::fprintf(stderr,
               "round trip: events %.0f ns, events with a 10 s bound %.0f ns, pipes %.0f ns\n",
               bestEvent, bestTimed, bestPipe);
  qm::bench::PrintRatio("kernel_event_vs_pipe_roundtrip", bestEvent / bestPipe);
  // The system's hand-overs wait with a bound (a kernel timer per sleep).
  qm::bench::PrintRatio("kernel_event_timed_vs_pipe_roundtrip", bestTimed / bestPipe);
  // The namespace's folder (the one under /run stays when empty).
  std::error_code ec;
  std::filesystem::remove_all(qm::ObjectFolders(ns).preferred, ec);
  std::filesystem::remove_all(qm::ObjectFolders(ns).fallback, ec);
  return 0;
}

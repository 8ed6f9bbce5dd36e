// For tests of the paths that start programs: a starter in the state a
// desktop program may be in (signals blocked and ignored, a descriptor
// open without close-on-exec), and what qm_start_probe said about its own
// start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qm::kernel::testing {

// While it lives, the calling thread blocks SIGINT, SIGTERM and SIGUSR1, the
// process ignores SIGINT and SIGHUP, and descriptor `Stray()` is open
// without close-on-exec.
class UncleanStarter {
 public:
  UncleanStarter() {
    sigset_t block;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt_);
    sigaction(SIGHUP, &ignore, &oldHup_);
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    stray_ = ::fcntl(fd, F_DUPFD, 100);  // a copy without close-on-exec
    ::close(fd);
  }
  ~UncleanStarter() {
    ::close(stray_);
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGHUP, &oldHup_, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }
  UncleanStarter(const UncleanStarter&) = delete;
  UncleanStarter& operator=(const UncleanStarter&) = delete;
  int Stray() const { return stray_; }

 private:
  sigset_t mask_{};
  struct sigaction oldInt_ {};
  struct sigaction oldHup_ {};
  int stray_ = -1;
};

// The probe's report as it stands: "SigBlk: …\nSigIgn: …\nfds: 0 1 2\n".
struct ProbeReport {
  std::string blocked, ignored, fds;
};

inline ProbeReport ParseProbeReport(const std::string& text) {
  ProbeReport report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    const std::string key = line.substr(0, colon);
    if (key == "SigBlk") report.blocked = value;
    if (key == "SigIgn") report.ignored = value;
    if (key == "fds") report.fds = value;
  }
  return report;
}

// The report the probe wrote to `path`, waiting for it (bounded).
inline ProbeReport WaitProbeReport(const std::string& path,
                                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream in(path);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      return ParseProbeReport(text.str());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

inline constexpr char kNoSignals[] = "0000000000000000";

}  // namespace qm::kernel::testing

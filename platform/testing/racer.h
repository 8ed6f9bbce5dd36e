// Test support: a member of the system's group racing root. A forked child
// takes another identity (uid 65534, with the given supplementary group or
// none) and calls `swap` over and over, as fast as it can, until it has
// swapped `swaps` times or `limit` has passed (a slow machine still races,
// for a shorter count); the test meanwhile has root check and use the path
// the child keeps changing, and asserts that root never acts on what the
// child put there.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/testing/other_user.h"

namespace qm::testing {

class Racer {
 public:
  // Starts the child: `swap` answers false when a swap failed (counted
  // apart; a racer that never manages a swap does not race).
  Racer(std::function<bool()> swap, gid_t group, int swaps = 10000,
        std::chrono::milliseconds limit = std::chrono::milliseconds(4000)) {
    int report[2];
    if (::pipe(report) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(report[0]);
      const gid_t groups[1] = {group};
      const int count = group == static_cast<gid_t>(-1) ? 0 : 1;
      if (::setgroups(count, groups) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
        ::_exit(201);
      }
      const auto end = std::chrono::steady_clock::now() + limit;
      int done[2] = {0, 0};
      while (done[0] < swaps && std::chrono::steady_clock::now() < end) ++done[swap() ? 0 : 1];
      [[maybe_unused]] ssize_t n = ::write(report[1], done, sizeof done);
      ::_exit(0);
    }
    ::close(report[1]);
    m_report = report[0];
  }
  ~Racer() { Wait(); }
  Racer(const Racer&) = delete;
  Racer& operator=(const Racer&) = delete;

  // Whether the child is still swapping.
  bool Running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
    m_pid = -1;
    Collect();
    return false;
  }
  // Waits for the child; answers the swaps it made.
  int Wait() {
    if (m_pid > 0) {
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
    Collect();
    return m_swapped;
  }
  int Failed() const { return m_failed; }

 private:
  void Collect() {
    if (m_report < 0) return;
    int done[2] = {0, 0};
    if (::read(m_report, done, sizeof done) == sizeof done) {
      m_swapped = done[0];
      m_failed = done[1];
    }
    ::close(m_report);
    m_report = -1;
  }

  pid_t m_pid = -1;
  int m_report = -1;
  int m_swapped = 0;
  int m_failed = 0;
};

}  // namespace qm::testing

#include "platform/service/processor_share.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace {

using qm::service::ProcessorShare;
using qm::service::YieldProcessors;

// The nice value of the session's scheduling group, -100 without one.
int GroupNice() {
  std::ifstream in("/proc/self/autogroup");
  std::string line;
  if (!std::getline(in, line)) return -100;
  const auto at = line.find(" nice ");
  return at == std::string::npos ? -100 : std::stoi(line.substr(at + 6));
}

bool KernelHasGroups() { return ::access("/proc/self/autogroup", F_OK) == 0; }

std::string Describe(const ProcessorShare& s) {
  return "nice " + std::to_string(s.nice) + (s.changed ? ", changed" : ", kept: " + s.note) +
         ", group " + std::to_string(GroupNice());
}

// Runs `body` in a new session (the change stays there) and returns what it
// wrote: depth 0, the session's leader runs it; 1, its child; 2, that one's
// child.
std::string InSession(int depth, const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    ::setsid();  // a new session, without a controlling terminal
    for (int i = 0; i < depth; ++i) {
      const pid_t next = ::fork();
      if (next != 0) {
        int status = 0;
        ::waitpid(next, &status, 0);
        ::_exit(0);
      }
    }
    const std::string text = body();
    [[maybe_unused]] const ssize_t n = ::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(ProcessorShare, AServicesOwnSessionYieldsAndNeverBacksUp) {
  if (!KernelHasGroups()) {
    EXPECT_EQ(InSession(0, [] { return Describe(YieldProcessors(7)); }),
              "nice 7, kept: no automatic process groups in this kernel, group -100");
    return;
  }
  // Led by the process itself (systemd's services), by its parent (the
  // supervisor's), by neither (a process the service started, say).
  struct Case {
    int depth;
    const char* expected;
  } cases[] = {
      {0, "nice 7, changed, group 7 | nice 3, kept: the group's nice value is 7 already, group 7 | "
          "nice 19, changed, group 19 | nice 0, kept: nice 0 asked for, group 19"},
      {1, "nice 7, changed, group 7 | nice 3, kept: the group's nice value is 7 already, group 7 | "
          "nice 19, changed, group 19 | nice 0, kept: nice 0 asked for, group 19"},
      {2, "nice 7, kept: not a service's own session, group 0 | nice 3, kept: not a service's own "
          "session, group 0 | nice 19, kept: not a service's own session, group 0 | nice 0, kept: "
          "nice 0 asked for, group 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InSession(c.depth,
                        [] {
                          std::string seen = Describe(YieldProcessors(7));
                          for (int nice : {3, 40, 0}) seen += " | " + Describe(YieldProcessors(nice));
                          return seen;
                        }),
              c.expected)
        << "depth " << c.depth;
  }
}

}  // namespace

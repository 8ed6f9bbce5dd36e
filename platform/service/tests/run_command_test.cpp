#include "platform/service/internal/run_command.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using qm::service::internal::RunCommand;
using qm::service::internal::SetPollForTesting;

int g_pollCalls = 0;

int failingPoll(pollfd*, nfds_t, int) {
  ++g_pollCalls;
  errno = ENOMEM;
  return -1;
}

TEST(RunCommand, CollectsOutputAndExitStatus) {
  const auto r = RunCommand({"/bin/sh", "-c", "echo hello; exit 3"}, 5000);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.output, "hello\n");
}

// A wait that fails for good is reported at once, not retried until the
// time limit; the program is ended.
TEST(RunCommand, AFailingWaitGivesUp) {
  g_pollCalls = 0;
  SetPollForTesting(failingPoll);
  const auto r = RunCommand({"/bin/sleep", "30"}, 500);
  SetPollForTesting(nullptr);
  EXPECT_TRUE(r.started);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.errorNumber, ENOMEM);
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(g_pollCalls, 1);
}

}  // namespace

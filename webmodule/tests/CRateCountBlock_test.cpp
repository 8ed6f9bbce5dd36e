#include "webmodule/CRateCountBlock.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/testing/other_user.h"

namespace {

constexpr DWORD kClient = 0xC0000201;  // 192.0.2.1
const ASBlocker::Limits kThreeIn60{3, 60};

// The path of the file behind this process's view of a block: the one
// mapping of the block's size in the namespace's object folder.
std::string BlockFile() {
  const std::string folder = qm::kernel::ObjectFolder();
  const long page = ::sysconf(_SC_PAGESIZE);
  const unsigned long size = (CRateCountBlock::kBlockSize + page - 1) / page * page;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2 || to - from != size) continue;
    const size_t path = line.find(folder);
    if (path != std::string::npos) return line.substr(path);
  }
  return "";
}

// Runs body in a child process (as a member of the system's group, when
// there is one and we are root) and answers its exit code.
int AsMember(const std::function<int()>& body) {
  const group* g = ::getgrnam("quillmarch");
  if (::geteuid() == 0 && g != nullptr) return qm::testing::RunAsNobody(body, g->gr_gid);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class RateCountBlockTest : public ::testing::Test {
 protected:
  std::time_t now = 1700000000;
  CRateCountBlock block{[this] { return now; }};
  const std::uint64_t rule = CRateCountBlock::RuleKey("/login.asp", kThreeIn60);

  void SetUp() override { ASSERT_TRUE(block.Open()); }
  bool Attempt(DWORD client = kClient) {
    return block.RegisterAttempt(rule, kThreeIn60, client).value_or(false);
  }
};

// The repeat-offender counter's answers, offence by offence.
TEST_F(RateCountBlockTest, CountsAsTheRepeatOffenderCounterDoes) {
  const struct {
    const char* name;
    std::vector<int> at;          // seconds after the first offence
    std::vector<bool> answers;
  } cases[] = {
      {"the third within the window", {0, 10, 20, 25}, {false, false, true, false}},
      {"a window that ran out starts again", {0, 10, 100, 110, 120}, {false, false, false, false, true}},
      {"the window's last second still counts", {0, 30, 60}, {false, false, true}},
  };
  DWORD client = kClient;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++client;
    const std::time_t start = now;
    for (size_t i = 0; i < c.at.size(); ++i) {
      now = start + c.at[i];
      EXPECT_EQ(Attempt(client), c.answers[i]) << c.at[i];
    }
    now += 1000;
  }
  // Clients and rules count apart; the URL's case does not matter.
  EXPECT_EQ(rule, CRateCountBlock::RuleKey("/LOGIN.asp", kThreeIn60));
  EXPECT_NE(rule, CRateCountBlock::RuleKey("/login.asp", ASBlocker::Limits{3, 61}));
  EXPECT_FALSE(Attempt(1));
  EXPECT_FALSE(Attempt(1));
  EXPECT_FALSE(Attempt(2));
  EXPECT_EQ(block.AttemptCount(rule, 1), 2);
  EXPECT_EQ(block.AttemptCount(rule + 1, 1), 0);
  EXPECT_EQ(block.Repairs(), 0u);
}

// Every process that opens the block counts in it: a client whose requests
// are spread over several processes is counted as one, exactly, however many
// threads count at once.
TEST_F(RateCountBlockTest, ProcessesAndThreadsCountTogether) {
  constexpr int kProcesses = 3, kThreads = 4, kEach = 500;
  const ASBlocker::Limits limits{7, 3600};
  const std::uint64_t key = CRateCountBlock::RuleKey("/p", limits);
  int pipes[2];
  ASSERT_EQ(::pipe(pipes), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipes[0]);
      CRateCountBlock own{[] { return std::time_t{1700000000}; }};
      if (!own.Open()) ::_exit(1);
      std::atomic<int> hits{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) {
            // A count that waited too long for a holder the scheduler put
            // aside is left out whole, so it is simply made again: what is
            // tested is that no count is lost or made twice.
            std::optional<bool> answer;
            for (int tries = 0; !answer; ++tries) {
              if (tries == 1000) std::abort();
              answer = own.RegisterAttempt(key, limits, kClient);
            }
            if (*answer) ++hits;
          }
        });
      }
      for (std::thread& t : threads) t.join();
      const int n = hits.load();
      if (::write(pipes[1], &n, sizeof n) != sizeof n) ::_exit(1);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(pipes[1]);
  int total = 0;
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    int n = 0;
    if (::read(pipes[0], &n, sizeof n) == sizeof n) total += n;
  }
  ::close(pipes[0]);
  constexpr int kAll = kProcesses * kThreads * kEach;
  EXPECT_EQ(total, kAll / 7);
  EXPECT_EQ(block.AttemptCount(key, kClient), kAll % 7);
}

// Whatever a member of the system's group does to the block costs counts
// and a logged repair, never the process: garbage in the header or in
// records, a lock word that never comes free, the file cut short.
TEST_F(RateCountBlockTest, DamageIsRepairedNotFatal) {
  const std::string file = BlockFile();
  ASSERT_FALSE(file.empty());
  struct Damage {
    const char* name;
    std::function<void(int fd)> act;
  } const damages[] = {
      {"garbage header", [](int fd) { ASSERT_EQ(::pwrite(fd, "garbage!garbage!", 16, 0), 16); }},
      {"garbage everywhere",
       [](int fd) {
         std::vector<char> junk(CRateCountBlock::kBlockSize);
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
       }},
      {"garbage in every lock word and record",
       [](int fd) {
         std::vector<char> junk(CRateCountBlock::kBlockSize - sizeof(CRateCountBlock::Header), '\x5a');
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), sizeof(CRateCountBlock::Header)),
                   static_cast<ssize_t>(junk.size()));
       }},
      {"cut to nothing", [](int fd) { ASSERT_EQ(::ftruncate(fd, 0), 0); }},
      {"cut in the middle",
       [](int fd) { ASSERT_EQ(::ftruncate(fd, CRateCountBlock::kBlockSize / 2), 0); }},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    now += 1000;
    EXPECT_FALSE(Attempt());
    const std::uint32_t before = block.Repairs();
    EXPECT_EQ(AsMember([&] {
                const int fd = ::open(file.c_str(), O_RDWR);
                if (fd < 0) return 1;
                d.act(fd);
                ::close(fd);
                return ::testing::Test::HasFailure() ? 2 : 0;
              }),
              0);
    // The next counts go on, in a repaired block; counting for many clients
    // touches every part of it (a cut part is only noticed when touched).
    EXPECT_FALSE(Attempt());
    EXPECT_FALSE(Attempt());
    EXPECT_TRUE(Attempt());
    for (DWORD client = 1; client <= 2000; ++client) Attempt(client);
    EXPECT_GT(block.Repairs(), before);
  }
}

// A holder that stopped inside its bucket (or a process that ended there)
// costs the others their count for a while, never their thread.
TEST_F(RateCountBlockTest, AStoppedHolderCostsACountNotAThread) {
  // The lock word of the bucket this rule and client count in, held by a
  // process that stops while holding it.
  const pid_t holder = ::fork();
  if (holder == 0) {
    CRateCountBlock own;
    if (!own.Open()) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, WUNTRACED), holder);
  const std::string file = BlockFile();
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // Every lock word: whichever bucket the count uses is held.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t word = static_cast<std::uint64_t>(holder) << 32 |
                             static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
  for (std::uint32_t b = 0; b < CRateCountBlock::kBuckets; ++b) {
    const off_t at = sizeof(CRateCountBlock::Header) + off_t(b) * sizeof(CRateCountBlock::Bucket);
    ASSERT_EQ(::pwrite(fd, &word, sizeof word, at), static_cast<ssize_t>(sizeof word));
  }
  ::close(fd);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(block.RegisterAttempt(rule, kThreeIn60, kClient).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Past the stale bound the hold is taken over and counting goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(CRateCountBlock::kStaleLockMs + 100));
  EXPECT_FALSE(Attempt());
  EXPECT_FALSE(Attempt());
  EXPECT_TRUE(Attempt());
  ::kill(holder, SIGKILL);
  ::waitpid(holder, &status, 0);
}

// A block of the name that is not ours (another size) is not used.
TEST(RateCountBlock, ABlockOfAnotherSizeIsNotUsed) {
  qm::kernel::UniqueHandle squatter(
      CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "squatted_counts"));
  ASSERT_TRUE(squatter);
  CRateCountBlock block(nullptr, "squatted_counts");
  EXPECT_FALSE(block.Open());
  EXPECT_FALSE(block.IsOpen());
  EXPECT_FALSE(block.RegisterAttempt(1, kThreeIn60, kClient).has_value());
}

}  // namespace

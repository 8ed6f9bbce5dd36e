#include "Common/foundation/CLockable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

class CountingLockable : public CLockable {
 public:
  void Lock() override {
    CLockable::Lock();
    ++locks;
  }
  void Unlock() override {
    ++unlocks;
    CLockable::Unlock();
  }
  int locks = 0;
  int unlocks = 0;
};

TEST(CLockable, CounterStartsAtMinusOne) {
  CLockable l;
  EXPECT_EQ(l.AddRef(), 0);
  EXPECT_EQ(l.AddRef(), 1);
  EXPECT_EQ(l.Release(), 0);
  EXPECT_EQ(l.Release(), -1);
  EXPECT_EQ(l.Release(), -2);
}

TEST(CLockable, LockIsRecursiveAndExcludesOtherThreads) {
  CLockable l;
  l.Lock();
  l.Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CLockableGuard g(&l);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  l.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(entered.load());
  l.Unlock();
  other.join();
  EXPECT_TRUE(entered.load());
}

TEST(CLockableGuard, LocksOnceAndUnlocksOnce) {
  CountingLockable l;
  {
    CLockableGuard g(&l, false);
    EXPECT_EQ(l.locks, 0);
    g.Lock();
    g.Lock();
    EXPECT_EQ(l.locks, 1);
    g.Unlock();
    g.Unlock();
    EXPECT_EQ(l.unlocks, 1);
    g.Lock();
  }
  EXPECT_EQ(l.locks, 2);
  EXPECT_EQ(l.unlocks, 2);

  CLockableGuard none(nullptr);
  none.Lock();
  none.Unlock();
  EXPECT_FALSE(none.IsLocked());
}

}  // namespace

#include "webmodule/CReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the condition holds; false after 10 s.
template <typename F>
bool Eventually(F f) {
  for (int i = 0; i < 10000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The order in which threads got the lock.
class Journal {
 public:
  void Add(const std::string& who) {
    std::lock_guard<std::mutex> g(m);
    order.push_back(who);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> g(m);
    return order;
  }

 private:
  std::mutex m;
  std::vector<std::string> order;
};

TEST(CReadWriteLock, ReaderNeverOvertakesAWaitingWriter) {
  CReadWriteLock lock;
  Journal journal;
  lock.WaitToRead();  // the first reader holds the lock

  std::thread writer([&] {
    CWriteLock w(lock);
    journal.Add("writer");
    std::this_thread::sleep_for(20ms);  // a reader that overtook would show up now
    journal.Add("writer done");
  });
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 1; }));

  // Readers arriving while the writer waits queue behind it, though the lock
  // is held only for reading.
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      CReadLock r(lock);
      journal.Add("reader");
    });
  }
  ASSERT_TRUE(Eventually([&] { return lock.WaitingReaders() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(journal.Get().empty());
  EXPECT_EQ(lock.Active(), 1);

  lock.Done();
  writer.join();
  for (auto& t : readers) t.join();
  const auto order = journal.Get();
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[0], "writer");
  EXPECT_EQ(order[1], "writer done");
  EXPECT_EQ(lock.Active(), 0);
}

TEST(CReadWriteLock, WaitingReadersEnterTogether) {
  constexpr int kReaders = 6;
  CReadWriteLock lock;
  lock.WaitToWrite();

  // Every reader, once in, waits for all the others to be in too: that only
  // finishes when the hand-over let them in at the same time.
  std::latch allIn(kReaders);
  std::atomic<int> together{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      CReadLock r(lock);
      allIn.count_down();
      if (Eventually([&] { return allIn.try_wait(); })) ++together;
    });
  }
  ASSERT_TRUE(Eventually([&] { return lock.WaitingReaders() == kReaders; }));
  lock.Done();
  for (auto& t : readers) t.join();
  EXPECT_EQ(together.load(), kReaders);
  EXPECT_EQ(lock.Active(), 0);
  EXPECT_EQ(lock.WaitingReaders(), 0);
}

TEST(CReadWriteLock, AFinishingHolderWakesOneWriterBeforeAnyReader) {
  CReadWriteLock lock;
  Journal journal;
  lock.WaitToWrite();

  std::thread reader([&] {
    CReadLock r(lock);
    journal.Add("reader");
  });
  ASSERT_TRUE(Eventually([&] { return lock.WaitingReaders() == 1; }));
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      CWriteLock w(lock);
      journal.Add("writer");
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(lock.Active(), -1);
    });
  }
  ASSERT_TRUE(Eventually([&] { return lock.WaitingWriters() == 2; }));

  lock.Done();
  for (auto& t : writers) t.join();
  reader.join();
  // The reader waited first, yet both writers went ahead of it.
  EXPECT_EQ(journal.Get(), (std::vector<std::string>{"writer", "writer", "reader"}));
}

TEST(CReadWriteLock, GuardsReleaseAndUnlockEarly) {
  CReadWriteLock lock;
  {
    CReadLock a(lock);
    CReadLock b(lock);
    EXPECT_EQ(lock.Active(), 2);
    a.Unlock();
    EXPECT_EQ(lock.Active(), 1);
    a.Unlock();  // a second Unlock releases nothing
    EXPECT_EQ(lock.Active(), 1);
  }
  EXPECT_EQ(lock.Active(), 0);
  {
    CWriteLock w(lock);
    EXPECT_EQ(lock.Active(), -1);
  }
  EXPECT_EQ(lock.Active(), 0);
  {
    CReadLock notHeld(lock, false);
    CWriteLock notHeldW(lock, false);
    EXPECT_EQ(lock.Active(), 0);
  }
  EXPECT_EQ(lock.Active(), 0);
}

// Many threads mixing reads and writes: a writer is always alone, readers
// never meet a writer, and nobody is left waiting.
TEST(CReadWriteLock, ContentionKeepsWritersAlone) {
  CReadWriteLock lock;
  std::atomic<int> readersIn{0};
  std::atomic<int> writersIn{0};
  std::atomic<bool> fault{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 5 == 0) {
          CWriteLock w(lock);
          if (writersIn.fetch_add(1) != 0 || readersIn.load() != 0) fault = true;
          writersIn.fetch_sub(1);
        } else {
          CReadLock r(lock);
          readersIn.fetch_add(1);
          if (writersIn.load() != 0) fault = true;
          readersIn.fetch_sub(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(fault.load());
  EXPECT_EQ(lock.Active(), 0);
  EXPECT_EQ(lock.WaitingReaders(), 0);
  EXPECT_EQ(lock.WaitingWriters(), 0);
}

}  // namespace

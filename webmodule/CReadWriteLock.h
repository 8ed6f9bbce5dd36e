// CReadWriteLock: a lock that many readers or one writer may hold, writers
// first. A reader never overtakes a waiting writer; the holder that frees the
// lock hands it to one waiting writer, or, when no writer waits, to every
// reader waiting at that moment, all at once.
//
// std::shared_mutex cannot stand in: its glibc rwlock lets new readers in
// while a writer waits, so a steady stream of requests would starve a reload.
// The hand-over is explicit instead: Done gives the lock to the waiters
// before it wakes them. Each waiter draws a ticket and enters when its ticket
// is served, so a thread arriving between the release and the wake-up can
// neither slip in ahead of them nor take a place granted to another.
//
// A reader that finds no writer holding or waiting enters by one atomic
// increment, without the mutex: the state a request's reads cross on every
// thread is one word. A writer closes that way first (readers then queue as
// above) and waits until the readers who entered by it have left; the last
// of them hands the lock on.
//
// CReadLock / CWriteLock: scope guards over a CReadWriteLock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class CReadWriteLock {
 public:
  CReadWriteLock() = default;
  CReadWriteLock(const CReadWriteLock&) = delete;
  CReadWriteLock& operator=(const CReadWriteLock&) = delete;

  void WaitToRead();
  void WaitToWrite();
  // Releases one hold (a reader's or the writer's).
  void Done();

  // For tests and diagnostics: the numbers as they stand.
  int WaitingReaders() const;
  int WaitingWriters() const;
  // Above 0: that many readers hold the lock; -1: one writer; 0: free.
  int Active() const;

 private:
  // Readers that entered without the mutex, and the bit that closes that
  // way while a writer holds the lock or waits for it.
  static constexpr std::uint32_t kClosed = 0x80000000u;
  static constexpr std::uint32_t kFastCount = kClosed - 1;

  // With m_cs held: when nobody holds the lock, gives it to a waiting writer
  // or to every waiting reader, and opens the fast way when no writer holds
  // or waits.
  void HandOverLocked(int& wakeReaders, bool& wakeWriter);
  void Wake(int wakeReaders, bool wakeWriter);

  std::atomic<std::uint32_t> m_fast{0};
  mutable std::mutex m_cs;
  std::condition_variable m_readersSem;
  std::condition_variable m_writersSem;
  // Tickets drawn by waiting readers and writers, and the first ticket not
  // yet let in; a waiter enters once its ticket is below the served mark.
  unsigned long long m_readerTickets = 0;
  unsigned long long m_readersServed = 0;
  unsigned long long m_writerTickets = 0;
  unsigned long long m_writersServed = 0;
  int m_waitingReaders = 0;
  int m_waitingWriters = 0;
  int m_active = 0;  // holders that entered under m_cs: readers, or -1 for the writer
};

class CReadLock {
 public:
  explicit CReadLock(CReadWriteLock& lock, bool acquire = true);
  ~CReadLock();
  CReadLock(const CReadLock&) = delete;
  CReadLock& operator=(const CReadLock&) = delete;

  // Releases the hold early; the destructor then does nothing.
  void Unlock();

 private:
  CReadWriteLock& m_lock;
  bool m_held = false;
};

class CWriteLock {
 public:
  explicit CWriteLock(CReadWriteLock& lock, bool acquire = true);
  ~CWriteLock();
  CWriteLock(const CWriteLock&) = delete;
  CWriteLock& operator=(const CWriteLock&) = delete;

 private:
  CReadWriteLock& m_lock;
  bool m_held = false;
};

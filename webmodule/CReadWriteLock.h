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
// CReadLock / CWriteLock: scope guards over a CReadWriteLock.
#pragma once

#include <condition_variable>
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
  int m_active = 0;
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

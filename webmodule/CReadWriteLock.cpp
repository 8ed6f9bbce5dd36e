#include "webmodule/CReadWriteLock.h"

void CReadWriteLock::WaitToRead() {
  std::uint32_t state = m_fast.load(std::memory_order_relaxed);
  while ((state & kClosed) == 0 && (state & kFastCount) != kFastCount) {
    if (m_fast.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return;
    }
  }
  std::unique_lock<std::mutex> lock(m_cs);
  if (m_active < 0 || m_waitingWriters > 0) {
    ++m_waitingReaders;
    // Done counts this reader into the active count when it serves the ticket.
    const unsigned long long ticket = m_readerTickets++;
    m_readersSem.wait(lock, [this, ticket] { return ticket < m_readersServed; });
  } else {
    ++m_active;
  }
}

void CReadWriteLock::WaitToWrite() {
  std::unique_lock<std::mutex> lock(m_cs);
  // From here on readers take the queue; those already in are waited for.
  const std::uint32_t state = m_fast.fetch_or(kClosed, std::memory_order_acq_rel);
  if (m_active != 0 || (state & kFastCount) != 0) {
    ++m_waitingWriters;
    const unsigned long long ticket = m_writerTickets++;
    m_writersSem.wait(lock, [this, ticket] { return ticket < m_writersServed; });
  } else {
    m_active = -1;
  }
}

void CReadWriteLock::Done() {
  // Readers are alike: any reader's release may take one from the fast
  // count. A writer never holds the lock while that count is above 0.
  std::uint32_t state = m_fast.load(std::memory_order_relaxed);
  while ((state & kFastCount) != 0) {
    if (m_fast.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
      if ((state & kClosed) == 0 || (state & kFastCount) != 1) return;
      // The last fast reader left while a writer waits: hand the lock on.
      int wakeReaders = 0;
      bool wakeWriter = false;
      {
        std::lock_guard<std::mutex> lock(m_cs);
        HandOverLocked(wakeReaders, wakeWriter);
      }
      Wake(wakeReaders, wakeWriter);
      return;
    }
  }
  int wakeReaders = 0;
  bool wakeWriter = false;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_active > 0) {
      --m_active;
    } else if (m_active < 0) {
      ++m_active;
    }
    HandOverLocked(wakeReaders, wakeWriter);
  }
  Wake(wakeReaders, wakeWriter);
}

void CReadWriteLock::HandOverLocked(int& wakeReaders, bool& wakeWriter) {
  if (m_active != 0 || (m_fast.load(std::memory_order_acquire) & kFastCount) != 0) return;
  if (m_waitingWriters > 0) {
    m_active = -1;
    --m_waitingWriters;
    ++m_writersServed;
    wakeWriter = true;
    return;
  }
  if (m_waitingReaders > 0) {
    m_active = m_waitingReaders;
    wakeReaders = m_waitingReaders;
    m_readersServed = m_readerTickets;
    m_waitingReaders = 0;
  }
  // No writer holds or waits.
  m_fast.fetch_and(~kClosed, std::memory_order_release);
}

void CReadWriteLock::Wake(int wakeReaders, bool wakeWriter) {
  if (wakeWriter) {
    // Every waiting writer checks its ticket; only the served one goes on.
    m_writersSem.notify_all();
  } else if (wakeReaders > 0) {
    m_readersSem.notify_all();
  }
}

int CReadWriteLock::WaitingReaders() const {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_waitingReaders;
}

int CReadWriteLock::WaitingWriters() const {
  std::lock_guard<std::mutex> lock(m_cs);
  return m_waitingWriters;
}

int CReadWriteLock::Active() const {
  std::lock_guard<std::mutex> lock(m_cs);
  if (m_active < 0) return m_active;
  return m_active + static_cast<int>(m_fast.load(std::memory_order_acquire) & kFastCount);
}

CReadLock::CReadLock(CReadWriteLock& lock, bool acquire) : m_lock(lock) {
  if (acquire) {
    m_lock.WaitToRead();
    m_held = true;
  }
}

CReadLock::~CReadLock() { Unlock(); }

void CReadLock::Unlock() {
  if (m_held) {
    m_held = false;
    m_lock.Done();
  }
}

CWriteLock::CWriteLock(CReadWriteLock& lock, bool acquire) : m_lock(lock) {
  if (acquire) {
    m_lock.WaitToWrite();
    m_held = true;
  }
}

CWriteLock::~CWriteLock() {
  if (m_held) {
    m_lock.Done();
  }
}

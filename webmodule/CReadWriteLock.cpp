#include "webmodule/CReadWriteLock.h"

void CReadWriteLock::WaitToRead() {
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
  if (m_active != 0) {
    ++m_waitingWriters;
    const unsigned long long ticket = m_writerTickets++;
    m_writersSem.wait(lock, [this, ticket] { return ticket < m_writersServed; });
  } else {
    m_active = -1;
  }
}

void CReadWriteLock::Done() {
  int wakeReaders = 0;
  bool wakeWriter = false;
  {
    std::lock_guard<std::mutex> lock(m_cs);
    if (m_active > 0) {
      --m_active;
    } else if (m_active < 0) {
      ++m_active;
    }
    if (m_active == 0) {
      if (m_waitingWriters > 0) {
        m_active = -1;
        --m_waitingWriters;
        ++m_writersServed;
        wakeWriter = true;
      } else if (m_waitingReaders > 0) {
        m_active = m_waitingReaders;
        wakeReaders = m_waitingReaders;
        m_readersServed = m_readerTickets;
        m_waitingReaders = 0;
      }
    }
  }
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
  return m_active;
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

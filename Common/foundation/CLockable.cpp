#include "Common/foundation/CLockable.h"

CLockable::~CLockable() = default;

void CLockable::Lock() { m_lock.lock(); }

void CLockable::Unlock() { m_lock.unlock(); }

LONG CLockable::AddRef() { return m_refCount.fetch_add(1) + 1; }

LONG CLockable::Release() { return m_refCount.fetch_sub(1) - 1; }

CLockableGuard::CLockableGuard(CLockable* lockable, bool lockNow) : m_lockable(lockable) {
  if (lockNow) Lock();
}

CLockableGuard::~CLockableGuard() { Unlock(); }

void CLockableGuard::Lock() {
  if (!m_locked && m_lockable != nullptr) {
    m_lockable->Lock();
    m_locked = true;
  }
}

void CLockableGuard::Unlock() {
  if (m_locked && m_lockable != nullptr) {
    m_locked = false;
    m_lockable->Unlock();
  }
}

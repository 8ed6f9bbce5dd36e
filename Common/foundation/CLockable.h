// CLockable: an object that can be locked and that carries a reference count.
// CLockableGuard: holds the lock of one CLockable for a scope.
//
// The lock is recursive: the thread that holds it may lock again, so a
// method that holds the lock may call another locking method of the same
// object. The counter starts at -1 and only counts (AddRef on a new object
// answers 0); nothing is destroyed at any value.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/base/win_types.h"

class CLockable {
 public:
  CLockable() = default;
  CLockable(const CLockable&) = delete;
  CLockable& operator=(const CLockable&) = delete;
  virtual ~CLockable();

  // Blocks until the lock is free (or already held by this thread).
  virtual void Lock();
  virtual void Unlock();
  // Atomic increment / decrement; each answers the new value.
  virtual LONG AddRef();
  virtual LONG Release();

 private:
  std::recursive_mutex m_lock;
  std::atomic<LONG> m_refCount{-1};
};

class CLockableGuard {
 public:
  // Locks at once unless lockNow is false. A null lockable makes a guard
  // that does nothing.
  explicit CLockableGuard(CLockable* lockable, bool lockNow = true);
  CLockableGuard(const CLockableGuard&) = delete;
  CLockableGuard& operator=(const CLockableGuard&) = delete;
  ~CLockableGuard();

  // Lock takes the lock unless this guard already holds it; Unlock releases
  // it once however often it is called.
  void Lock();
  void Unlock();
  bool IsLocked() const { return m_locked; }

 private:
  CLockable* m_lockable;
  bool m_locked = false;
};

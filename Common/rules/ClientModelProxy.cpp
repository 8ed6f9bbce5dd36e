#include "Common/rules/ClientModelProxy.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/SharedMemory.h"
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr const char* kBlockName = "Global\\RMMODELPROXYMEM";
constexpr const char* kUnlockName = "Global\\RMMPMEM_UNLOCK";
constexpr const char* kSaveName = "Global\\RMMPMEM_SAVE";

std::atomic<DWORD> g_lockTimeout{10000};

// The publisher's events in this process (see UsePublisherEvents).
std::shared_mutex g_publisherLock;
HANDLE g_publisherUnlock = nullptr;
HANDLE g_publisherSave = nullptr;

// The lock and save events for one call: the publisher's when it runs in
// this process (held for the call), else opened by name.
struct ModelEvents {
  std::shared_lock<std::shared_mutex> publisher{g_publisherLock};
  qm::kernel::UniqueHandle openedUnlock;
  qm::kernel::UniqueHandle openedSave;
  HANDLE unlock = nullptr;
  HANDLE save = nullptr;

  // False (with the thread's last error) when the lock event is not there.
  bool Open(bool withSave) {
    if (g_publisherUnlock != nullptr) {
      unlock = g_publisherUnlock;
      save = g_publisherSave;
      return true;
    }
    publisher.unlock();
    openedUnlock.reset(OpenEvent(EVENT_ALL_ACCESS, FALSE, kUnlockName));
    if (!openedUnlock) return false;
    unlock = openedUnlock.get();
    if (withSave) {
      openedSave.reset(OpenEvent(EVENT_ALL_ACCESS, FALSE, kSaveName));
      save = openedSave.get();
    }
    return true;
  }
};

}  // namespace

void ClientModelProxy::UsePublisherEvents(HANDLE unlock, HANDLE save) {
  std::unique_lock<std::shared_mutex> lock(g_publisherLock);
  g_publisherUnlock = unlock;
  g_publisherSave = save;
}

void ClientModelProxy::ForgetPublisherEvents(HANDLE unlock) {
  std::unique_lock<std::shared_mutex> lock(g_publisherLock);
  if (g_publisherUnlock != unlock) return;
  g_publisherUnlock = nullptr;
  g_publisherSave = nullptr;
}

DWORD ClientModelProxy::LockTimeout() { return g_lockTimeout.load(); }
void ClientModelProxy::SetLockTimeoutForTest(DWORD ms) { g_lockTimeout.store(ms); }

HRESULT ClientModelProxy::GetModel(std::string& text) {
  ModelEvents events;
  if (!events.Open(false)) {
    DWORD err = GetLastError();
    g_Logger.logEvent(ProLogger::eError,
                      "ClientModelProxy::GetModel() failed to OpenEvent, error=%#x",
                      static_cast<unsigned>(err));
    return HRESULT_FROM_WIN32(err);
  }
  const HANDLE unlock = events.unlock;
  DWORD wait = WaitForSingleObject(unlock, LockTimeout());
  if (wait == WAIT_TIMEOUT) {
    g_Logger.logEvent(ProLogger::eError, "ClientModelProxy::GetModel() failed with timeout");
    return E_FAIL;
  }
  if (wait != WAIT_OBJECT_0) return E_FAIL;
  g_Logger.debug("ClientModelProxy::GetModel()");
  try {
    std::string read;
    if (!SharedMemory::Instance().Get(kBlockName, read)) {
      g_Logger.logEvent(ProLogger::eError,
                        "ClientModelProxy::GetModel() failed to read shared memory");
      _com_issue_error(E_FAIL);
    }
    text = std::move(read);
    SetEvent(unlock);
    return S_OK;
  } catch (const _com_error& e) {
    SetEvent(unlock);
    g_Logger.logEvent(ProLogger::eError, "ClientModelProxy::GetModel() failed with error %x, %s",
                      static_cast<unsigned>(e.Error()), e.ErrorMessage());
    return e.Error();
  }
}

HRESULT ClientModelProxy::PutModel(std::string_view text) {
  g_Logger.debug("ClientModelProxy::PutModel()");
  ModelEvents events;
  if (!events.Open(true)) {
    DWORD err = GetLastError();
    g_Logger.logEvent(ProLogger::eError,
                      "ClientModelProxy::PutModel() failed to OpenEvent, error=%#x",
                      static_cast<unsigned>(err));
    return HRESULT_FROM_WIN32(err);
  }
  if (events.save == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  const HANDLE unlock = events.unlock;
  DWORD wait = WaitForSingleObject(unlock, LockTimeout());
  if (wait == WAIT_TIMEOUT) {
    g_Logger.logEvent(ProLogger::eError, "ClientModelProxy::PutModel() failed with timeout");
    return E_FAIL;
  }
  if (wait != WAIT_OBJECT_0) return E_FAIL;
  g_Logger.debug("ClientModelProxy::PutModel()");
  try {
    // The text and its NUL must fit the block; a longer one is refused whole.
    if (text.size() > MMF::kMaxText ||
        !SharedMemory::Instance().Put(kBlockName, std::string(text))) {
      g_Logger.logEvent(ProLogger::eError,
                        "ClientModelProxy::PutModel() failed to write shared memory");
      _com_issue_error(E_FAIL);
    }
  } catch (const _com_error& e) {
    SetEvent(unlock);
    g_Logger.logEvent(ProLogger::eError, "ClientModelProxy::PutModel() failed with error %x, %s",
                      static_cast<unsigned>(e.Error()), e.ErrorMessage());
    return e.Error();
  }
  // The store request goes before the lock is given back, so the service's
  // worker takes the lock right after this writer.
  SetEvent(events.save);
  SetEvent(unlock);
  return S_OK;
}

HRESULT ClientModelProxy::GetModel(BSTR* text) {
  if (!text) return E_POINTER;
  std::string utf8;
  HRESULT hr = GetModel(utf8);
  if (SUCCEEDED(hr)) *text = qm::AllocBstr(utf8);
  return hr;
}

HRESULT ClientModelProxy::PutModel(const OLECHAR* text) { return PutModel(qm::BstrToUtf8(text)); }

#include "Common/rules/ClientModelProxy.h"

#include <atomic>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/SharedMemory.h"
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr const char* kBlockName = "Global\\RMMODELPROXYMEM";
constexpr const char* kUnlockName = "Global\\RMMPMEM_UNLOCK";
constexpr const char* kSaveName = "Global\\RMMPMEM_SAVE";

std::atomic<DWORD> g_lockTimeout{10000};

}  // namespace

DWORD ClientModelProxy::LockTimeout() { return g_lockTimeout.load(); }
void ClientModelProxy::SetLockTimeoutForTest(DWORD ms) { g_lockTimeout.store(ms); }

HRESULT ClientModelProxy::GetModel(std::string& text) {
  qm::kernel::UniqueHandle unlock(OpenEvent(EVENT_ALL_ACCESS, FALSE, kUnlockName));
  if (!unlock) {
    DWORD err = GetLastError();
    g_Logger.logEvent(ProLogger::eError,
                      "ClientModelProxy::GetModel() failed to OpenEvent, error=%#x",
                      static_cast<unsigned>(err));
    return HRESULT_FROM_WIN32(err);
  }
  DWORD wait = WaitForSingleObject(unlock.get(), LockTimeout());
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
    SetEvent(unlock.get());
    return S_OK;
  } catch (const _com_error& e) {
    SetEvent(unlock.get());
    g_Logger.logEvent(ProLogger::eError, "ClientModelProxy::GetModel() failed with error %x, %s",
                      static_cast<unsigned>(e.Error()), e.ErrorMessage());
    return e.Error();
  }
}

HRESULT ClientModelProxy::PutModel(std::string_view text) {
  g_Logger.debug("ClientModelProxy::PutModel()");
  qm::kernel::UniqueHandle unlock(OpenEvent(EVENT_ALL_ACCESS, FALSE, kUnlockName));
  if (!unlock) {
    DWORD err = GetLastError();
    g_Logger.logEvent(ProLogger::eError,
                      "ClientModelProxy::PutModel() failed to OpenEvent, error=%#x",
                      static_cast<unsigned>(err));
    return HRESULT_FROM_WIN32(err);
  }
  qm::kernel::UniqueHandle save(OpenEvent(EVENT_ALL_ACCESS, FALSE, kSaveName));
  if (!save) return HRESULT_FROM_WIN32(GetLastError());
  DWORD wait = WaitForSingleObject(unlock.get(), LockTimeout());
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
    save.reset();
    SetEvent(unlock.get());
    g_Logger.logEvent(ProLogger::eError, "ClientModelProxy::PutModel() failed with error %x, %s",
                      static_cast<unsigned>(e.Error()), e.ErrorMessage());
    return e.Error();
  }
  // The store request goes before the lock is given back, so the service's
  // worker takes the lock right after this writer.
  SetEvent(save.get());
  save.reset();
  SetEvent(unlock.get());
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

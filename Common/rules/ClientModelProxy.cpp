#include "Common/rules/ClientModelProxy.h"

#include <atomic>

#include "Common/foundation/ProLogger.h"

namespace {
std::atomic<DWORD> g_lockTimeout{10000};
}

DWORD ClientModelProxy::LockTimeout() { return g_lockTimeout.load(); }
void ClientModelProxy::SetLockTimeoutForTest(DWORD ms) { g_lockTimeout.store(ms); }

// Until the named kernel objects are available in this build the service's
// lock event can never be found: both calls answer as without the service.
HRESULT ClientModelProxy::GetModel(std::string& text) {
  text.clear();
  g_Logger.logEvent(ProLogger::eError,
                    "ClientModelProxy::GetModel() failed to OpenEvent, error=%#x",
                    static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

HRESULT ClientModelProxy::GetModel(BSTR* text) {
  if (!text) return E_POINTER;
  std::string utf8;
  HRESULT hr = GetModel(utf8);
  if (SUCCEEDED(hr)) *text = qm::AllocBstr(utf8);
  return hr;
}

HRESULT ClientModelProxy::PutModel(const OLECHAR* text) { return PutModel(qm::BstrToUtf8(text)); }

HRESULT ClientModelProxy::PutModel(std::string_view) {
  g_Logger.debug("ClientModelProxy::PutModel()");
  g_Logger.logEvent(ProLogger::eError,
                    "ClientModelProxy::PutModel() failed to OpenEvent, error=%#x",
                    static_cast<unsigned>(ERROR_FILE_NOT_FOUND));
  return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

#include "Common/rules/ClientModelProxy.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "Common/foundation/ProLogger.h"
#include "platform/base/paths.h"
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr const char* kBlockName = "Global\\RMMODELPROXYMEM";
constexpr const char* kUnlockName = "Global\\RMMPMEM_UNLOCK";
constexpr const char* kSaveName = "Global\\RMMPMEM_SAVE";
constexpr std::size_t kBlockSize = 0x100000;

std::atomic<DWORD> g_lockTimeout{10000};

// The block stays open in the process once it was read or written, so the
// text survives as long as any process of the system holds it. The handle
// belongs to the process (and namespace) that opened it: a forked child opens
// its own.
class ModelBlock {
 public:
  bool Read(std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    HANDLE mapping = Mapping(false);
    if (!mapping) return false;
    qm::kernel::MappedView view(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return false;
    std::size_t size = static_cast<std::size_t>(GetFileMappingSize(mapping));
    const char* data = view.as<const char>();
    const void* nul = std::memchr(data, '\0', size);
    text.assign(data, nul ? static_cast<const char*>(nul) - data : size);
    return true;
  }

  bool Write(std::string_view text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    HANDLE mapping = Mapping(true);
    if (!mapping) return false;
    std::size_t size = static_cast<std::size_t>(GetFileMappingSize(mapping));
    if (text.size() >= size) return false;
    qm::kernel::MappedView view(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view) return false;
    char* data = view.as<char>();
    std::memcpy(data, text.data(), text.size());
    data[text.size()] = '\0';
    return true;
  }

 private:
  // A writer creates the block when it is missing; a reader only opens it.
  HANDLE Mapping(bool create) {
    const pid_t pid = getpid();
    const std::string ns = qm::ObjectNamespace();
    if (m_handle && m_pid == pid && m_namespace == ns) return m_handle.get();
    if (m_pid != pid) m_handle.release();  // the parent's handle means nothing here
    m_handle.reset();
    HANDLE h = create ? CreateFileMapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                          static_cast<DWORD>(kBlockSize), kBlockName)
                      : OpenFileMapping(FILE_MAP_ALL_ACCESS, FALSE, kBlockName);
    if (!h) return nullptr;
    m_handle.reset(h);
    m_pid = pid;
    m_namespace = ns;
    return h;
  }

  std::mutex m_mutex;
  qm::kernel::UniqueHandle m_handle;
  pid_t m_pid = 0;
  std::string m_namespace;
};

ModelBlock& Block() {
  static ModelBlock* block = new ModelBlock();  // lives until the process ends
  return *block;
}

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
    if (!Block().Read(read)) {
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
    if (text.size() >= kBlockSize || !Block().Write(text)) {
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

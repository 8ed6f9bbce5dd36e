/*
 * Provides the memory functions for texts and streams passed across the interfaces, and keeps one
 * process-wide table of property-change handles. CreateNotifyHandle stores a sink under a new
 * number, MMCPropertyChangeNotify looks it up and calls it, and MMCFreeNotifyHandle removes it.
 * They all take the table's lock.
 */
#include "platform/mmc/mmc.h"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

// A size of 0 still asks for one byte, so null means failure only.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size ? size : 1); }
void CoTaskMemFree(void* memory) { std::free(memory); }

void ReleaseStgMedium(STGMEDIUM* medium) {
  if (!medium) return;
  if (medium->pstm) medium->pstm->Release();
  if (medium->pUnkForRelease) medium->pUnkForRelease->Release();
  medium->pstm = nullptr;
  medium->pUnkForRelease = nullptr;
}

namespace {

// Live notify handles. A handle is a number from this table, never an
// address, so a freed or forged handle is refused rather than followed.
struct NotifyHandles {
  std::mutex lock;
  LONG_PTR next = 1;
  std::map<LONG_PTR, std::shared_ptr<qm::mmc::PropertyChangeSink>> sinks;
};

NotifyHandles& Handles() {
  // Never deleted, so handles still work while other static objects are being destroyed.
  static NotifyHandles* handles = new NotifyHandles;
  return *handles;
}

}  // namespace

namespace qm::mmc {

LONG_PTR CreateNotifyHandle(PropertyChangeSink sink) {
  auto& h = Handles();
  std::lock_guard lock(h.lock);
  // Numbers only go up, so a freed handle does not come back for another sink.
  const LONG_PTR handle = h.next++;
  h.sinks.emplace(handle, std::make_shared<PropertyChangeSink>(std::move(sink)));
  return handle;
}

bool IsNotifyHandleLive(LONG_PTR handle) {
  auto& h = Handles();
  std::lock_guard lock(h.lock);
  return h.sinks.count(handle) != 0;
}

}  // namespace qm::mmc

HRESULT MMCPropertyChangeNotify(LONG_PTR lNotifyHandle, LPARAM param) {
  std::shared_ptr<qm::mmc::PropertyChangeSink> sink;
  {
    auto& h = Handles();
    std::lock_guard lock(h.lock);
    auto it = h.sinks.find(lNotifyHandle);
    if (it == h.sinks.end()) return E_INVALIDARG;
    sink = it->second;
  }
  // Called outside the lock, so a sink may create or free handles itself. The shared pointer keeps
  // it alive if its handle is freed meanwhile.
  if (*sink) (*sink)(param);
  return S_OK;
}

HRESULT MMCFreeNotifyHandle(LONG_PTR lNotifyHandle) {
  auto& h = Handles();
  std::lock_guard lock(h.lock);
  return h.sinks.erase(lNotifyHandle) ? S_OK : E_INVALIDARG;
}

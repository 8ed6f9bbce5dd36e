// Service control: stop a service with its dependants, start it, read its
// state, each through the service manager.
#include <atomic>
#include <chrono>
#include <thread>

#include "Common/foundation/CServiceHandle.h"
#include "Common/foundation/util.h"
#include "platform/service/service_manager.h"

namespace {

using qm::service::ServiceHandle;
using qm::service::ServiceManager;
using qm::service::ServiceStatus;

constexpr DWORD kBudgetMs = 20000;
constexpr DWORD kMinSleepMs = 10;  // a zero wait hint never spins

DWORD realTick() {
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}
void realSleep(DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<util_testing::TickFn> g_tick{&realTick};
std::atomic<util_testing::SleepFn> g_sleep{&realSleep};

DWORD tick() { return g_tick.load()(); }
void sleepFor(DWORD hint) { g_sleep.load()(hint < kMinSleepMs ? kMinSleepMs : hint); }
// Elapsed time as an unsigned difference, so a wrap of the counter does no harm.
bool overBudget(DWORD start) { return static_cast<DWORD>(tick() - start) > kBudgetMs; }

HRESULT fromWin32(DWORD code) { return HRESULT_FROM_WIN32(code); }
const HRESULT kTimeout = HRESULT_FROM_WIN32(ERROR_SERVICE_REQUEST_TIMEOUT);

HRESULT openService(ServiceManager& manager, const char* name, ServiceHandle& service) {
  if (name == nullptr) return fromWin32(ERROR_INVALID_PARAMETER);
  DWORD rc = ServiceManager::Open(manager);
  if (rc != ERROR_SUCCESS) return fromWin32(rc);
  rc = manager.OpenService(name, service);
  return rc == ERROR_SUCCESS ? S_OK : fromWin32(rc);
}

// Opens the service and reads its status.
HRESULT openWithStatus(ServiceManager& manager, const char* name, ServiceHandle& service,
                       ServiceStatus& status) {
  const HRESULT hr = openService(manager, name, service);
  if (FAILED(hr)) return hr;
  const DWORD rc = service.QueryStatus(status);
  return rc == ERROR_SUCCESS ? S_OK : fromWin32(rc);
}

// Waits, within the budget counted from start, until the service is stopped.
HRESULT waitStopped(const ServiceHandle& service, ServiceStatus status, DWORD start) {
  while (status.currentState != SERVICE_STOPPED) {
    sleepFor(status.waitHint);
    const DWORD rc = service.QueryStatus(status);
    if (rc != ERROR_SUCCESS) return fromWin32(rc);
    if (status.currentState == SERVICE_STOPPED) break;
    if (overBudget(start)) return kTimeout;
  }
  return S_OK;
}

}  // namespace

namespace util_testing {
void setServiceClock(TickFn tickFn, SleepFn sleepFn) {
  g_tick.store(tickFn ? tickFn : &realTick);
  g_sleep.store(sleepFn ? sleepFn : &realSleep);
}
}  // namespace util_testing

HRESULT stopService(const char* serviceName) {
  ServiceManager manager;
  ServiceHandle service;
  ServiceStatus status;
  HRESULT hr = openWithStatus(manager, serviceName, service, status);
  if (FAILED(hr)) return hr;
  DWORD rc = ERROR_SUCCESS;
  const DWORD start = tick();
  if (status.currentState == SERVICE_STOPPED) return S_OK;

  // Already stopping: wait for it.
  while (status.currentState == SERVICE_STOP_PENDING) {
    sleepFor(status.waitHint);
    rc = service.QueryStatus(status);
    if (rc != ERROR_SUCCESS) return fromWin32(rc);
    if (status.currentState == SERVICE_STOPPED) return S_OK;
    if (overBudget(start)) return kTimeout;
  }

  // The active dependants first, in the manager's order.
  std::vector<std::string> dependants;
  rc = service.ActiveDependents(dependants);
  if (rc != ERROR_SUCCESS) return fromWin32(rc);
  for (const std::string& name : dependants) {
    CServiceHandle dependant;
    rc = manager.OpenService(name, dependant.get());
    if (rc != ERROR_SUCCESS) return fromWin32(rc);
    ServiceStatus depStatus;
    rc = dependant.get().Stop(&depStatus);
    if (rc != ERROR_SUCCESS) return fromWin32(rc);
    hr = waitStopped(dependant.get(), depStatus, start);
    if (FAILED(hr)) return hr;
  }

  rc = service.Stop(&status);
  if (rc != ERROR_SUCCESS) return fromWin32(rc);
  return waitStopped(service, status, start);
}

HRESULT startService(const char* serviceName) {
  const DWORD start = tick();
  ServiceManager manager;
  ServiceHandle service;
  ServiceStatus status;
  HRESULT hr = openWithStatus(manager, serviceName, service, status);
  if (FAILED(hr)) return hr;
  DWORD rc = ERROR_SUCCESS;
  if (status.currentState == SERVICE_RUNNING) return S_OK;

  rc = service.Start();
  if (rc != ERROR_SUCCESS) return fromWin32(rc);
  rc = service.QueryStatus(status);
  if (rc != ERROR_SUCCESS) return fromWin32(rc);
  if (status.currentState == SERVICE_RUNNING) return S_OK;

  // A start request may take a moment to show; a service counts as failed
  // only when it falls back to stopped after it was seen starting.
  bool seenStarting = status.currentState != SERVICE_STOPPED;
  sleepFor(status.waitHint);
  for (;;) {
    rc = service.QueryStatus(status);
    if (rc != ERROR_SUCCESS) return fromWin32(rc);
    if (status.currentState == SERVICE_RUNNING) return S_OK;
    if (status.currentState == SERVICE_STOPPED && seenStarting) {
      return fromWin32(ERROR_SERVICE_NOT_ACTIVE);
    }
    seenStarting = seenStarting || status.currentState != SERVICE_STOPPED;
    if (overBudget(start)) return kTimeout;
    sleepFor(status.waitHint);
  }
}

HRESULT queryServiceState(const char* serviceName, DWORD* state) {
  if (state == nullptr) return E_POINTER;
  ServiceManager manager;
  ServiceHandle service;
  ServiceStatus status;
  const HRESULT hr = openWithStatus(manager, serviceName, service, status);
  if (FAILED(hr)) return hr;
  *state = status.currentState;
  return S_OK;
}

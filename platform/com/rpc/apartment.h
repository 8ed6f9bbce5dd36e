// The apartment of a server process: one thread at a time runs the calls,
// releases and posted work of the process, in the order they arrive.
//
// The message loop (RunMessageLoop) polls the process's connections and
// runs what arrives until a quit is posted. A LocalServer started before any
// thread runs the loop is served by a thread of the runtime's own; a later
// RunMessageLoop takes over from it, so a server program does
//   CoInitialize(nullptr); CoInitializeSecurity(...);
//   CoRegisterClassObject(...); LocalServer::Start(...);
//   RunMessageLoop();              // until PostQuit()
//   CoRevokeClassObject(...);
//
// Calls from other threads of the process (a worker calling an object of a
// class the process registered, see in_process.h) enter the apartment:
// they wait for the running call to end, at most ApartmentWaitBound()
// (setting QUILLMARCH_APARTMENT_WAIT_MS, default 30,000 ms), and then fail
// with RPC_E_TIMEOUT, logged. A call made on the thread that holds the
// apartment goes straight in.
//
// Object count: the objects the process handed out and that are alive
// (references held by clients, in-process objects of registered classes),
// plus CoAddRefServerProcess locks. When it has been 0 for the idle time
// of SetIdleCallback, the callback runs on the apartment thread (delayed
// shutdown: a plain local server posts its quit there, kDelayedShutdown
// after its last object went).
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/com/rpc/export.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Enters the calling thread into COM: S_OK the first time, S_FALSE again
// (each needs its CoUninitialize), RPC_E_CHANGED_MODE for another model.
QM_COM_RPC_API HRESULT CoInitializeEx(void* reserved, DWORD coInit);
QM_COM_RPC_API HRESULT CoInitialize(void* reserved);
QM_COM_RPC_API void CoUninitialize();

// The process's call security: accepted once (the runtime authenticates and
// authorises every call itself, authorization.h); a second call is S_OK and
// changes nothing. CO_E_NOTINITIALIZED on a thread outside COM.
QM_COM_RPC_API HRESULT CoInitializeSecurity(void* securityDescriptor, LONG authServices,
                                            void* authServiceList, void* reserved1,
                                            DWORD authnLevel, DWORD impLevel, void* authList,
                                            DWORD capabilities, void* reserved3);

// The object count (see above); each answers the new count.
QM_COM_RPC_API ULONG CoAddRefServerProcess();
QM_COM_RPC_API ULONG CoReleaseServerProcess();

namespace qm::com::rpc {

inline constexpr std::chrono::milliseconds kDelayedShutdown{5000};

// Runs the loop on the calling thread until PostQuit (a quit posted before
// answers at once). S_OK; RPC_E_CHANGED_MODE when another thread runs it.
QM_COM_RPC_API HRESULT RunMessageLoop();
// Ends RunMessageLoop; any thread.
QM_COM_RPC_API void PostQuit();
// Runs work on the apartment thread after what is already queued.
QM_COM_RPC_API void PostToApartment(std::function<void()> work);
// True on the thread that runs the loop now.
QM_COM_RPC_API bool OnApartmentThread();

QM_COM_RPC_API ULONG ServerObjectCount();
// Runs callback on the apartment thread once the count has been 0 for
// `idle` (again after each time it rose and fell); null: no callback.
QM_COM_RPC_API void SetIdleCallback(std::chrono::milliseconds idle, std::function<void()> callback);

// The setting QUILLMARCH_APARTMENT_WAIT_MS (default 30,000 ms).
QM_COM_RPC_API std::chrono::milliseconds ApartmentWaitBound();

// Holds the apartment for a scope: at once on the thread that holds it
// already, otherwise after the running call, waiting at most `bound`
// (Entered() false then).
class QM_COM_RPC_API ApartmentEntry {
 public:
  explicit ApartmentEntry(std::chrono::milliseconds bound);
  ~ApartmentEntry();
  bool Entered() const { return entered_; }
  ApartmentEntry(const ApartmentEntry&) = delete;
  ApartmentEntry& operator=(const ApartmentEntry&) = delete;

 private:
  bool entered_ = false;
};

// Something the loop polls for (a transport's listening socket and
// connections). AddPollFds appends its descriptors; Dispatch gets them back
// with their events, on the apartment thread, inside the apartment.
class ApartmentSource {
 public:
  virtual ~ApartmentSource() = default;
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  virtual void Dispatch(pollfd* fds, std::size_t count) = 0;
};

// Adds a source; the loop (a runtime thread when none runs) serves it.
QM_COM_RPC_API void AddApartmentSource(std::shared_ptr<ApartmentSource> source);
// Removes it, inside the apartment: once this returns, its Dispatch is not
// called again. The runtime's thread ends with the last source.
QM_COM_RPC_API void RemoveApartmentSource(const ApartmentSource* source);

}  // namespace qm::com::rpc

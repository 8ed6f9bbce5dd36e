// CISAPIEventProcessor: the web module's event processor (the pool's m_ep).
// A CEventProcessor that makes sure the service runs before it sets up, takes
// its channel from the pool's thread index, drops the pool's queue when a
// training answer switched the engine to monitoring, and hands queued events
// to the service's add-to-training channel.
//
// Starting the service: StartAnalyzerServiceThread runs threadStartAnalyzer,
// which creates the service's administration object by its ProgID (the
// activation starts the service's program), and waits for it at most
// 20 seconds. The pool's worker calls it before it takes the write lock;
// Init itself only checks that the service is there, so nothing
// under the write lock waits for a start.
//
// Threads: Init and ExitMode run under the pool's write lock; ProcessEvent
// under its read lock; ProcessEventFromQue on the worker thread.
#pragma once

#include <string>

#include "Common/mapping/CEventProcessor.h"
#include "platform/base/hresult.h"
#include "platform/com/unknown.h"

class CIDSThreadPool;

class CISAPIEventProcessor : public CEventProcessor {
 public:
  static constexpr const char* kAdminProgId = "Vettor.IDSAdmin";
  static constexpr DWORD kStartWaitMs = 20000;
  static constexpr DWORD kAddWaitMs = 300000;

  CISAPIEventProcessor() = default;

  // CEventProcessor
  bool Init(int update) override;
  int GetChannelIndex() override;
  void OnModeChange(bool changed) override;

  void SetPool(CIDSThreadPool* pool) { m_pool = pool; }

  // Hands one event to the add-to-training channel; true when the record was
  // written and signalled.
  bool ProcessEventFromQue(EventMapper::LogEvent_* event, bool& block);
  // The service runs (after starting it when it did not).
  bool StartAnalyzerServiceThread();
  // The service of this namespace runs (event_channel::ServiceRunning): one
  // of another installation on the same machine does not count.
  static bool IsServiceRunning();

 private:
  CIDSThreadPool* m_pool = nullptr;
};

// The body of the start thread: creates the administration object and
// releases it at once. 0 on success, 1 after a logged failure.
DWORD threadStartAnalyzer(void* unused);

// CLSIDFromProgID, then CoCreateInstance of that class for IDispatch.
HRESULT createObjectByProgID(IDispatch** out, const char* progId, IUnknown* outer, DWORD context);

// A module built as the deliverables are: the Common code compiled in (its
// own g_Logger), the platform libraries shared with whatever loads it. The
// one-platform-per-process tests load it by its path and call these entry
// points, the only names it exports.
#include "Common/foundation/ProLogger.h"
#include "platform/base/export.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

// The module's own log writer, as seen from inside it.
QM_MODULE_ENTRY const void* qm_test_module_logger() { return &g_Logger; }

// A platform function's address as the module resolves it.
QM_MODULE_ENTRY const void* qm_test_module_set_event_address() {
  return reinterpret_cast<const void*>(&SetEvent);
}

// Signals an event through a handle the host created.
QM_MODULE_ENTRY BOOL qm_test_module_signal(HANDLE event) { return SetEvent(event); }

// Opens a named event (open only) and signals it: ERROR_SUCCESS or the error.
QM_MODULE_ENTRY DWORD qm_test_module_signal_named(const char* name) {
  HANDLE event = OpenEvent(EVENT_MODIFY_STATE, FALSE, name);
  if (!event) return GetLastError();
  const DWORD result = SetEvent(event) ? ERROR_SUCCESS : GetLastError();
  CloseHandle(event);
  return result;
}

// Writes a DWORD value through a key the host opened.
QM_MODULE_ENTRY LONG qm_test_module_set_dword(HKEY key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof value);
}

// Opens the module's log, writes one line and leaves the log open.
QM_MODULE_ENTRY HRESULT qm_test_module_open_log(const char* fileName, const char* text) {
  const HRESULT hr = g_Logger.open(fileName, "Test Module",
                                   reinterpret_cast<const void*>(&qm_test_module_open_log));
  if (FAILED(hr)) return hr;
  return g_Logger.logEvent(ProLogger::eInformation, "%s", text);
}

QM_MODULE_ENTRY HRESULT qm_test_module_close_log() { return g_Logger.close(); }

#include "Common/mapping/CModelProxy3.h"

#include <exception>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/SharedMemory.h"
#include "Common/foundation/check.h"
#include "platform/com/com_error.h"
#include "platform/db/ado_enums.h"
#include "platform/db/command.h"
#include "platform/db/connection.h"

namespace {

bool IsHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

HRESULT LastErrorResult() {
  const DWORD error = GetLastError();
  return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

CModelProxy3::CModelProxy3() : m_sharedMemory(SharedMemory::Instance()) {}

CModelProxy3::~CModelProxy3() {
  // The thread uses this object's members: it ends before they go.
  if (hasThread()) stop(1000);
  waitForExit(INFINITE);
  if (IsHandle(m_hUnlock)) CloseHandle(m_hUnlock);
  if (IsHandle(m_hSave)) CloseHandle(m_hSave);
}

void CModelProxy3::SetEvents(HANDLE unlock, HANDLE save) {
  if (IsHandle(m_hUnlock)) CloseHandle(m_hUnlock);
  if (IsHandle(m_hSave)) CloseHandle(m_hSave);
  m_hUnlock = unlock;
  m_hSave = save;
}

void CModelProxy3::SetConnection(std::shared_ptr<qm::db::Connection> connection) {
  m_connection = std::move(connection);
}

bool CModelProxy3::Pause(DWORD ms) {
  if (m_pause) return m_pause(ms);
  return WaitForSingleObject(stopEvent(), ms) != WAIT_OBJECT_0;
}

std::string CModelProxy3::ReadModelLocked() {
  HANDLE handles[2] = {stopEvent(), m_hUnlock};
  const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, m_lockTimeoutMs);
  if (wait == WAIT_OBJECT_0) _com_issue_error(E_ABORT);  // asked to stop
  if (wait != WAIT_OBJECT_0 + 1) {
    g_Logger.logEvent(ProLogger::eError,
                      "CModelProxy3::run() failed to lock the model, wait result %u",
                      static_cast<unsigned>(wait));
    check_error(false, E_FAIL);
  }
  std::string text;
  const bool read = m_sharedMemory.Get(kModelBlock, text);
  SetEvent(m_hUnlock);  // give the lock back before anything else
  if (!read) {
    g_Logger.logEvent(ProLogger::eError, "CModelProxy3::run() failed to read shared memory");
    check_error(false, E_FAIL);
  }
  return text;
}

void CModelProxy3::StoreModel(const std::string& text) {
  const auto execute = [&] {
    qm::db::Command command;
    command.PutActiveConnection(*m_connection);
    command.PutCommandText("UPDATE [Rules] SET [Rules] = ? WHERE [id] = 0");
    command.AppendParameter(command.CreateParameter(
        "Rules", qm::db::adLongVarWChar, qm::db::adParamInput, 0, qm::db::DbValue::Text(text)));
    command.Execute(nullptr, qm::db::adExecuteNoRecords);
  };
  const auto isOpen = [&] {
    return m_connection && m_connection->GetState() == qm::db::adStateOpen;
  };

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (!isOpen()) continue;  // counts without waiting
    try {
      execute();
      return;
    } catch (const _com_error&) {
      g_Logger.logEvent(ProLogger::eError, "CModelProxy3::run() fail, retriing...");
      if (!Pause(kRetryPauseMs)) _com_issue_error(E_ABORT);  // asked to stop
    }
  }
  if (isOpen()) execute();  // a failure now ends the worker
}

DWORD CModelProxy3::run(void*) {
  g_Logger.debug("CModelProxy3::run()");
  try {
    check_error(IsHandle(m_hUnlock) && IsHandle(m_hSave), E_UNEXPECTED);
    for (;;) {
      HANDLE handles[2] = {stopEvent(), m_hSave};
      const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      if (wait == WAIT_OBJECT_0 || isStopRequested()) return 0;
      check_error(wait == WAIT_OBJECT_0 + 1, LastErrorResult());
      g_Logger.debug("CModelProxy3::Try to save()");
      StoreModel(ReadModelLocked());
    }
  } catch (const _com_error& e) {
    if (e.Error() == E_ABORT && isStopRequested()) return 0;
    g_Logger.logEvent(ProLogger::eError, "CModelProxy3::run() failed with error %#x,'%s'",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return static_cast<DWORD>(e.Error());
  } catch (const std::exception&) {
    g_Logger.logEvent(ProLogger::eError, "CModelProxy3::run() unknown exception");
    return static_cast<DWORD>(E_UNEXPECTED);
  }
}

#include "Common/mapping/CModelProxy3.h"

#include <exception>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/ClientModelProxy.h"
#include "Common/rules/builtin_rules.h"
#include "platform/base/text.h"
#include "platform/db/recordset.h"
#include "platform/db/schema.h"
#include "platform/registry/registry.h"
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

CModelProxy3::CModelProxy3()
    : m_sharedMemory(SharedMemory::Instance()), m_hAbort(CreateEvent(nullptr, TRUE, FALSE, nullptr)) {}

CModelProxy3::~CModelProxy3() {
  // The thread uses this object's members: it ends before they go.
  if (hasThread()) stop(1000);
  joinOrEndProcess("CModelProxy3");
  SetEvents(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE);
  if (IsHandle(m_hAbort)) CloseHandle(m_hAbort);
}

void CModelProxy3::AbortStartUp() {
  if (IsHandle(m_hAbort)) SetEvent(m_hAbort);
}

bool CModelProxy3::PauseStartUp(DWORD ms) {
  if (WaitForSingleObject(m_hAbort, 0) == WAIT_OBJECT_0) return false;
  if (m_pause) return m_pause(ms);
  return WaitForSingleObject(m_hAbort, ms) != WAIT_OBJECT_0;
}

void CModelProxy3::SetEvents(HANDLE unlock, HANDLE save) {
  // This process's readers of the model use the publisher's own events (no
  // open by name): forgotten before they are closed.
  if (IsHandle(m_hUnlock)) ClientModelProxy::ForgetPublisherEvents(m_hUnlock);
  if (IsHandle(m_hUnlock)) CloseHandle(m_hUnlock);
  if (IsHandle(m_hSave)) CloseHandle(m_hSave);
  m_hUnlock = unlock;
  m_hSave = save;
  if (IsHandle(m_hUnlock) && IsHandle(m_hSave)) {
    ClientModelProxy::UsePublisherEvents(m_hUnlock, m_hSave);
  }
}

void CModelProxy3::SetConnection(std::shared_ptr<qm::db::Connection> connection) {
  m_connection = std::move(connection);
}

void CModelProxy3::Connect(const std::string& connectionString) {
  bool failed = false;
  HRESULT lastError = E_FAIL;
  std::string lastText;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    try {
      m_connection->Open(connectionString, "", "", -1);
      if (failed) g_Logger.logEvent(ProLogger::eInformation, "CModelProxy3::FinalConstruct() completed");
      return;
    } catch (const _com_error& e) {
      failed = true;
      lastError = e.Error();
      lastText = qm::ComErrorText(e);
      g_Logger.logEvent(ProLogger::eWarning, "CModelProxy3::FinalConstruct(%d) warning = %#x, '%s'",
                        attempt, static_cast<unsigned>(lastError), lastText.c_str());
      if (!PauseStartUp(kRetryPauseMs)) _com_issue_error(E_ABORT);  // asked to stop
    } catch (const std::exception&) {
      if (!PauseStartUp(0)) _com_issue_error(E_ABORT);
      failed = true;
      g_Logger.logEvent(ProLogger::eWarning,
                        "CModelProxy3::FinalConstruct(%d) warning, waiting for SQL Server, "
                        "unspecified error",
                        attempt);
    }
  }
  _com_issue_error(lastError);
}

HRESULT CModelProxy3::FinalConstruct() {
  g_Logger.logEvent(ProLogger::eInformation, "CModelProxy3::FinalConstruct()");
  try {
    HANDLE save = CreateEvent(nullptr, FALSE, FALSE, kSaveEvent);
    check_error(save != nullptr, LastErrorResult());
    HANDLE unlock = CreateEvent(nullptr, FALSE, FALSE, kUnlockEvent);
    if (unlock == nullptr) {
      const HRESULT hr = LastErrorResult();
      CloseHandle(save);
      _com_issue_error(hr);
    }
    SetEvents(unlock, save);

    qm::registry::RegKey config;
    const LONG opened = config.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_READ);
    if (opened != ERROR_SUCCESS) {
      g_Logger.logEvent(ProLogger::eError,
                        "CModelProxy3::FinalConstruct() error %d, cannot read registry on key %s",
                        static_cast<int>(opened), kConfigKey);
      return HRESULT_FROM_WIN32(opened);
    }
    std::string connectionString;
    DWORD type = 0;
    std::vector<BYTE> raw;
    LONG read = config.QueryValue("Database", &type, &raw);
    if (read == ERROR_SUCCESS && type != REG_SZ) read = ERROR_INVALID_DATA;
    if (read == ERROR_SUCCESS) read = config.QueryString("Database", &connectionString);
    if (read == ERROR_SUCCESS && connectionString.empty()) read = ERROR_INVALID_DATA;
    if (read != ERROR_SUCCESS) {
      g_Logger.logEvent(ProLogger::eError, "CModelProxy3::FinalConstruct() error %d, no connection string",
                        static_cast<int>(read));
      return HRESULT_FROM_WIN32(read);
    }

    // A database made from now on starts with the built-in rules.
    qm::db::SetRulesSeed([] { return qm::Utf16ToUtf8(builtin_rules::Document()); });
    m_connection = std::make_shared<qm::db::Connection>();
    Connect(connectionString);

    qm::db::RecordsetPtr rows = m_connection->Execute("SELECT [Rules] FROM [Rules] WHERE [id] = 0");
    if (rows && !rows->GetEndOfFile()) {
      const qm::db::DbValue value = rows->GetDbValue(0);
      std::string text = value.IsNull() ? std::string() : value.AsText();
      rows.reset();
      if (text.empty()) {
        // Row 0 of a database made before the rules were seeded.
        text = qm::Utf16ToUtf8(builtin_rules::Document());
        g_Logger.logEvent(ProLogger::eWarning,
                          "CModelProxy3::FinalConstruct() empty rules, the built-in rules are stored");
        StoreModel(text);
      }
      check_error(m_sharedMemory.Put(kModelBlock, text), E_FAIL);
    }
    SetEvent(m_hUnlock);  // the block is free
    return start();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CModelProxy3::FinalConstruct() error detected %#x. '%s'",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

void CModelProxy3::clear() {
  g_Logger.logEvent(ProLogger::eInformation, "CModelProxy3::clear()");
  if (hasThread()) stop(1000);
  joinOrEndProcess("CModelProxy3");
  m_sharedMemory.Remove(kModelBlock);
  SetEvents(INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE);
  if (m_connection && m_connection->GetState() == qm::db::adStateOpen) m_connection->Close();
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

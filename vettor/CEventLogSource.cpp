/*
 * Writes intrusion reports to the system's application event log under a registered source name.
 * Register stores the source's registry values and opens the handle, ReportIntrusion picks the
 * elements out of an intrusion text and sends them as one entry through that handle, and
 * Deregister closes it. One mutex guards the handle and the name, so these calls may come from
 * different threads. Until Register has obtained a handle, and again after Deregister, reports are
 * dropped silently.
 */
#include "vettor/CEventLogSource.h"

#include "Common/rules/xml_text.h"
#include "platform/base/paths.h"
#include "platform/registry/registry.h"
#include "platform/service/event_log.h"

namespace {

constexpr const char* kApplicationLog = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\";
constexpr const char* kLogFile = "%SystemRoot%\\system32\\config\\QuillmarchNX.evt";
constexpr const char* kProgramSource = "RMsvc";
constexpr const char* kIntrusionElements[] = {"Time",   "ServerIP",   "ClientHost",  "Operation",
                                              "Target", "Parameters", "BlockingType"};
constexpr DWORD kIntrusionEvent = 1001;

LONG SetExpandString(const qm::registry::RegKey& key, const char* name, const char* value) {
  const std::string text(value);
  // The stored size counts the terminating null: "abc" is written as 4 bytes.
  return key.SetValue(name, REG_EXPAND_SZ, text.c_str(), text.size() + 1);
}

}  // namespace

CEventLogSource g_EventLogSource;

std::string EventMessageFile() { return qm::ModuleFolder() + "/QVXFSHelpers.so"; }

CEventLogSource::~CEventLogSource() { Deregister(); }

void CEventLogSource::Deregister() {
  std::lock_guard lock(m_lock);
  if (m_hEventSource != nullptr) DeregisterEventSource(m_hEventSource);
  // Clearing the handle makes a second call harmless, such as the destructor's after an explicit
  // Deregister.
  m_hEventSource = nullptr;
}

bool CEventLogSource::WriteRegistration(const std::string& source, const char* messageFile) {
  qm::registry::RegKey key;
  if (key.Create(HKEY_LOCAL_MACHINE, std::string(kApplicationLog) + source, KEY_ALL_ACCESS) !=
      ERROR_SUCCESS) {
    return false;
  }
  const char* file = messageFile ? messageFile : "";
  // The chain stops at the first value that fails; the values written before it stay in the
  // registry.
  return SetExpandString(key, "EventMessageFile", file) == ERROR_SUCCESS &&
         key.SetDword("TypesSupported", 31) == ERROR_SUCCESS &&
         key.SetDword("MaxSize", 0x80000) == ERROR_SUCCESS &&
         key.SetDword("CategoryCount", 1) == ERROR_SUCCESS &&
         SetExpandString(key, "File", kLogFile) == ERROR_SUCCESS &&
         SetExpandString(key, "CategoryMessageFile", file) == ERROR_SUCCESS;
}

bool CEventLogSource::Register(const char* source, const char* messageFile) {
  if (source == nullptr || source[0] == '\0') return false;
  std::lock_guard lock(m_lock);
  // The old handle is closed first, so a repeated call leaks nothing, but if the new registration
  // fails the object is left without a source.
  if (m_hEventSource != nullptr) {
    DeregisterEventSource(m_hEventSource);
    m_hEventSource = nullptr;
  }
  m_source = source;
  // The name is cut before its first use, so the registry key and the opened source carry the same
  // name.
  if (m_source.size() > kMaxSourceName) m_source.resize(kMaxSourceName);
  WriteRegistration(m_source, messageFile);
  if (WriteRegistration(kProgramSource, messageFile)) {
    m_hEventSource = RegisterEventSource(nullptr, m_source.c_str());
  }
  return m_hEventSource != nullptr;
}

void CEventLogSource::ReportIntrusion(const char* intrusionText) {
  if (intrusionText == nullptr) return;
  std::string inserts[std::size(kIntrusionElements)];
  const char* strings[std::size(kIntrusionElements)];
  for (std::size_t i = 0; i < std::size(kIntrusionElements); ++i) {
    inserts[i] = fnGetXmlValueSz(intrusionText, kIntrusionElements[i], true) + "\n";
    // The pointer refers into inserts, which must stay unchanged until ReportEvent has returned.
    strings[i] = inserts[i].c_str();
  }
  // The texts are built before the lock is taken, to hold it briefly. The handle is tested under
  // the same lock that covers ReportEvent, so Deregister cannot close it in between.
  std::lock_guard lock(m_lock);
  if (m_hEventSource == nullptr) return;
  ReportEvent(m_hEventSource, EVENTLOG_WARNING_TYPE, 1, kIntrusionEvent, nullptr,
              static_cast<WORD>(std::size(kIntrusionElements)), 0, strings, nullptr);
}

bool CEventLogSource::IsRegistered() const {
  std::lock_guard lock(m_lock);
  return m_hEventSource != nullptr;
}

std::string CEventLogSource::SourceName() const {
  std::lock_guard lock(m_lock);
  return m_source;
}

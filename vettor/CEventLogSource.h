// The service's event-log source: registers itself with the helper server's
// message file and writes one warning entry per intrusion the policy asks to
// log (OnIntrusionAttempt 0x200).
#pragma once

#include <mutex>
#include <string>

#include "platform/kernel/kernel.h"

class CEventLogSource {
 public:
  static constexpr std::size_t kMaxSourceName = 518;

  // No source: nothing is registered at load.
  CEventLogSource() = default;
  ~CEventLogSource();
  CEventLogSource(const CEventLogSource&) = delete;
  CEventLogSource& operator=(const CEventLogSource&) = delete;

  // Writes the source's registration values (and those of "RMsvc", the
  // program's own source) and opens the source. Empty source: false. A second
  // call replaces the handle and rewrites the values. True when a handle was
  // obtained; a failing write or registration leaves none, unlogged.
  bool Register(const char* source, const char* messageFile);

  // Entry 1001 (warning, category 1) with the elements Time, ServerIP,
  // ClientHost, Operation, Target, Parameters and BlockingType of the
  // intrusion text, each followed by "\n" (a missing element: "\n" alone).
  // Without a handle or a text: nothing.
  void ReportIntrusion(const char* intrusionText);

  bool IsRegistered() const;
  // Closes the source (the service's FreeData); nothing without one.
  void Deregister();
  std::string SourceName() const;

 private:
  static bool WriteRegistration(const std::string& source, const char* messageFile);

  mutable std::mutex m_lock;
  HANDLE m_hEventSource = nullptr;
  std::string m_source;
};

// The name the service registers and the message file it names: the helper
// server's library in the module folder.
inline constexpr const char* kEventSourceName = "Quillmarch NX";
std::string EventMessageFile();

extern CEventLogSource g_EventLogSource;

/*
 * Looks up the address the web server is bound to. Connect settles which configuration files
 * count, and GetServerBindings parses them afresh on each call; before Connect or after Disconnect
 * it finds nothing.
 */
#include "Common/service/CIISConfigReader.h"

#include "Common/foundation/ProLogger.h"
#include "Common/service/import_folders.h"
#include "platform/iislog/iislog.h"

namespace IISLog {

CIISConfigReader::CIISConfigReader(int kind) : m_kind(kind) {
  // The kind affects only this log line; the lookup is the same for each kind.
  const char* text = kind == 0   ? "Logging uses IIS Metabase services"
                     : kind == 1 ? "Logging uses ADSI services"
                                 : "Logging uses IIS7 services";
  g_Logger.logEvent(ProLogger::eInformation, "%s", text);
}

CIISConfigReader::~CIISConfigReader() { Disconnect(); }

bool CIISConfigReader::Connect() {
  m_files = ReadMultiString(kConfigFilesValue);
  // A missing value and one without strings both come back as an empty list and lead to the
  // defaults.
  if (m_files.empty()) m_files = qm::iislog::DefaultApacheConfigFiles();
  m_connected = true;
  return true;
}

void CIISConfigReader::Disconnect() {
  m_connected = false;
  m_files.clear();
}

bool CIISConfigReader::GetServerBindings(std::string& address, std::string& port,
                                         std::string& host) {
  // Cleared first, so a false return leaves empty strings, not the caller's old values.
  address.clear();
  port.clear();
  host.clear();
  if (!m_connected) return false;
  const auto binding = qm::iislog::ReadApacheBinding(m_files);
  if (!binding) {
    g_Logger.logEvent(ProLogger::eError, "Error: no 'ServerBindings' in the web server's configuration");
    return false;
  }
  const qm::iislog::SiteBinding b = qm::iislog::SplitBinding(binding->Text());
  address = b.address;
  port = b.port;
  host = b.host;
  g_Logger.logEvent(ProLogger::eInformation, "Info: 'ServerBindings' for current server is %s",
                    address.c_str());
  return true;
}

}  // namespace IISLog

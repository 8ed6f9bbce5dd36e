// IISLog::CIISConfigReader: the web server's configuration as the log import
// reads it, for the server address of lines that carry none. The web server
// is Apache: the binding comes from its configuration files, named by the
// configuration value `ApacheConfigFiles` (REG_MULTI_SZ; a folder stands for
// its files in name order), by default Debian's ports.conf and
// sites-enabled/ under /etc/apache2.
#pragma once

#include <string>
#include <vector>

namespace IISLog {

class CIISConfigReader {
 public:
  explicit CIISConfigReader(int kind);
  ~CIISConfigReader();
  CIISConfigReader(const CIISConfigReader&) = delete;
  CIISConfigReader& operator=(const CIISConfigReader&) = delete;

  // Reads the list of configuration files; true when there is one.
  bool Connect();
  void Disconnect();
  // The first binding "address:port:host"; false when none was found.
  bool GetServerBindings(std::string& address, std::string& port, std::string& host);

  static constexpr const char* kConfigFilesValue = "ApacheConfigFiles";

 private:
  int m_kind;
  bool m_connected = false;
  std::vector<std::string> m_files;
};

}  // namespace IISLog

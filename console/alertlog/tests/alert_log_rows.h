// What the alert-log tests share: an alert row as the service's log holds
// it, a whole file's text, and a program starter that records what the
// desktop's "open" would start.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/shell/shell_open.h"

namespace alert_log_test {

// text as an SQL string literal.
inline std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The insert of one alert of `comp` from `client` at `time` (an SQL literal
// or NULL), in security mode 4 from event source 2.
inline std::string InsertAlert(const std::string& comp, const std::string& client,
                               const std::string& target, int Class, const std::string& time) {
  return "insert into [intrusion_log] ([CompName], [ClientHost], [Username], [ServerIP], "
         "[Operation], [Target], [Parameters], [ServiceStatus], [Win32Status], [BytesSent], "
         "[BytesRecvd], [ProcessingTime], [Time], [BlockingType], [Class], [SecurityMode], "
         "[EventFrom], [ServerName]) values (" +
         Quoted(comp) + ", " + Quoted(client) + ", '-', '192.168.0.5', 'GET', " + Quoted(target) +
         ", 'a=1', 404, 2, 1200, 310, 15, " + time + ", 'RM engine', " + std::to_string(Class) +
         ", 4, 2, 'www.example.com')";
}

// '01/dd/2026 hh:mm:00' for a number of minutes after the first of January.
inline std::string MinuteTime(int minute) {
  char time[64];
  std::snprintf(time, sizeof time, "'01/%02d/2026 %d:%02d:00'", 1 + minute / 1440, minute / 60 % 24,
                minute % 60);
  return time;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Records what would be started and binds itself for its life.
struct RecordingStarter : qm::shell::ProgramStarter {
  std::vector<std::vector<std::string>> started;
  qm::shell::ProgramStarter* previous = qm::shell::BindProgramStarter(this);
  ~RecordingStarter() { qm::shell::BindProgramStarter(previous); }
  int Start(const std::vector<std::string>& argv) override {
    started.push_back(argv);
    return 0;
  }
};

}  // namespace alert_log_test

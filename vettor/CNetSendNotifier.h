// CNetSendNotifier: Messenger-service alerts. There is no Messenger service
// here; NetMessageBufferSend delivers like `write`: a name that is a
// logged-in user reaches that user's terminals (utmp), this computer's name
// reaches every logged-in terminal, and any other name becomes one syslog
// entry. Control characters of the text are escaped.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

// Where the delivery looks; tests point it at fixtures.
struct NetMessageTargets {
  std::string utmpPath = "/var/run/utmp";
  std::string devFolder = "/dev";
  std::string computerName;  // empty: this computer's name
  std::function<void(const std::string&)> syslog;  // empty: syslog(3)
};

// Sends one message; the name may end with "*" (dropped). Answers how many
// terminals got it (0 for a syslog entry).
int NetMessageBufferSend(const std::string& name, const std::string& from, const std::u16string& text,
                         const NetMessageTargets& targets = {});
// The text as it is written to a terminal: line ends CR LF, other control
// characters as "^X" (DEL as "^?").
std::string EscapeTerminalText(const std::string& text);

class CNetSendNotifier {
 public:
  explicit CNetSendNotifier(std::string computerName);
  // Reads NetSendNotify (";" between names; trimmed, empty ones and repeats
  // of the name before dropped).
  void Load();
  void SetRecipients(const std::string& value);
  std::vector<std::string> Recipients() const;
  // The message of one intrusion to every recipient, each name with "*";
  // runs on the caller's thread (the notifier gives it a job thread).
  void Send(const char* intrusion, const NetMessageTargets& targets = {}) const;
  const std::string& From() const { return m_from; }

 private:
  mutable std::mutex m_lock;
  std::vector<std::string> m_names;
  std::string m_from;
};

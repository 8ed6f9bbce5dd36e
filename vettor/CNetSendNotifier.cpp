/*
 * Turns the XML of an intrusion into a short alert and delivers it to each configured recipient,
 * on terminals or through syslog. The recipient list is parsed from one value and replaced as a
 * whole under a mutex; Send works on a copy, so slow terminal writes do not hold that lock.
 * Delivery reads the login records anew for each name, picks the matching sessions and writes to
 * their devices.
 */
#include "vettor/CNetSendNotifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <fstream>
#include <strings.h>

#include "Common/rules/xml_text.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace {

constexpr const char* kConfigKey = "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration";

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Without this exit an all-blank string would reach substr with npos. For " ab " b is 1 and the
  // last kept index 2, so two characters are taken.
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A utmp field that is completely filled has no terminating zero, so the scan also stops at the
// array size n.
std::string Field(const char* p, std::size_t n) {
  std::size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

struct Session {
  std::string user, line;
};

std::vector<Session> Sessions(const std::string& path) {
  std::vector<Session> out;
  std::ifstream in(path, std::ios::binary);
  utmp u{};
  // A partial record at the end fails the read and ends the loop. A file that cannot be opened
  // gives an empty list in the same way.
  while (in.read(reinterpret_cast<char*>(&u), sizeof u)) {
    if (u.ut_type != USER_PROCESS) continue;
    out.push_back({Field(u.ut_user, sizeof u.ut_user), Field(u.ut_line, sizeof u.ut_line)});
  }
  return out;
}

// Writes to one terminal below devFolder; a line that leaves the folder, or
// anything but a character device, is refused.
bool WriteTerminal(const std::string& devFolder, const std::string& line, const std::string& text) {
  if (line.empty() || line.find("..") != std::string::npos || line[0] == '/') return false;
  // O_NONBLOCK keeps a stalled terminal from holding up the sender, O_NOCTTY keeps the device from
  // becoming the service's controlling terminal, and O_NOFOLLOW refuses a symbolic link as the
  // last path component.
  const int fd = ::open((devFolder + "/" + line).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  // Checked on the open descriptor rather than the path, so the file tested is the file written.
  bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  if (ok) ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  std::string n(name);
  const auto dot = n.find('.');
  // Cut at the first dot: "alpha.lan" gives "alpha".
  return dot == std::string::npos ? n : n.substr(0, dot);
}

}  // namespace

std::string EscapeTerminalText(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\r\n";
    } else if (c == '\t') {
      out += c;
    } else if (c < 0x20) {
      out += '^';
      // Adding 0x40 gives caret notation: 0x07 becomes "^G" and 0x1B becomes "^[".
      out += static_cast<char>(c + '@');
    } else if (c == 0x7F) {
      out += "^?";
    } else {
      out += ch;
    }
  }
  return out;
}

int NetMessageBufferSend(const std::string& rawName, const std::string& from, const std::u16string& text,
                         const NetMessageTargets& t) {
  std::string name = rawName;
  if (!name.empty() && name.back() == '*') name.pop_back();
  const std::string body = EscapeTerminalText(qm::Utf16ToUtf8(text));
  // The bell and the outer line breaks are added around the escaped parts, so they still act as
  // control characters.
  const std::string message =
      "\r\n\a" + EscapeTerminalText(from) + "\r\n" + body + "\r\n";
  const std::vector<Session> sessions = Sessions(t.utmpPath);
  const std::string computer = t.computerName.empty() ? HostName() : t.computerName;
  // The computer name matches without regard to case, a user name only exactly. An unknown (empty)
  // computer name matches nothing, so an empty recipient cannot turn into a broadcast.
  const bool everyone = !computer.empty() && ::strcasecmp(name.c_str(), computer.c_str()) == 0;
  int reached = 0;
  bool isUser = false;
  for (const Session& s : sessions) {
    if (everyone || s.user == name) {
      // Set by a matching session, even when its terminal then refuses the write; such a message
      // counts 0 and makes no syslog entry.
      isUser = true;
      if (WriteTerminal(t.devFolder, s.line, message)) ++reached;
    }
  }
  if (!isUser) {
    const std::string entry = "message for " + EscapeTerminalText(name) + " from " + EscapeTerminalText(from) +
                              ": " + EscapeTerminalText(qm::Utf16ToUtf8(text));
    if (t.syslog) {
      t.syslog(entry);
    } else {
      ::syslog(LOG_NOTICE, "%s", entry.c_str());
    }
  }
  return reached;
}

CNetSendNotifier::CNetSendNotifier(std::string computerName)
    : m_from("Quillmarch NX Security Alert from " + computerName) {}

void CNetSendNotifier::SetRecipients(const std::string& value) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const auto p = value.find(';', start);
    const std::string piece = Trim(value.substr(start, p == std::string::npos ? std::string::npos : p - start));
    // Only the name just before is compared: "a; a;b;a" gives a, b, a.
    if (!piece.empty() && (names.empty() || names.back() != piece)) names.push_back(piece);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  m_names = std::move(names);
}

void CNetSendNotifier::Load() {
  std::string value;
  qm::registry::RegKey key;
  // When the key cannot be opened, value stays empty and the call below clears the recipients.
  if (key.Open(HKEY_LOCAL_MACHINE, kConfigKey, KEY_READ) == ERROR_SUCCESS) key.QueryString("NetSendNotify", &value);
  SetRecipients(value);
}

std::vector<std::string> CNetSendNotifier::Recipients() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_names;
}

void CNetSendNotifier::Send(const char* intrusion, const NetMessageTargets& targets) const {
  const std::vector<std::string> names = Recipients();
  if (names.empty() || intrusion == nullptr) return;
  const std::string text = "Time: " + fnGetXmlValueSz(intrusion, "Time", true) +
                           "\nSource IP Address: " + fnGetXmlValueSz(intrusion, "ClientHost", true);
  const std::u16string wide = qm::Utf8ToUtf16(text);
  for (std::string name : names) {
    if (name.empty() || name.back() != '*') name += '*';
    NetMessageBufferSend(name, m_from, wide, targets);
  }
}

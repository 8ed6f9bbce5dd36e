#include "platform/service/event_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace {

struct EventSource {
  std::string identity;
};

std::mutex g_mutex;
std::unordered_set<EventSource*> g_sources;  // the live handles
std::string g_socketPath;                     // empty: /dev/log

const char* MessageText(DWORD eventId) {
  switch (eventId) {
    case 0:
      return "%1\r\n";
    case 1:
      return "Intrusion Alert\r\n";
    case 1001:
      return "Time: %1Target IP: %2Source IP: %3Operation: %4Target: %5Parameters: %6"
             "BlockingType: %7\r\n";
    default:
      return nullptr;
  }
}

int Priority(WORD type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE:
      return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE:
      return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

std::string Identity(const char* source) {
  std::string id(source);
  for (char& c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == ':' || c == '[' || c == ']') c = '_';
  }
  return id;
}

// Control characters as \xHH; one closing "\n" or "\r\n" stays.
std::string EscapeInsert(const char* text) {
  std::string in = text ? text : "";
  std::string tail;
  if (in.size() >= 2 && in.compare(in.size() - 2, 2, "\r\n") == 0) {
    tail = "\r\n";
  } else if (!in.empty() && in.back() == '\n') {
    tail = "\n";
  }
  in.resize(in.size() - tail.size());
  std::string out;
  out.reserve(in.size() + tail.size());
  for (const char c : in) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + tail;
}

std::string FormatEventMessage(DWORD eventId, const std::vector<std::string>& inserts) {
  std::string out;
  const char* text = MessageText(eventId);
  if (text == nullptr) {
    for (std::size_t i = 0; i < inserts.size(); ++i) {
      if (i != 0) out += ' ';
      out += inserts[i];
    }
    return out;
  }
  // The table text's own line end is dropped: the datagram is the entry.
  std::string_view pattern(text);
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "\r\n") {
    pattern.remove_suffix(2);
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' &&
        pattern[i + 1] <= '9') {
      std::size_t n = 0;
      while (i + 1 < pattern.size() && pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
        n = n * 10 + static_cast<std::size_t>(pattern[++i] - '0');
      }
      if (n <= inserts.size()) out += inserts[n - 1];
      continue;
    }
    out += pattern[i];
  }
  return out;
}

DWORD SendDatagram(const std::string& path, const std::string& datagram) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ERROR_INVALID_PARAMETER;
  path.copy(addr.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ERROR_NOT_READY;
  DWORD result = ERROR_SUCCESS;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    result = ERROR_FILE_NOT_FOUND;
  } else if (::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
             static_cast<ssize_t>(datagram.size())) {
    result = ERROR_NOT_READY;
  }
  ::close(fd);
  return result;
}

BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

HANDLE RegisterEventSource(const char* server, const char* source) {
  if (server != nullptr && server[0] != '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (source == nullptr || source[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto handle = std::make_unique<EventSource>();
  handle->identity = Identity(source);
  std::lock_guard lock(g_mutex);
  EventSource* raw = handle.release();
  g_sources.insert(raw);
  SetLastError(ERROR_SUCCESS);
  return raw;
}

BOOL ReportEvent(HANDLE source, WORD type, WORD /*category*/, DWORD eventId,
                 const void* /*userSid*/, WORD numStrings, DWORD /*dataSize*/,
                 const char** strings, const void* /*rawData*/) {
  std::string identity;
  std::string path;
  {
    std::lock_guard lock(g_mutex);
    auto* s = static_cast<EventSource*>(source);
    if (g_sources.count(s) == 0) return Fail(ERROR_INVALID_HANDLE);
    identity = s->identity;
    path = g_socketPath.empty() ? "/dev/log" : g_socketPath;
  }
  if (numStrings != 0 && strings == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> inserts;
  inserts.reserve(numStrings);
  for (WORD i = 0; i < numStrings; ++i) inserts.push_back(EscapeInsert(strings[i]));
  std::string message = FormatEventMessage(eventId, inserts);
  if (message.size() > qm::service::kMaxEventMessage) message.resize(qm::service::kMaxEventMessage);

  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  char head[64];
  std::snprintf(head, sizeof head, "<%d>%s ", LOG_DAEMON | Priority(type), stamp);
  const std::string datagram =
      head + identity + "[" + std::to_string(::getpid()) + "]: " + message;
  const DWORD rc = SendDatagram(path, datagram);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL DeregisterEventSource(HANDLE source) {
  std::lock_guard lock(g_mutex);
  auto* s = static_cast<EventSource*>(source);
  if (g_sources.erase(s) == 0) return Fail(ERROR_INVALID_HANDLE);
  delete s;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace qm::service {

void SetEventLogSocketPath(const std::string& path) {
  std::lock_guard lock(g_mutex);
  g_socketPath = path;
}

std::string EventLogSocketPath() {
  std::lock_guard lock(g_mutex);
  return g_socketPath.empty() ? "/dev/log" : g_socketPath;
}

BOOL ReportServiceEvent(const char* source, const char* text) {
  HANDLE h = RegisterEventSource(nullptr, source);
  if (h == nullptr) return FALSE;
  std::string line = text ? text : "";
  if (line.size() > 255) line.resize(255);
  const char* strings[] = {line.c_str()};
  const BOOL ok = ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
  const DWORD error = GetLastError();
  DeregisterEventSource(h);
  SetLastError(error);
  return ok;
}

}  // namespace qm::service

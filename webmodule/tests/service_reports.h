// The report framing between the tests' "RMsvc" program and the tests: one
// kind byte, a 32-bit size in host order and the bytes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace service_reports {

inline void Write(int fd, char kind, const void* data, std::uint32_t size) {
  std::string message(1, kind);
  message.append(reinterpret_cast<const char*>(&size), 4);
  message.append(static_cast<const char*>(data), size);
  const char* p = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct Report {
  char kind = 0;
  std::string bytes;
};

// Reads exactly size bytes within timeoutMs for each wait.
inline bool ReadAll(int fd, void* data, std::size_t size, int timeoutMs) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline std::optional<Report> Read(int fd, int timeoutMs) {
  Report r;
  std::uint32_t size = 0;
  if (!ReadAll(fd, &r.kind, 1, timeoutMs) || !ReadAll(fd, &size, 4, timeoutMs)) return std::nullopt;
  r.bytes.resize(size);
  if (size != 0 && !ReadAll(fd, r.bytes.data(), size, timeoutMs)) return std::nullopt;
  return r;
}

}  // namespace service_reports

// Test support: a datagram socket standing in for /dev/log. While it lives,
// the event log writes to it; Receive returns the next entry.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "platform/service/event_log.h"
#include "platform/testing/test_env.h"

namespace qm_test {

class SyslogSocket {
 public:
  SyslogSocket() {
    m_path = qm::testing::TestRoot() + "/syslog." + std::to_string(++s_count);
    ::unlink(m_path.c_str());
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    m_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    qm::service::SetEventLogSocketPath(m_path);
  }
  ~SyslogSocket() {
    qm::service::SetEventLogSocketPath("");
    ::close(m_fd);
    ::unlink(m_path.c_str());
  }
  SyslogSocket(const SyslogSocket&) = delete;
  SyslogSocket& operator=(const SyslogSocket&) = delete;

  bool bound() const { return m_bound; }
  const std::string& path() const { return m_path; }

  // The next datagram, or "" when none arrives within the wait.
  std::string Receive(int waitMs = 2000) {
    pollfd p{m_fd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // The message part of the next datagram (after "<identity>[pid]: ").
  static std::string MessageOf(const std::string& datagram) {
    const std::size_t colon = datagram.find("]: ");
    return colon == std::string::npos ? std::string() : datagram.substr(colon + 3);
  }

 private:
  static inline int s_count = 0;
  std::string m_path;
  int m_fd = -1;
  bool m_bound = false;
};

}  // namespace qm_test

// Test support: runs a check in a forked child inside a network namespace of
// its own (loopback up), so nftables rules never touch the machine's.
// The child writes its failures to a pipe; RunInNetworkNamespace returns them
// ("" when all passed) or sets *skipped with the reason when the kernel does
// not give the child a namespace with nftables.
#pragma once

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <poll.h>
#include <fcntl.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace qm_test {

inline constexpr int kSkipExit = 77;

// The child's failure list.
class ChildChecks {
 public:
  explicit ChildChecks(int fd) : m_fd(fd) {}
  void Check(bool ok, const std::string& what) {
    if (ok) return;
    const std::string line = what + "\n";
    [[maybe_unused]] ssize_t n = ::write(m_fd, line.data(), line.size());
  }
  void Skip(const std::string& why) {
    const std::string line = "SKIP " + why + "\n";
    [[maybe_unused]] ssize_t n = ::write(m_fd, line.data(), line.size());
    ::_exit(kSkipExit);
  }

 private:
  int m_fd;
};

inline bool BringLoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

inline std::string RunInNetworkNamespace(const std::function<void(ChildChecks&)>& body,
                                         bool* skipped, std::string* skipReason) {
  *skipped = false;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    ChildChecks checks(p[1]);
    if (::unshare(CLONE_NEWNET) != 0) {
      checks.Skip(std::string("no network namespace for the test: ") + std::strerror(errno));
    }
    if (!BringLoopbackUp()) checks.Skip("loopback cannot be brought up in the namespace");
    body(checks);
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipExit) {
    *skipped = true;
    const std::size_t at = out.rfind("SKIP ");
    *skipReason = at == std::string::npos ? out : out.substr(at + 5);
    return {};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "child ended abnormally\n";
  return out;
}

// A listener on 127.0.0.1 (ephemeral port); returns its fd and port.
inline int LoopbackListener(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Whether a client bound to `from` (e.g. "127.0.0.2") connects to
// 127.0.0.1:port within the wait (a dropped SYN simply times out).
inline bool ConnectsFrom(const char* from, std::uint16_t port, int waitMs = 400) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return false;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd pf{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    ok = ::poll(&pf, 1, waitMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
         err == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace qm_test

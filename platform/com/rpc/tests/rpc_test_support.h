// Test support for the runtime's cross-process tests: calls by name, a
// server in a forked child, and callers in forked children with another
// identity (uid/gid 65534 and the supplementary groups a test picks).
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace qm::test {

// Calls a member by name with arguments in their declared order.
inline HRESULT CallByName(IDispatch* object, const char* name, std::vector<_variant_t> args,
                          _variant_t* result) {
  std::u16string wide = qm::Utf8ToUtf16(name);
  LPOLESTR names[] = {wide.data()};
  DISPID id = 0;
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());
  DISPPARAMS dp{reversed.empty() ? nullptr : reversed.data(), nullptr,
                static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, result, nullptr,
                        nullptr);
}

// A process forked to run `serve` (which sets up and then blocks); the
// constructor returns once serve called ready(). Killed at the end.
class ChildServer {
 public:
  explicit ChildServer(const std::function<void(const std::function<void()>& ready)>& serve) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipeFds[0]);
      serve([fd = pipeFds[1]] {
        const char byte = 1;
        if (::write(fd, &byte, 1) != 1) ::_exit(3);
      });
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    char byte = 0;
    ready_ = ::read(pipeFds[0], &byte, 1) == 1;
    ::close(pipeFds[0]);
  }
  ~ChildServer() { Kill(); }
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  // True once the process has ended by itself (it is reaped then).
  bool Exited() {
    if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Who a forked caller is: root (the test's own identity) or uid/gid 65534
// with the given supplementary groups.
struct Identity {
  const char* name;
  bool nobody;
  std::vector<gid_t> groups;
};

// Runs body in a forked child with the identity; answers the numbers it
// returned (empty when the child failed).
inline std::vector<std::int32_t> RunAs(const Identity& who,
                                       const std::function<std::vector<std::int32_t>()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    if (who.nobody && (::setgroups(who.groups.size(), who.groups.data()) != 0 ||
                       ::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(2);
    const std::vector<std::int32_t> values = body();
    const auto size = static_cast<ssize_t>(values.size() * sizeof(std::int32_t));
    ::_exit(::write(pipeFds[1], values.data(), static_cast<std::size_t>(size)) == size ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::vector<std::int32_t> values;
  std::int32_t v = 0;
  while (::read(pipeFds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v)) values.push_back(v);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return values;
}

// Two groups of this machine for a test to give its callers (neither root's
// nor nobody's); false when the machine has fewer.
inline bool PickTwoGroups(std::string* first, std::string* second) {
  std::vector<std::string> names;
  ::setgrent();
  while (group* g = ::getgrent()) {
    if (g->gr_gid != 0 && g->gr_gid != 65534 && g->gr_mem && !g->gr_mem[0]) names.push_back(g->gr_name);
    if (names.size() == 2) break;
  }
  ::endgrent();
  if (names.size() < 2) return false;
  *first = names[0];
  *second = names[1];
  return true;
}

// Whether the peer has closed the socket fd (or reset it), waiting up to ms
// for it; false while it stays open.
inline bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

inline gid_t GroupIdOf(const std::string& name) {
  group* g = ::getgrnam(name.c_str());
  return g ? g->gr_gid : static_cast<gid_t>(-1);
}

}  // namespace qm::test

#include "platform/service/processor_share.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qm::service {

namespace {

// The controlling terminal of the process (0: none), from /proc/self/stat:
// the fields after the name in brackets are state, ppid, pgrp, session and
// tty_nr. -1 when it cannot be read.
long ControllingTerminal() {
  char text[1024];
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* p = std::strrchr(text, ')');
  if (p == nullptr) return -1;
  char state = 0;
  long ppid = 0, pgrp = 0, session = 0, tty = 0;
  if (std::sscanf(p + 1, " %c %ld %ld %ld %ld", &state, &ppid, &pgrp, &session, &tty) != 5) return -1;
  return tty;
}

bool OwnSession() {
  const pid_t session = ::getsid(0);
  if (session < 0) return false;
  return ControllingTerminal() == 0 && (session == ::getpid() || session == ::getppid());
}

// The group's nice value from /proc/self/autogroup ("/autogroup-<n> nice
// <value>"); false without the file, with errno set.
bool GroupNice(int* nice) {
  const int fd = ::open("/proc/self/autogroup", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  *nice = 0;
  if (n > 0) {
    text[n] = '\0';
    if (const char* at = std::strstr(text, " nice ")) *nice = std::atoi(at + 6);
  }
  return true;
}

void RaiseGroup(int nice, ProcessorShare& share) {
  if (!OwnSession()) {
    share.note = "not a service's own session";
    return;
  }
  int now = 0;
  if (!GroupNice(&now)) {
    share.note = errno == ENOENT ? "no automatic process groups in this kernel"
                                 : std::string("cannot read /proc/self/autogroup: ") + std::strerror(errno);
    return;
  }
  if (now >= nice) {
    share.note = "the group's nice value is " + std::to_string(now) + " already";
    return;
  }
  // The new value is written as a number, through a descriptor of its own.
  // Without CAP_SYS_ADMIN the kernel takes one such value a tenth of a
  // second on the whole machine (EAGAIN before): a few tries.
  const std::string value = std::to_string(nice);
  const int out = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  int error = out >= 0 ? 0 : errno;
  for (int attempt = 0; out >= 0 && attempt < 5; ++attempt) {
    if (::write(out, value.data(), value.size()) == static_cast<ssize_t>(value.size())) {
      share.changed = true;
      break;
    }
    error = errno;
    if (error != EAGAIN) break;
    ::usleep(110 * 1000);
  }
  if (out >= 0) ::close(out);
  if (!share.changed) share.note = std::string("cannot write /proc/self/autogroup: ") + std::strerror(error);
}

}  // namespace

ProcessorShare YieldProcessors(int nice) {
  ProcessorShare share;
  share.nice = nice < 0 ? 0 : nice > 19 ? 19 : nice;
  if (share.nice == 0) {
    share.note = "nice 0 asked for";
    return share;
  }
  RaiseGroup(share.nice, share);
  return share;
}

}  // namespace qm::service

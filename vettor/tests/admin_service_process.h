// The service's administration class served by a forked child, as RMsvc
// serves it, for tests of its clients in other processes (the rule maps,
// the console's editors). The child registers the class under the AppID
// the test registered it with and waits to be killed.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/kernel/kernel.h"
#include "vettor/CIDSAdminServer.h"
#include "vettor/CVettor.h"
#include "vettor/CVettorState.h"

namespace admin_service {

// Ends the child (nothing for -1).
inline void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The child's id once it serves the class; -1 when it could not. With
// `running`, the engine state is started first (Init, Initialize) as the
// service starts it, with the service's start-up events, so its workers
// (the log import and the training-database writer among them) run.
inline pid_t Start(const char* appId, bool running = false) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // The start-up events the service program makes before its engine
    // state: the training-database writer and the crawler signal them.
    qm::kernel::UniqueHandle updaterReady;
    qm::kernel::UniqueHandle crawlerReady;
    if (running) {
      updaterReady.reset(CreateEvent(nullptr, TRUE, FALSE, CVettor::kDbUpdaterEvent));
      crawlerReady.reset(CreateEvent(nullptr, TRUE, FALSE, CVettor::kCrawlerEvent));
    }
    CVettorState state;
    CIDSAdminClassHost host(appId);
    const bool started = !running || (SUCCEEDED(state.Init()) && SUCCEEDED(state.Initialize()));
    const char ok = started && SUCCEEDED(host.Register(state)) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool served = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!served && pid > 0) Stop(pid);
  return served ? pid : -1;
}

// The child for the life of the object.
class Process {
 public:
  explicit Process(const char* appId) : m_pid(Start(appId)) {}
  ~Process() { Stop(m_pid); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool ready() const { return m_pid > 0; }

 private:
  pid_t m_pid;
};

}  // namespace admin_service

#include "console/policy/tests/service_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Common/admin/tests/admin_test_support.h"
#include "platform/kernel/kernel.h"
#include "vettor/CIDSAdminServer.h"
#include "vettor/CVettor.h"
#include "vettor/CVettorState.h"

pid_t StartAdminService(bool running) {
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
    CIDSAdminClassHost host(admin_test::kAdminAppId);
    const bool started = !running || (SUCCEEDED(state.Init()) && SUCCEEDED(state.Initialize()));
    const char ok = started && SUCCEEDED(host.Register(state)) ? 'y' : 'n';
    if (::write(ready[1], &ok, 1) != 1 || ok != 'y') ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  const bool served = pid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 'y';
  ::close(ready[0]);
  if (!served && pid > 0) StopAdminService(pid);
  return served ? pid : -1;
}

void StopAdminService(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

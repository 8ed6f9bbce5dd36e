// RMsvc: the analysis service. See CVettor.h for the command line and the
// start-up order. The first thread is the control thread: it blocks SIGTERM
// and SIGINT for every thread and takes them with sigwait, so the stop runs
// as ordinary code, never inside a signal handler. The service thread runs
// CVettor::Run and wakes the control thread (SIGUSR1) when Run returns on
// its own. Exit status: 0, or 1 when the service failed (the HRESULT is
// logged and sent to the supervisor as STATUS=).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "Common/foundation/ProLogger.h"
#include "platform/db/connection.h"
#include "platform/service/crash_handler.h"
#include "vettor/CVettor.h"

int main(int argc, char** argv) {
  // Before anything opens a database (the settings are one).
  qm::db::ConfigureEmbeddedDatabase();
  qm::service::InstallCrashHandler("RMsvc");
  g_Logger.open("RMsvc.log", "Quillmarch NX service", reinterpret_cast<const void*>(&main));

  const CVettor::Action action = CVettor::ParseCommandLine(argc, argv);
  if (action != CVettor::Action::kRun) {
    CVettor installer;
    const HRESULT hr = action == CVettor::Action::kRegister ? installer.RegisterAppId(true)
                                                            : installer.UnregisterAppId();
    if (FAILED(hr)) g_Logger.logEvent(ProLogger::eError, "RMsvc: installation error 0x%x", static_cast<unsigned>(hr));
    return FAILED(hr) ? 1 : 0;
  }

  YieldToWebServer();

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // inherited by every thread made from now on

  CVettor vettor;
  std::atomic<HRESULT> result{S_OK};
  const pthread_t control = pthread_self();
  std::thread service([&] {
    qm::service::InstallCrashStackForThread();
    result = vettor.Run();
    pthread_kill(control, SIGUSR1);
  });
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0) continue;
    if (signal == SIGUSR1) break;
    vettor.HandleControl(static_cast<DWORD>(CVettor::Control::kStop));
    break;
  }
  service.join();
  vettor.OnServiceEnded();

  const HRESULT hr = result.load();
  if (FAILED(hr)) {
    char status[64];
    std::snprintf(status, sizeof status, "STATUS=failed with error 0x%08x", static_cast<unsigned>(hr));
    g_Logger.logEvent(ProLogger::eError, "RMsvc: the service ends with error 0x%x", static_cast<unsigned>(hr));
    std::fprintf(stderr, "RMsvc: the service ends with error 0x%08x\n", static_cast<unsigned>(hr));
    NotifySupervisor(status);
    return 1;
  }
  return 0;
}

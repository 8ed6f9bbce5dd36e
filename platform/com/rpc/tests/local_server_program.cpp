// A local server program for the activation tests, shaped like a service:
//   qm_test_local_server <AppID> <CLSID> <start marker file>
// writes its pid into the marker file, serves AnswerObjects (answering its
// pid) for the CLSID on the AppID's socket and runs the message loop until
// SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>

#include "platform/base/guid.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/apartment.h"
#include "platform/com/rpc/local.h"
#include "platform/com/rpc/serve.h"
#include "platform/com/rpc/tests/answer_object.h"

int main(int argc, char** argv) {
  CLSID clsid{};
  if (argc != 4 || !qm::ParseGuid(argv[2], clsid)) return 2;
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::ofstream(argv[3]) << ::getpid() << "\n";

  CoInitialize(nullptr);
  CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, 0, nullptr);
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(clsid, qm::MakeComObject<qm::test::AnswerFactory>(::getpid()),
                                   CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
    return 3;
  std::unique_ptr<qm::com::rpc::LocalServer> server;
  if (FAILED(qm::com::rpc::LocalServer::Start(argv[1], qm::com::rpc::RegisteredClassFactory(), &server)))
    return 4;
  std::thread stopper([&stop] {
    int signal = 0;
    sigwait(&stop, &signal);
    qm::com::rpc::PostQuit();
  });
  qm::com::rpc::RunMessageLoop();
  stopper.join();
  CoRevokeClassObject(cookie);
  return 0;
}

// qmsvc: start, stop or query one of the system's services from a shell,
// through the same service control the components use (systemd where it
// runs, otherwise our own supervisor).
//
//   qmsvc start|stop|status NAME
//   qmsvc register NAME PROGRAM [ARGUMENT...]
//   qmsvc restart-policy NAME DELAY_MS LIMIT WINDOW_MS
//   qmsvc objects
//
// register writes the service key our supervisor starts a service from
// (ImagePath and the multi-string Arguments); the program inherits the
// environment of the qmsvc that starts it. restart-policy says how our
// supervisor starts it again after a failure: after DELAY_MS, doubled for
// each further restart within WINDOW_MS, at most LIMIT times (0: never). objects prints the folder that
// holds the named objects of this namespace (QUILLMARCH_NAMESPACE), chosen
// as the services choose it.
//
// status prints "NAME is running (pid N)", "NAME is stopped", "starting"
// (also while our supervisor waits to start it again after a failure) or
// "stopping". Exit status: 0 done (status: the service runs), 1 failed
// (status: it does not run), 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/foundation/util.h"
#include "platform/base/hresult.h"
#include "platform/base/settings.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace {

const char* StateText(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    default: return "in another state";
  }
}

// 0 once a change of the service's key succeeded; else says why and 1.
int SettingsChanged(const char* command, const char* name, LONG rc) {
  if (rc == ERROR_SUCCESS) return 0;
  std::fprintf(stderr, "qmsvc: %s %s failed (%ld)%s\n", command, name, static_cast<long>(rc),
               rc == ERROR_ACCESS_DENIED
                   ? ": only root or the service's account may change the machine's settings"
                   : "");
  return 1;
}

int Register(const char* name, int argc, char** argv) {
  if (!qm::service::IsValidServiceName(name) || argv[0][0] != '/') {
    std::fprintf(stderr, "qmsvc: register needs a service name and an absolute program path\n");
    return 2;
  }
  qm::registry::RegKey key;
  LONG rc = key.Create(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(name), KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) rc = key.SetString("ImagePath", argv[0]);
  std::string arguments;
  for (int i = 1; i < argc; ++i) arguments.append(argv[i]).push_back('\0');
  arguments.push_back('\0');
  if (rc == ERROR_SUCCESS)
    rc = key.SetValue("Arguments", REG_MULTI_SZ, arguments.data(), static_cast<DWORD>(arguments.size()));
  return SettingsChanged("register", name, rc);
}

// How our supervisor starts the service again after a failure: the values
// RestartDelay, RestartLimit and RestartWindow of its key.
int RestartPolicy(const char* name, char** numbers) {
  DWORD values[3];
  for (int i = 0; i < 3; ++i) {
    std::uint64_t n = 0;
    if (!qm::ParseWholeNumber(numbers[i], &n) || n > 0xFFFFFFFFull) {
      std::fprintf(stderr, "qmsvc: restart-policy needs three numbers: DELAY_MS LIMIT WINDOW_MS\n");
      return 2;
    }
    values[i] = static_cast<DWORD>(n);
  }
  qm::registry::RegKey key;
  LONG rc = qm::service::IsValidServiceName(name)
                ? key.Open(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath(name), KEY_ALL_ACCESS)
                : ERROR_INVALID_NAME;
  const char* names[3] = {"RestartDelay", "RestartLimit", "RestartWindow"};
  for (int i = 0; i < 3 && rc == ERROR_SUCCESS; ++i) rc = key.SetDword(names[i], values[i]);
  return SettingsChanged("restart-policy", name, rc);
}

int Objects() {
  DWORD error = ERROR_SUCCESS;
  const std::string folder = qm::kernel::ObjectFolder(&error);
  if (folder.empty()) {
    std::fprintf(stderr, "qmsvc: the named objects' folder cannot be had (error %u)\n",
                 static_cast<unsigned>(error));
    return 1;
  }
  std::printf("%s\n", folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "objects") == 0) return Objects();
  if (argc >= 4 && std::strcmp(argv[1], "register") == 0) return Register(argv[2], argc - 3, argv + 3);
  if (argc == 6 && std::strcmp(argv[1], "restart-policy") == 0) return RestartPolicy(argv[2], argv + 3);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop|status NAME | register NAME PROGRAM [ARGUMENT...] | restart-policy NAME DELAY_MS LIMIT WINDOW_MS | objects\n", argv[0]);
    return 2;
  }
  const char* verb = argv[1];
  const char* name = argv[2];
  if (std::strcmp(verb, "status") == 0) {
    qm::service::ServiceManager manager;
    qm::service::ServiceHandle service;
    qm::service::ServiceStatus status;
    DWORD rc = qm::service::ServiceManager::Open(manager);
    if (rc == ERROR_SUCCESS) rc = manager.OpenService(name, service);
    if (rc == ERROR_SUCCESS) rc = service.QueryStatus(status);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "qmsvc: %s cannot be queried (0x%08x)\n", name,
                   static_cast<unsigned>(HRESULT_FROM_WIN32(rc)));
      return 1;
    }
    // The pid of a running service, for scripts that watch it.
    if (status.currentState == SERVICE_RUNNING && status.processId != 0) {
      std::printf("%s is %s (pid %u)\n", name, StateText(status.currentState),
                  static_cast<unsigned>(status.processId));
    } else {
      std::printf("%s is %s\n", name, StateText(status.currentState));
    }
    return status.currentState == SERVICE_RUNNING ? 0 : 1;
  }
  HRESULT hr;
  if (std::strcmp(verb, "start") == 0) {
    hr = startService(name);
  } else if (std::strcmp(verb, "stop") == 0) {
    hr = stopService(name);
  } else {
    std::fprintf(stderr, "usage: %s start|stop|status NAME | register NAME PROGRAM [ARGUMENT...] | restart-policy NAME DELAY_MS LIMIT WINDOW_MS | objects\n", argv[0]);
    return 2;
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "qmsvc: %s %s failed (0x%08x)\n", verb, name, static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}

// The service's administration class served by a forked child.
#pragma once

#include <sys/types.h>

// The child's id once it serves the class; -1 when it could not. With
// `running`, the engine state is started first (Init, Initialize) as the
// service starts it, with the service's start-up events, so its workers
// (the log import and the training-database writer among them) run.
pid_t StartAdminService(bool running = false);
// Ends the child (nothing for -1).
void StopAdminService(pid_t pid);

// The child for the life of the object.
class ServiceProcess {
 public:
  ServiceProcess() : m_pid(StartAdminService()) {}
  ~ServiceProcess() { StopAdminService(m_pid); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  bool ready() const { return m_pid > 0; }

 private:
  pid_t m_pid;
};

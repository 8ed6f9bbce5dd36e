// qmsupervisor: the parent of one service under our supervisor
// (platform/service/supervisor.h).
#include "platform/service/supervisor.h"

int main(int argc, char** argv) { return qm::service::SupervisorMain(argc, argv); }

// The service's administration class served by a forked child.
#pragma once

#include <sys/types.h>

// The child's id once it serves the class; -1 when it could not.
pid_t StartAdminService();
// Ends the child (nothing for -1).
void StopAdminService(pid_t pid);

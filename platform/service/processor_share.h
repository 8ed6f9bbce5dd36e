// A service's share of the processors beside the programs it serves.
//
// The analysis service does its heaviest work (storing a batch of
// intrusions, a model's training) in bursts of a few milliseconds. On a
// busy machine a burst takes a processor from the web server's request
// threads for its whole length, and their answers wait. The nice value of
// the service's threads does not stop that where the kernel schedules by
// group: with automatic process groups (Debian's kernels, for a service
// outside a cgroup of the CPU controller) each session is one group, and
// the group's weight is what counts against the web server's, whatever the
// nice value of the threads inside it. So it is the group that yields.
//
//   YieldProcessors(nice) raises the nice value of the scheduling group of
//   the process's session, where the session is a service's own: it has no
//   controlling terminal and the process or its parent leads it (systemd
//   makes each service a session of its own; the system's supervisor leads
//   one for its service alone). A program started from a terminal never
//   lowers its terminal's session, and what the service starts in a session
//   of its own (the web server, through the service manager) keeps its own
//   group, at its own weight; helpers it runs in its session share its
//   group.
//
// Only ever lowers: a value at or below the group's changes nothing
// (raising the priority back needs a privilege), nice 0 does nothing,
// values above 19 mean 19. What cannot be changed stays, and the result
// says why. Where the kernel has no such groups, or they are switched off
// (kernel.sched_autogroup_enabled=0), or a CPU controller's weights apply
// (a systemd unit with CPUWeight=), the group's value is not used: there
// the threads compete one by one, or the unit's weight decides.
#pragma once

#include <string>

#include "platform/service/export.h"

namespace qm::service {

struct ProcessorShare {
  int nice = 0;          // the value asked for, after its bounds
  bool changed = false;  // the session's scheduling group now has it
  // Why the group was left as it was ("" when it was changed): no such
  // groups in this kernel, not a service's own session, already as low,
  // or the error of the write.
  std::string note;
};

QM_SERVICE_API ProcessorShare YieldProcessors(int nice);

}  // namespace qm::service

// The web module's log lines that outside input can cause with any request
// (a body that never comes, a body too large, a blocked client, a request
// refused): each kind is written at most once a minute, and each line says
// how many of its kind were not written since the last one (LogThrottle).
// The pool's worker writes what is still left out at its tick, and the
// unload writes it all.
#pragma once

#include "Common/foundation/ProLogger.h"

enum class ThrottledLine : int {
  kEntityTooLarge,    // a declared body above the bound
  kEntityUnreadable,  // a body that could not be read (the client went, a read failed)
  kClientRead,        // the host's read of the body failed
  kEntityBuffer,      // the body did not fit its buffer
  kBlockedClient,     // a client of the blocked set
  kQueueRefused,      // an event that could not be queued
  kChildRequest,      // the host refused the child request
  kCount
};

// Writes the formatted line when its kind is due, with " (N more not
// written since the last line)" when there were any; otherwise only counts.
void LogThrottled(ThrottledLine kind, int type, const char* format, ...) QM_PRINTF_FORMAT(3, 4);

// For each kind with occurrences not yet written: one line with their
// number, when the kind's minute has passed, or at once with force.
void LogThrottledCounts(bool force);

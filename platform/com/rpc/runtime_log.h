// Where the RPC runtime writes what a service's administrator must see
// (refused callers, calls that waited too long for the apartment, servers
// that did not come up): one line per event. By default the line goes to
// the system log under the source "Quillmarch NX RPC"; a program that keeps
// its own log installs its writer.
#pragma once

#include <functional>
#include <string>

#include "platform/com/rpc/export.h"

namespace qm::com::rpc {

using RuntimeLogSink = std::function<void(const std::string& line)>;

// Installs the writer (null: the system log again); answers the previous one.
QM_COM_RPC_API RuntimeLogSink SetRuntimeLog(RuntimeLogSink sink);

// Writes one line (printf-style format).
QM_COM_RPC_API void RuntimeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qm::com::rpc

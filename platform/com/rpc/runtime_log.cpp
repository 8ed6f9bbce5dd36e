/*
 * Formats each event into one string and passes it to the installed writer, or to the system log
 * when none is set.
 */
#include "platform/com/rpc/runtime_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/service/event_log.h"

namespace qm::com::rpc {

namespace {
std::mutex g_lock;
RuntimeLogSink& Sink() {
  static auto* sink = new RuntimeLogSink;  // outlives static destructors
  return *sink;
}
}  // namespace

RuntimeLogSink SetRuntimeLog(RuntimeLogSink sink) {
  std::lock_guard lock(g_lock);
  RuntimeLogSink previous = std::move(Sink());
  Sink() = std::move(sink);
  return previous;
}

void RuntimeLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // Measuring consumes the copy, leaving args for the second pass; a failed or empty format still
  // sends an empty line.
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(line.data(), line.size() + 1, format, args);
  va_end(args);
  RuntimeLogSink sink;
  {
    // Calling the copy after unlocking lets a writer log or replace itself without deadlock; a
    // replaced writer may still receive a late line.
    std::lock_guard lock(g_lock);
    sink = Sink();
  }
  if (sink) {
    sink(line);
  } else {
    qm::service::ReportServiceEvent("Quillmarch NX RPC", line.c_str());
  }
}

}  // namespace qm::com::rpc

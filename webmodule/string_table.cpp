/*
 * Finds a log format by its number with a linear search of a constant table, so lookups need no
 * lock.
 */
#include "webmodule/string_table.h"

namespace {

struct StringEntry {
  UINT id;
  const char* text;
};

constexpr StringEntry kStringTable[] = {
    {IDS_BLOCKED_EMULATE404,
     "Remote IP address(%s) present in blocked addresses (emulate error mode used). So IIS "
     "redirected to %s document to report 404 error."},
    {IDS_BLOCKED_ABORTED,
     "Remote IP address(%s) present in blocked addresses. So IIS aborted this request."},
};

}  // namespace

const char* LoadModuleString(UINT id) {
  for (const StringEntry& e : kStringTable) {
    // Points at a string literal, so the caller must not free it.
    if (e.id == id) return e.text;
  }
  return nullptr;
}

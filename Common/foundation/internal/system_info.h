// Descriptions of this Linux system for the log header and the scope trace:
// user, computer, program path, kernel version and the local date and time.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace foundation::internal {

// The effective user's login name, cached per thread (the cache is keyed by
// the effective uid, so a thread that switches identity shows the new name).
// Empty when the name cannot be read.
const char* ThreadUserName();

// Base address of the running program's image (its "module handle").
const void* ProgramBase();

// Base address of the loaded object that contains addr; null when unknown.
const void* ModuleBaseOf(const void* addr);

struct KernelVersion {
  bool valid = false;
  std::string sysname;  // "Linux"
  int major = 0, minor = 0, patch = 0;
  std::string version;       // uname's version text ("#1 SMP ...")
  std::string distribution;  // PRETTY_NAME of /etc/os-release, may be empty
};
KernelVersion ReadKernelVersion();

// "<date>, <time>" or "<date> <time>" with the date in the locale's short
// date format (four-digit years in the C locale) and the time in its time
// format. Answers the number of characters written (NUL excluded).
std::size_t FormatLocalDateTime(char* out, std::size_t size, const char* separator);

}  // namespace foundation::internal

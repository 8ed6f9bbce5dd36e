#include "Common/foundation/internal/system_info.h"

#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <sys/auxv.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace foundation::internal {

namespace {

// Trivially destructible so that logging from static destructors stays safe.
thread_local uid_t t_cachedUid = static_cast<uid_t>(-1);
thread_local bool t_cacheValid = false;
thread_local char t_userName[256];

locale_t TimeLocale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

const char* ThreadUserName() {
  const uid_t uid = geteuid();
  if (!t_cacheValid || t_cachedUid != uid) {
    t_userName[0] = '\0';
    struct passwd pw;
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &result) == 0 && result != nullptr) {
      std::snprintf(t_userName, sizeof t_userName, "%s", result->pw_name);
    } else {
      std::snprintf(t_userName, sizeof t_userName, "%u", static_cast<unsigned>(uid));
    }
    t_cachedUid = uid;
    t_cacheValid = true;
  }
  return t_userName;
}

const void* ProgramBase() {
  const auto entry = reinterpret_cast<const void*>(getauxval(AT_ENTRY));
  return entry ? ModuleBaseOf(entry) : nullptr;
}

const void* ModuleBaseOf(const void* addr) {
  Dl_info info{};
  if (addr == nullptr || dladdr(addr, &info) == 0) return nullptr;
  return info.dli_fbase;
}

KernelVersion ReadKernelVersion() {
  KernelVersion v;
  struct utsname u;
  if (uname(&u) != 0) return v;
  v.valid = true;
  v.sysname = u.sysname;
  v.version = u.version;
  std::sscanf(u.release, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  std::ifstream osr("/etc/os-release");
  std::string line;
  while (std::getline(osr, line)) {
    if (line.rfind("PRETTY_NAME=", 0) == 0) {
      std::string value = line.substr(12);
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      v.distribution = value;
      break;
    }
  }
  return v;
}

std::size_t FormatLocalDateTime(char* out, std::size_t size, const char* separator) {
  if (size == 0) return 0;
  out[0] = '\0';
  const std::time_t now = std::time(nullptr);
  struct tm tmv;
  if (localtime_r(&now, &tmv) == nullptr) return 0;
  const locale_t loc = TimeLocale();
  const char* dateFmt = "%m/%d/%Y";
  const char* timeFmt = "%H:%M:%S";
  if (loc != static_cast<locale_t>(0)) {
    const char* d = nl_langinfo_l(D_FMT, loc);
    const char* t = nl_langinfo_l(T_FMT, loc);
    // The C locale's two-digit year is too short for a log.
    if (d && *d && std::strcmp(d, "%m/%d/%y") != 0) dateFmt = d;
    if (t && *t) timeFmt = t;
  }
  char date[64];
  char time[64];
  std::size_t dn = loc != static_cast<locale_t>(0)
                       ? strftime_l(date, sizeof date, dateFmt, &tmv, loc)
                       : std::strftime(date, sizeof date, dateFmt, &tmv);
  std::size_t tn = loc != static_cast<locale_t>(0)
                       ? strftime_l(time, sizeof time, timeFmt, &tmv, loc)
                       : std::strftime(time, sizeof time, timeFmt, &tmv);
  date[dn] = '\0';
  time[tn] = '\0';
  const int n = std::snprintf(out, size, "%s%s%s", date, separator, time);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

}  // namespace foundation::internal

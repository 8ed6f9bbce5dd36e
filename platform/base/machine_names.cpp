#include "platform/base/machine_names.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/text.h"

namespace {

template <typename Char>
BOOL copyOut(const std::basic_string<Char>& name, Char* buffer, DWORD* size, bool countNul,
             DWORD tooSmallError) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto needed = static_cast<DWORD>(name.size() + 1);
  if (!buffer || *size < needed) {
    *size = needed;
    SetLastError(tooSmallError);
    return FALSE;
  }
  std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
  buffer[name.size()] = 0;
  *size = countNul ? needed : needed - 1;
  return TRUE;
}

}  // namespace

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  return copyOut(qm::ComputerName(), buffer, size, false, ERROR_BUFFER_OVERFLOW);
}

BOOL GetComputerNameW(char16_t* buffer, DWORD* size) {
  return copyOut(qm::Utf8ToUtf16(qm::ComputerName()), buffer, size, false, ERROR_BUFFER_OVERFLOW);
}

BOOL GetUserNameA(char* buffer, DWORD* size) {
  return copyOut(qm::UserName(), buffer, size, true, ERROR_INSUFFICIENT_BUFFER);
}

BOOL GetUserNameW(char16_t* buffer, DWORD* size) {
  return copyOut(qm::Utf8ToUtf16(qm::UserName()), buffer, size, true, ERROR_INSUFFICIENT_BUFFER);
}

namespace qm {

std::string DnsHostName() {
  utsname u{};
  if (uname(&u) != 0) return {};
  return u.nodename;
}

std::string NetBiosNameFromHost(const std::string& host) {
  std::string name = AsciiToUpper(host.substr(0, host.find('.')));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  return name;
}

std::string ComputerName() { return NetBiosNameFromHost(DnsHostName()); }

std::string UserName() {
  const uid_t uid = geteuid();
  long max = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(max > 0 ? static_cast<std::size_t>(max) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found && found->pw_name) return found->pw_name;
  return std::to_string(uid);
}

}  // namespace qm

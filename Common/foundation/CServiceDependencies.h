// The editor of one service's dependency list: the REG_MULTI_SZ value
// `DependOnService` under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Services\<name>" (each name followed by a NUL,
// and one more NUL at the end), of at most 2,048 bytes.
//
// Names are kept in a set ordered and compared byte by byte (so with case);
// a write stores them in that order. Every operation answers an HRESULT:
// registry errors as HRESULT_FROM_WIN32 of their code, a value over 2,048
// bytes as E_OUTOFMEMORY (nothing written), anything else unexpected as E_FAIL.
#pragma once

#include <array>
#include <set>
#include <string>

#include "platform/base/hresult.h"

class CServiceDependencies {
 public:
  static constexpr std::size_t kValueBufferSize = 2048;

  explicit CServiceDependencies(const char* serviceName);

  // Reads the list (a missing value gives an empty list).
  HRESULT Read();
  // Writes the list; the key must exist.
  HRESULT Write();
  // Read, then add the name and Write when it is not listed.
  HRESULT Add(const char* name);
  // Read, then remove the name and Write when it is listed.
  HRESULT Remove(const char* name);

  const std::set<std::string>& Names() const { return m_names; }
  const std::string& KeyPath() const { return m_keyPath; }

 private:
  std::string m_keyPath;
  std::array<char, kValueBufferSize> m_buffer{};
  std::set<std::string> m_names;
};

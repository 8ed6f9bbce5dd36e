#include "Common/foundation/CServiceDependencies.h"

#include <cstring>
#include <exception>
#include <vector>

#include "platform/registry/registry.h"

namespace {

constexpr DWORD kValueType = REG_MULTI_SZ;
constexpr const char* kValueName = "DependOnService";

HRESULT fromRegistry(LONG rc) { return HRESULT_FROM_WIN32(static_cast<DWORD>(rc)); }

}  // namespace

CServiceDependencies::CServiceDependencies(const char* serviceName)
    : m_keyPath(std::string("SYSTEM\\CurrentControlSet\\Services\\") +
                (serviceName != nullptr ? serviceName : "") + "\\") {
  if (m_keyPath.size() > 259) m_keyPath.resize(259);
}

HRESULT CServiceDependencies::Read() try {
  m_names.clear();
  m_buffer.fill('\0');
  qm::registry::RegKey key;
  LONG rc =
      key.Open(HKEY_LOCAL_MACHINE, m_keyPath.substr(0, m_keyPath.size() - 1), KEY_QUERY_VALUE);
  if (rc != ERROR_SUCCESS) return fromRegistry(rc);
  DWORD type = 0;
  std::vector<BYTE> data;
  rc = key.QueryValue(kValueName, &type, &data);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return S_OK;  // no list yet
  if (rc != ERROR_SUCCESS) return fromRegistry(rc);
  if (data.size() > kValueBufferSize) return E_OUTOFMEMORY;
  std::memcpy(m_buffer.data(), data.data(), data.size());
  // Every name up to the empty one; the buffer's zero fill ends an unterminated value.
  std::size_t pos = 0;
  while (pos < data.size() && m_buffer[pos] != '\0') {
    const std::size_t len = strnlen(&m_buffer[pos], data.size() - pos);
    m_names.emplace(&m_buffer[pos], len);
    pos += len + 1;
  }
  return S_OK;
} catch (const std::exception&) {
  return E_FAIL;
}

HRESULT CServiceDependencies::Write() try {
  std::size_t size = 1;  // the final NUL
  for (const auto& name : m_names) size += name.size() + 1;
  if (size > kValueBufferSize) return E_OUTOFMEMORY;
  m_buffer.fill('\0');
  std::size_t pos = 0;
  for (const auto& name : m_names) {
    std::memcpy(&m_buffer[pos], name.data(), name.size());
    pos += name.size() + 1;
  }
  qm::registry::RegKey key;
  LONG rc = key.Open(HKEY_LOCAL_MACHINE, m_keyPath.substr(0, m_keyPath.size() - 1), KEY_SET_VALUE);
  if (rc != ERROR_SUCCESS) return fromRegistry(rc);
  rc = key.SetValue(kValueName, kValueType, m_buffer.data(), size);
  return rc == ERROR_SUCCESS ? S_OK : fromRegistry(rc);
} catch (const std::exception&) {
  return E_FAIL;
}

HRESULT CServiceDependencies::Add(const char* name) {
  if (name == nullptr) return E_POINTER;
  const HRESULT hr = Read();
  if (FAILED(hr)) return hr;
  if (m_names.count(name) != 0) return S_OK;
  m_names.insert(name);
  return Write();
}

HRESULT CServiceDependencies::Remove(const char* name) {
  if (name == nullptr) return E_POINTER;
  const HRESULT hr = Read();
  if (FAILED(hr)) return hr;
  if (m_names.erase(name) == 0) return S_OK;
  return Write();
}

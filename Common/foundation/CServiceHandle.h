// Holds one open service of the service manager; closing it closes the
// service once, and its end closes it.
#pragma once

#include <utility>

#include "platform/service/service_manager.h"

class CServiceHandle {
 public:
  CServiceHandle() = default;
  explicit CServiceHandle(qm::service::ServiceHandle handle) : m_handle(std::move(handle)) {}
  CServiceHandle(const CServiceHandle&) = delete;
  CServiceHandle& operator=(const CServiceHandle&) = delete;
  ~CServiceHandle() { Close(); }

  void Close() { m_handle.Close(); }
  bool IsOpen() const { return m_handle.IsOpen(); }
  qm::service::ServiceHandle& get() { return m_handle; }
  const qm::service::ServiceHandle* operator->() const { return &m_handle; }

 private:
  qm::service::ServiceHandle m_handle;
};

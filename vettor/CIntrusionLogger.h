// CIntrusionLogger: how the service's dispatcher writes intrusion events.
// Each event goes by name to LogIntrusion of the administration object on
// the management machine, with this computer's DNS host name (the CompName
// of the stored row).
//
// Init connects to a named machine, InitLocally to this computer (by its
// NetBIOS name); a failure is logged and answered, and what was held stays.
// LogIntrusion answers E_POINTER before any successful init, and passes on
// the service's failure (a row that could not be stored); nothing is
// retried. Release lets the object go.
//
// Threads: used by the dispatcher's worker thread only.
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

class CIntrusionLogger {
 public:
  HRESULT Init(const char* machine);
  HRESULT InitLocally();
  void Release();
  HRESULT LogIntrusion(const char* eventText);

 private:
  // Activation of Vettor.IDSAdmin on machine; raises (logged) on failure.
  void Connect(const std::string& machine);

  CComPtr<IDispatch> m_pAdmin;
  _bstr_t m_hostName;
};

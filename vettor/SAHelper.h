// The security attributes of the named kernel objects the service creates.
// Who may open them is fixed by the object table itself: the owner and the
// system's group (platform/kernel), whatever a descriptor would say; the
// attributes keep the creation calls' shape and say "not inherited".
// Built on the stack where objects are made:
//   SAHelper sa;
//   HANDLE event = CreateEvent(sa, TRUE, FALSE, name);
#pragma once

#include "platform/kernel/kernel.h"

class SAHelper {
 public:
  SAHelper() : m_attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE} {}
  SAHelper(const SAHelper&) = delete;
  SAHelper& operator=(const SAHelper&) = delete;

  operator LPSECURITY_ATTRIBUTES() { return &m_attributes; }
  LPSECURITY_ATTRIBUTES get() { return &m_attributes; }

 private:
  SECURITY_ATTRIBUTES m_attributes;
};

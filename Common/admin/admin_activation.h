// How the administration client reaches a service object: the activation of
// Vettor.IDSAdmin on a named computer, behind one replaceable function so a
// test can hand out objects of its own.
//
// A computer is local when its name is empty, "localhost", "127.0.0.1",
// "::1", or this computer's NetBIOS or DNS name (compared without case). A
// local activation goes through CoCreateInstance (a class object registered
// in this process answers directly, otherwise the running service behind its
// local socket) and never carries an identity: the local transport knows its
// caller from the socket. Another computer is reached over the authenticated
// TLS transport (CoCreateInstanceEx): as the identity's account with its
// password, or without an identity as this machine (its certificate).
//
// Passwords: the identity lives only in memory and is wiped when it ends;
// the copy handed to the transport is wiped after the activation; nothing
// here logs it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace admin_link {

// The explicit account a remote connection authenticates as (user, the
// target computer as domain, password), as UTF-16. Wiped on destruction.
struct AdminIdentity {
  std::u16string user;
  std::u16string domain;
  std::u16string password;

  AdminIdentity() = default;
  AdminIdentity(const AdminIdentity&) = delete;
  AdminIdentity& operator=(const AdminIdentity&) = delete;
  ~AdminIdentity();
};

// Creates an object of clsid on machine and answers its IDispatch in
// *object (a new reference). identity is null when the caller connects as
// its own account.
using Activator = std::function<HRESULT(const CLSID& clsid, const std::string& machine,
                                        const AdminIdentity* identity, IDispatch** object)>;

// True when machine names this computer (see above).
bool IsLocalMachine(const std::string& machine);

// Runs the installed activator (the default one unless a test replaced it).
HRESULT CreateAdminObject(const CLSID& clsid, const std::string& machine,
                          const AdminIdentity* identity, IDispatch** object);

// The default activation described above.
HRESULT DefaultActivate(const CLSID& clsid, const std::string& machine,
                        const AdminIdentity* identity, IDispatch** object);

// Replaces the activator for the process (an empty function restores the
// default); answers the previous one. For tests.
Activator SetActivatorForTest(Activator activator);

// Calls the member `method` of object by name: its DISPID looked up (no
// cache), then Invoke as a method with args in the member's order (they go
// into the dispatch array last first) and the result into *result (may be
// null). Answers the look-up's failure or Invoke's HRESULT.
HRESULT InvokeByName(IDispatch* object, const char* method, const std::vector<_variant_t>& args,
                     VARIANT* result);

// Ends the impersonation of the calling thread so that the next call runs
// as this process's own account (CoRevertToSelf). S_OK.
HRESULT RevertToSelf();

}  // namespace admin_link

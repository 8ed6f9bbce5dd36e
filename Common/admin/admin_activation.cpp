#include "Common/admin/admin_activation.h"

#include <string.h>

#include <mutex>
#include <utility>

#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/rpc/activation_ex.h"

namespace admin_link {

namespace {

std::mutex g_activatorMutex;
Activator g_activator;  // empty: DefaultActivate

void wipe(std::u16string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

// A text the transport may read through a non-const pointer; wiped when
// it ends.
struct WipedText {
  std::u16string text;
  explicit WipedText(const std::u16string& from) : text(from) {}
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { wipe(text); }
  ULONG length() const { return static_cast<ULONG>(text.size()); }
};

// Another computer over the authenticated transport: as the identity's
// account, or without one as this machine (its certificate).
HRESULT ActivateRemote(const CLSID& clsid, const std::string& machine,
                       const AdminIdentity* identity, IDispatch** object) {
  WipedText user(identity ? identity->user : std::u16string());
  WipedText domain(identity ? identity->domain : std::u16string());
  WipedText password(identity ? identity->password : std::u16string());
  COAUTHIDENTITY account{user.text.data(),     user.length(),     domain.text.data(),
                         domain.length(),      password.text.data(), password.length(),
                         SEC_WINNT_AUTH_IDENTITY_UNICODE};
  COAUTHINFO auth{RPC_C_AUTHN_WINNT,         RPC_C_AUTHZ_NONE,
                  nullptr,                   RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                  RPC_C_IMP_LEVEL_IMPERSONATE, identity ? &account : nullptr,
                  EOAC_NONE};
  return qm::com::CreateDispatchOn(clsid, machine, &auth, object);
}

}  // namespace

AdminIdentity::~AdminIdentity() {
  wipe(user);
  wipe(domain);
  wipe(password);
}

bool IsLocalMachine(const std::string& machine) { return qm::com::IsLocalMachineName(machine); }

HRESULT DefaultActivate(const CLSID& clsid, const std::string& machine,
                        const AdminIdentity* identity, IDispatch** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!IsLocalMachine(machine)) return ActivateRemote(clsid, machine, identity, object);
  // The local socket knows its caller; an identity is not sent there.
  return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                          IID_IDispatch, reinterpret_cast<void**>(object));
}

HRESULT CreateAdminObject(const CLSID& clsid, const std::string& machine,
                          const AdminIdentity* identity, IDispatch** object) {
  Activator activator;
  {
    std::lock_guard lock(g_activatorMutex);
    activator = g_activator;
  }
  if (activator) return activator(clsid, machine, identity, object);
  return DefaultActivate(clsid, machine, identity, object);
}

Activator SetActivatorForTest(Activator activator) {
  std::lock_guard lock(g_activatorMutex);
  return std::exchange(g_activator, std::move(activator));
}

HRESULT InvokeByName(IDispatch* object, const char* method, const std::vector<_variant_t>& args,
                     VARIANT* result) {
  std::u16string name = qm::Utf8ToUtf16(method);
  LPOLESTR names[] = {name.data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  // The arguments are borrowed for the call.
  std::vector<VARIANT> reversed(args.size());
  for (std::size_t i = 0; i < args.size(); ++i)
    reversed[i] = static_cast<const VARIANT&>(args[args.size() - 1 - i]);
  DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result,
                        nullptr, nullptr);
}

// Linux keeps the caller's identity in the call context only; a worker
// thread that calls out already runs as the process.
HRESULT RevertToSelf() {
  // Outside a call there is nothing to revert: the thread already runs as
  // this process.
  if (!qm::com::CurrentCaller()) return S_OK;
  return ::CoRevertToSelf();
}

}  // namespace admin_link

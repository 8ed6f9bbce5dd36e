/*
 * Lets a script page add an event to the training database of a chosen server, through late-bound
 * COM calls to that server's data accessor. ConfirmAdd asks the user and keeps the retrain choice
 * in m_retrain; Add2TrainDb later sends that choice with the event, so the confirmation has to
 * come first on the same object. SuccessAdded then reports the result. How another computer is
 * reached can be replaced for the whole process by binding an activator.
 */
#include "fshelpers/CAdd2TrainDb.h"

#include <atomic>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "fshelpers/CRetrainDialog.h"
#include "platform/base/machine_names.h"
#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/rpc/activation.h"
#include "platform/com/rpc/activation_ex.h"
#include "platform/com/rpc/class_registry.h"

namespace fshelpers {

namespace {
// Atomic, so one thread can bind an activator while another reads it.
std::atomic<RemoteActivator> g_remoteActivator{nullptr};
}  // namespace

// Returns the previous activator so that a caller can put it back; binding nullptr restores the
// default route.
RemoteActivator BindRemoteActivator(RemoteActivator activator) {
  return g_remoteActivator.exchange(activator);
}

RemoteActivator BoundRemoteActivator() { return g_remoteActivator.load(); }

bool IsThisComputer(const std::string& computer) {
  return computer == "." || qm::com::IsLocalMachineName(computer);
}

}  // namespace fshelpers

namespace {

void SetBool(VARIANT* v, bool value) {
  // Clearing first releases whatever the variant held before its type is overwritten.
  VariantClear(v);
  v->vt = VT_BOOL;
  v->boolVal = value ? 1 : 0;  // 1, not VARIANT_TRUE: what the page's script expects
}

// Tries three routes in order: a local server for this computer, the bound activator for another
// one, and otherwise the default remote creation.
HRESULT Activate(REFCLSID clsid, const std::string& computer, IDispatch** out) {
  if (fshelpers::IsThisComputer(computer))
    return CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                            reinterpret_cast<void**>(out));
  // Loaded once into a local, so the pointer that was tested is the one called even if it is
  // rebound meanwhile.
  if (const fshelpers::RemoteActivator remote = fshelpers::BoundRemoteActivator())
    return remote(clsid, computer, IID_IDispatch, reinterpret_cast<void**>(out));
  // The operator's console reaches the other computer as this machine.
  return qm::com::CreateDispatchOn(clsid, computer, nullptr, out);
}

}  // namespace

HRESULT CAdd2TrainDb::Add2TrainDb(BSTR bstrServerIP, BSTR bstrEvent, VARIANT* pvar) {
  check_NE_error(pvar != nullptr, E_POINTER);
  VariantInit(pvar);
  // Set before anything can fail, so the script reads false on each error path below.
  SetBool(pvar, false);
  try {
    CLSID clsid{};
    checkHR_error(qm::com::ClsidFromProgId("Vettor.EFSDataAccessor", &clsid));
    CComPtr<IDispatch> accessor;
    checkHR_error(Activate(clsid, qm::BstrToUtf8(bstrServerIP), &accessor));
    // Must outlive the lookup, since names only points into its buffer.
    _bstr_t name("Add2TrainDb");
    LPOLESTR names[] = {name};
    DISPID id = DISPID_UNKNOWN;
    checkHR_error(accessor->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id));
    // IDispatch takes arguments in reverse: args[1] is the event, the method's first parameter,
    // and args[0] the retrain flag, its second.
    _variant_t args[2];  // last argument first
    args[0].vt = VT_BOOL;
    args[0].boolVal = m_retrain ? VARIANT_TRUE : VARIANT_FALSE;
    // A null event is sent as an empty string.
    args[1] = _variant_t(bstrEvent ? static_cast<const OLECHAR*>(bstrEvent) : u"");
    DISPPARAMS params{args, nullptr, 2, 0};
    _variant_t result;
    checkHR_error(accessor->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_METHOD, &params,
                                   &result, nullptr, nullptr));
    accessor.Release();
    SetBool(pvar, true);
    return S_OK;
  } catch (const _com_error& e) {
    // The COM error is logged and returned as the HRESULT, so no _com_error reaches the script
    // host.
    g_Logger.logEvent(ProLogger::eError, "CAdd2TrainDb::Add2TrainDb: error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

HRESULT CAdd2TrainDb::ConfirmAdd(VARIANT* pvar) {
  check_NE_error(pvar != nullptr, E_POINTER);
  VariantInit(pvar);
  fshelpers::CRetrainDialog dialog;
  fshelpers::RetrainUi* ui = fshelpers::BoundRetrainUi();
  // With no UI bound nothing is shown, and both values below are those of a freshly constructed
  // dialog.
  if (ui) {
    dialog.OnInitDialog();
    ui->RunModal(dialog);
  }
  // Stored whatever the answer was; pvar alone tells the page whether to go on.
  m_retrain = dialog.RetrainNow();
  SetBool(pvar, dialog.Answered());
  return S_OK;
}

HRESULT CAdd2TrainDb::SuccessAdded() {
  static constexpr const char* kText = "Trusted event has been added to training database";
  // Without a UI the message goes to the log, and the call succeeds either way.
  if (fshelpers::RetrainUi* ui = fshelpers::BoundRetrainUi())
    ui->MessageBox(kText, "Quillmarch NX", fshelpers::kIconWarning);
  else
    g_Logger.logEvent(ProLogger::eWarning, "%s", kText);
  return S_OK;
}

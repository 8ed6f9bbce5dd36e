/*
 * Answers COM calls about the detection engine by asking a state source for the current engine
 * state and forwarding to it; the class factory at the top hands that source to each object it
 * creates. The methods that need the state fetch it per call and hold a shared pointer until they
 * return, so it can't be destroyed under them. GetRawMatrixMapName also stores the matrix's sizes,
 * which GetVectorCount and GetDimension later return without asking the engine, so it has to be
 * called before them. The tray notices go through Notice, and both training-record methods through
 * AddEvent.
 */
#include "vettor/CEFSDataAccessor.h"

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/service/CAdd2TrainDb.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace {

// A null BSTR gives an empty string, so Notice can be passed nullptr for a text it doesn't have.
std::string Text(BSTR text) { return text ? qm::BstrToUtf8(text) : std::string(); }

class AccessorFactory final : public qm::ComObject<IClassFactory> {
 public:
  explicit AccessorFactory(CEFSDataAccessor::StateSource state) : m_state(std::move(state)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    // The out pointer is cleared before aggregation is refused, so that failure leaves the caller
    // with null.
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // The local pointer keeps the object alive during QueryInterface, which takes the caller's own
    // reference; an interface it doesn't support leaves no reference behind.
    CComPtr<IEFSDataAccessor> object = qm::MakeComObject<CEFSDataAccessor>(m_state);
    return object->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  CEFSDataAccessor::StateSource m_state;
};

}  // namespace

CComPtr<IClassFactory> MakeEFSDataAccessorFactory(CEFSDataAccessor::StateSource state) {
  return qm::MakeComObject<AccessorFactory>(std::move(state));
}

CEFSDataAccessor::CEFSDataAccessor(StateSource state, Adder adder)
    : m_state(std::move(state)), m_adder(std::move(adder)) {
  // An empty adder is replaced here, so AddEvent can call m_adder without testing it.
  if (!m_adder) {
    m_adder = [](const std::u16string& alert) {
      CAdd2TrainDb add;
      return add.Add2TrainDbXml(alert);
    };
  }
}

HRESULT CEFSDataAccessor::GetRawMatrixMapName(BSTR* pbstrMM) {
  check_NE_error(pbstrMM != nullptr, E_POINTER);
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  check_NE_error(state, E_UNEXPECTED);
  std::string name;
  // Refreshes both sizes together with the name, so the three describe one matrix.
  checkHR_NE_error(state->GetRawMatrix(&name, &m_count, &m_dimension));
  // The caller owns the returned BSTR and frees it with SysFreeString.
  const std::u16string wide = qm::Utf8ToUtf16(name);
  *pbstrMM = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *pbstrMM ? S_OK : E_OUTOFMEMORY;
}

HRESULT CEFSDataAccessor::StartDbUpdateMode(VARIANT_BOOL bCreateAlways) {
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  check_NE_error(state, E_UNEXPECTED);
  return state->StartDbUpdateMode(bCreateAlways);
}

HRESULT CEFSDataAccessor::StopDbUpdateMode() {
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  check_NE_error(state, E_UNEXPECTED);
  return state->StopDbUpdateMode();
}

HRESULT CEFSDataAccessor::get_SysMode(std::int32_t* pVal) {
  check_NE_error(pVal != nullptr, E_POINTER);
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  check_NE_error(state, E_UNEXPECTED);
  *pVal = state->GetSysMode();
  return S_OK;
}

HRESULT CEFSDataAccessor::IsRunning(std::int32_t* pbRes) {
  check_NE_error(pbRes != nullptr, E_POINTER);
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  check_NE_error(state && state->FSData(), E_UNEXPECTED);
  *pbRes = state->FSData()->IsCrawlerIdle() ? 0 : 1;
  return S_OK;
}

// The method name serves only the error log; S_OK means the notice was passed on, as TrayNotice
// reports nothing back here.
HRESULT CEFSDataAccessor::Notice(const char* method, std::int32_t kind, BSTR text1, BSTR text2) {
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  if (!state) {
    g_Logger.logEvent(ProLogger::eError, "%s: no engine state", method);
    return E_UNEXPECTED;
  }
  state->Services().TrayNotice(kind, Text(text1), Text(text2));
  return S_OK;
}

HRESULT CEFSDataAccessor::OpenRemoteInt(BSTR, BSTR sIntrusion) {
  return Notice("CEFSDataAccessor::OpenRemoteInt", kRemoteIntrusion, sIntrusion, nullptr);
}

// The intrusion goes first and the computer name second, the reverse of the parameter order.
HRESULT CEFSDataAccessor::OpenRemoteIISTool(BSTR sCompName, BSTR sIntrusion) {
  return Notice("CEFSDataAccessor::OpenRemoteIISTool", kIISToolIntrusion, sIntrusion, sCompName);
}

HRESULT CEFSDataAccessor::NotifyManagMachineChanged(BSTR sCompName) {
  return Notice("CEFSDataAccessor::NotifyManagMachineChanged", kManagementMachineChanged, sCompName,
                nullptr);
}

HRESULT CEFSDataAccessor::NotifyRemoteIISImport(BSTR sCompName, BSTR sStatus) {
  return Notice("CEFSDataAccessor::NotifyRemoteIISImport", kRemoteIISImport, sStatus, sCompName);
}

// A null alert is passed on as empty text, and SysStringLen keeps embedded NULs. Retraining sets
// the current mode again with the flag true, only after the adder succeeded; a failure returned
// from that step therefore doesn't mean the record was refused.
HRESULT CEFSDataAccessor::AddEvent(BSTR alert, bool retrain) {
  const std::shared_ptr<CVettorState> state = m_state ? m_state() : nullptr;
  check_NE_error(state, E_UNEXPECTED);
  const std::u16string text = alert ? std::u16string(alert, SysStringLen(alert)) : std::u16string();
  const HRESULT hr = m_adder(text);
  if (FAILED(hr)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::Add2TrainDb: failed, error = 0x%x %s",
                      static_cast<unsigned>(hr), qm::ComErrorText(_com_error(hr)).c_str());
    return hr;
  }
  if (retrain) return state->SetSysMode(state->GetSysMode(), true);
  return S_OK;
}

// Any nonzero value asks for retraining, so 1 and -1 act alike.
HRESULT CEFSDataAccessor::Add2TrainDb(BSTR bstrEvent, std::int32_t bRetrain) {
  return AddEvent(bstrEvent, bRetrain != 0);
}

HRESULT CEFSDataAccessor::Add2TrainDbQuiet(BSTR bstrEvent) {
  g_Logger.logEvent(ProLogger::eInformation, "CIDSAdmin::Add2TrainDb: ready");
  return AddEvent(bstrEvent, false);
}

HRESULT CEFSDataAccessor::GetVectorCount(std::int32_t* plNumVectors) {
  check_NE_error(plNumVectors != nullptr, E_POINTER);
  *plNumVectors = m_count;
  return S_OK;
}

HRESULT CEFSDataAccessor::GetDimension(std::int32_t* plDim) {
  check_NE_error(plDim != nullptr, E_POINTER);
  *plDim = m_dimension;
  return S_OK;
}

// A recording stand-in for the service's administration object: it answers
// every member of the IIDSAdmin contract by name, records each call (the
// VARIANTs as sent and as the member would receive them after the
// contract's conversion) and answers from a script.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/admin_activation.h"
#include "Include/Vettor/IDSAdmin.h"
#include "Include/Vettor/Vettor.h"
#include "platform/base/text.h"
#include "platform/com/internal/dispatch_args.h"
#include "platform/com/variant.h"

namespace admin_test {

struct RecordedCall {
  int object;                       // which activation answered it (1, 2, ...)
  std::string name;                 // as the contract spells it
  std::vector<_variant_t> sent;     // in the member's order, as sent
  std::vector<_variant_t> received; // converted to the parameter types
};

struct Answer {
  HRESULT hr = S_OK;
  _variant_t result;  // VT_EMPTY: the member's default answer
};

struct Activation {
  std::string machine;
  bool identity = false;
  std::string user, domain, password;
};

class FakeAdmin;

// What every fake object of one test shares.
struct FakeServerState {
  std::vector<RecordedCall> calls;
  std::map<std::string, std::deque<Answer>> script;  // per member name, used first
  // Members that compute their answer from the call (after the script).
  std::map<std::string, std::function<Answer(const RecordedCall&)>> handlers;
  std::vector<Activation> activations;
  HRESULT activationResult = S_OK;  // what the next activations answer
  int objects = 0;
  std::vector<FakeAdmin*> made;  // the live ones, not owned: each leaves when released

  void Script(const std::string& name, HRESULT hr, _variant_t result = {}) {
    script[name].push_back({hr, std::move(result)});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
};

class FakeAdmin final : public qm::ComObject<IIDSAdmin> {
 public:
  FakeAdmin(std::shared_ptr<FakeServerState> state, int id) : m_state(std::move(state)), m_id(id) {}
  // A released object leaves the list of live ones.
  ~FakeAdmin() override { std::erase(m_state->made, this); }

  bool gone = false;  // every look-up and call answers 0x800706BA

  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (gone) return RPC_S_SERVER_UNAVAILABLE_HR;
    if (count != 1) return E_INVALIDARG;
    const std::string name = qm::Utf16ToUtf8(names[0]);
    for (const auto& row : vettor::kIIDSAdminContract)
      if (qm::EqualsNoCase(name, row.name)) return ids[0] = row.dispid, S_OK;
    ids[0] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*,
                 UINT* argErr) override {
    if (gone) return RPC_S_SERVER_UNAVAILABLE_HR;
    const qm::DispatchContract* row = nullptr;
    for (const auto& r : vettor::kIIDSAdminContract)
      if (r.dispid == id) row = &r;
    if (!row) return DISP_E_MEMBERNOTFOUND;
    const int in = qm::ContractInCount(row->params);
    if (dp->cArgs != static_cast<UINT>(in)) return DISP_E_BADPARAMCOUNT;
    RecordedCall call{m_id, std::string(row->name), {}, {}};
    for (int i = 0; i < in; ++i) {
      const VARIANT& arg = dp->rgvarg[in - 1 - i];
      call.sent.emplace_back(arg);
      const VARTYPE vt = qm::com::internal::VarTypeOf(qm::ContractParamCode(row->params, i));
      _variant_t converted;
      if (vt == VT_VARIANT) {
        converted = arg;
      } else if (const HRESULT hr = VariantChangeType(&converted, &arg, 0, vt); FAILED(hr)) {
        if (argErr) *argErr = static_cast<UINT>(in - 1 - i);
        m_state->calls.push_back(std::move(call));
        return hr;
      }
      call.received.push_back(converted);
    }
    m_state->calls.push_back(std::move(call));
    Answer answer;
    auto& queue = m_state->script[std::string(row->name)];
    if (!queue.empty()) {
      answer = queue.front();
      queue.pop_front();
    } else if (auto h = m_state->handlers.find(std::string(row->name)); h != m_state->handlers.end()) {
      answer = h->second(m_state->calls.back());
    }
    if (FAILED(answer.hr)) return answer.hr;
    if (result) {
      VariantClear(result);
      if (answer.result.vt != VT_EMPTY) {
        VariantCopy(result, &answer.result);
      } else {
        const std::size_t star = row->params.find('*');
        if (star != std::string_view::npos) {
          switch (row->params[star + 1]) {
            case 'L':
              result->vt = VT_I4, result->lVal = 0;
              break;
            case 'B':
              result->vt = VT_BSTR, result->bstrVal = SysAllocString(u"");
              break;
            case 'V':  // a node handle: the object's id and the call's number
              result->vt = VT_I4, result->lVal = m_id * 1000 + static_cast<int>(m_state->calls.size());
              break;
            default:
              break;
          }
        }
      }
    }
    return answer.hr;
  }

 private:
  std::shared_ptr<FakeServerState> m_state;
  int m_id;
};

// Installs an activator that records each activation and answers a new
// FakeAdmin (or the state's failure); the previous activator comes back at
// the end.
class FakeActivation {
 public:
  explicit FakeActivation(std::shared_ptr<FakeServerState> state) : m_state(std::move(state)) {
    m_previous = admin_link::SetActivatorForTest(
        [state = m_state](const CLSID& clsid, const std::string& machine,
                          const admin_link::AdminIdentity* identity, IDispatch** object) {
          Activation a{machine, identity != nullptr, {}, {}, {}};
          if (identity) {
            a.user = qm::Utf16ToUtf8(identity->user);
            a.domain = qm::Utf16ToUtf8(identity->domain);
            a.password = qm::Utf16ToUtf8(identity->password);
          }
          state->activations.push_back(a);
          if (clsid != CLSID_CIDSAdmin) return REGDB_E_CLASSNOTREG;
          if (FAILED(state->activationResult)) return state->activationResult;
          auto* fake = new FakeAdmin(state, ++state->objects);
          fake->AddRef();
          state->made.push_back(fake);
          *object = fake;
          return S_OK;
        });
  }
  ~FakeActivation() { admin_link::SetActivatorForTest(std::move(m_previous)); }

 private:
  std::shared_ptr<FakeServerState> m_state;
  admin_link::Activator m_previous;
};

}  // namespace admin_test

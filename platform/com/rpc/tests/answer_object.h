// A small object for the activation tests: "Answer" returns the number it
// was made with, "Alive" how many such objects of its module live now,
// "Caller" the caller of the call it runs in as "<uid>:<origin>:<hr of
// CoImpersonateClient>" ("none" outside a call).
#pragma once

#include <atomic>
#include <string>

#include <cstdio>

#include "platform/base/text.h"
#include "platform/com/rpc/call_context.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace qm::test {

inline std::atomic<long> g_answerObjects{0};

// The current call's caller as "<uid>:<origin>:<hr of CoImpersonateClient>".
inline std::string DescribeCaller() {
  const qm::com::Caller* caller = qm::com::CurrentCaller();
  if (!caller) return "none";
  char text[96];
  std::snprintf(text, sizeof text, "%u:%s:%08x", static_cast<unsigned>(caller->uid),
                caller->origin.c_str(), static_cast<unsigned>(CoImpersonateClient()));
  return text;
}

class AnswerObject final : public qm::ComObject<IDispatch> {
 public:
  explicit AnswerObject(long answer) : answer_(answer) { ++g_answerObjects; }
  ~AnswerObject() override { --g_answerObjects; }

  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    HRESULT hr = S_OK;
    for (UINT i = 0; i < count; ++i) {
      const std::string name = qm::Utf16ToUtf8(names[i]);
      ids[i] = qm::EqualsNoCase(name, "Answer")   ? 1
               : qm::EqualsNoCase(name, "Alive")  ? 2
               : qm::EqualsNoCase(name, "Caller") ? 3
                                                  : -1;
      if (ids[i] == -1) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    if (id == 3) {
      if (result) *result = _variant_t(DescribeCaller()).Detach();
      return S_OK;
    }
    if (id != 1 && id != 2) return DISP_E_MEMBERNOTFOUND;
    if (result) {
      result->vt = VT_I4;
      result->lVal = id == 1 ? answer_ : g_answerObjects.load();
    }
    return S_OK;
  }

 private:
  long answer_;
};

// Makes AnswerObjects; counts what it made.
class AnswerFactory final : public qm::ComObject<IClassFactory> {
 public:
  explicit AnswerFactory(long answer) : answer_(answer) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ++made;
    CComPtr<IDispatch> object = qm::MakeComObject<AnswerObject>(answer_);
    return object->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  std::atomic<int> made{0};

 private:
  long answer_;
};

}  // namespace qm::test

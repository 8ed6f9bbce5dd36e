/*
 * Holds one error object per thread and converts its texts between UTF-8 strings and BSTRs. The
 * setters replace what the thread's slot holds, while GetErrorInfo moves the object out, so a
 * second read without a new set gets S_FALSE. Readers pass the object they took to the qm text
 * functions, which go through its BSTR getters.
 */
#include "platform/com/error_info.h"

#include <new>
#include <utility>

namespace {

class ErrorInfo final : public qm::ComObject<IErrorInfo> {
 public:
  ErrorInfo(std::string description, std::string source, const IID& iid)
      : m_description(std::move(description)), m_source(std::move(source)), m_iid(iid) {}

  HRESULT GetGUID(GUID* pGUID) override {
    if (!pGUID) return E_POINTER;
    *pGUID = m_iid;
    return S_OK;
  }
  HRESULT GetSource(BSTR* out) override { return copyOut(m_source, out); }
  HRESULT GetDescription(BSTR* out) override { return copyOut(m_description, out); }

 private:
  // Turns a failed allocation into E_OUTOFMEMORY with a null result, so std::bad_alloc does not
  // leave the COM getter.
  static HRESULT copyOut(const std::string& text, BSTR* out) {
    if (!out) return E_POINTER;
    try {
      *out = qm::AllocBstr(text);
    } catch (const std::bad_alloc&) {
      *out = nullptr;
      return E_OUTOFMEMORY;
    }
    return S_OK;
  }

  std::string m_description;
  std::string m_source;
  IID m_iid;
};

// One per thread; released when the thread ends.
thread_local CComPtr<IErrorInfo> t_errorInfo;

// A null object, a failing getter and an empty text all give an empty string, so callers can't
// tell them apart.
std::string textOf(IErrorInfo* info, HRESULT (IErrorInfo::*get)(BSTR*)) {
  if (!info) return {};
  BSTR b = nullptr;
  if (FAILED((info->*get)(&b))) return {};
  std::string text = qm::BstrToUtf8(b);
  SysFreeString(b);
  return text;
}

}  // namespace

HRESULT SetErrorInfo(ULONG /*dwReserved*/, IErrorInfo* perrinfo) {
  t_errorInfo = perrinfo;
  return S_OK;
}

// Detach passes on the slot's own reference, so the caller must release it.
HRESULT GetErrorInfo(ULONG /*dwReserved*/, IErrorInfo** pperrinfo) {
  if (!pperrinfo) return E_POINTER;
  *pperrinfo = t_errorInfo.Detach();
  return *pperrinfo ? S_OK : S_FALSE;
}

namespace qm {

CComPtr<IErrorInfo> MakeErrorInfo(std::string description, std::string source, const IID& iid) {
  return CComPtr<IErrorInfo>(new ErrorInfo(std::move(description), std::move(source), iid));
}

void SetThreadErrorInfo(std::string description, std::string source, const IID& iid) {
  t_errorInfo = MakeErrorInfo(std::move(description), std::move(source), iid);
}

std::string ErrorInfoDescription(IErrorInfo* info) {
  return textOf(info, &IErrorInfo::GetDescription);
}
std::string ErrorInfoSource(IErrorInfo* info) { return textOf(info, &IErrorInfo::GetSource); }

}  // namespace qm

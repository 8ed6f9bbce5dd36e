// The error information of the calling thread: the description and source
// that a failing call leaves for its caller beside the HRESULT.
//
// A callee sets it just before it returns the failure (SetErrorInfo); the
// caller takes it right after the failing call (GetErrorInfo hands it over
// and leaves none behind). qm::DispatchObject's Invoke clears it when a call
// starts and sets it from a thrown _com_error, and the call-by-name wrappers
// raise
//   _com_issue_errorex(hr, dispatch, IID_IDispatch)
// which builds the _com_error from it, so the description a server gave
// reaches the client's log line.
#pragma once

#include <string>

#include "platform/com/export.h"
#include "platform/com/unknown.h"

inline constexpr IID IID_IErrorInfo = {
    0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};

struct QM_COM_API IErrorInfo : IUnknown {
  static constexpr const IID& iid = IID_IErrorInfo;
  using BaseInterface = IUnknown;

  // The interface that defined the error (GUID_NULL when not given).
  virtual HRESULT GetGUID(GUID* pGUID) = 0;
  // New BSTRs the caller frees.
  virtual HRESULT GetSource(BSTR* pBstrSource) = 0;
  virtual HRESULT GetDescription(BSTR* pBstrDescription) = 0;
};

// Replaces the thread's error information (null clears it). dwReserved is 0.
QM_COM_API HRESULT SetErrorInfo(ULONG dwReserved, IErrorInfo* perrinfo);
// Hands the thread's error information to the caller and clears it: S_OK
// with it, S_FALSE and null when there is none.
QM_COM_API HRESULT GetErrorInfo(ULONG dwReserved, IErrorInfo** pperrinfo);

namespace qm {

// An error information object with these texts (UTF-8).
QM_COM_API CComPtr<IErrorInfo> MakeErrorInfo(std::string description, std::string source = {},
                                             const IID& iid = GUID_NULL);
// Sets the thread's error information to these texts.
QM_COM_API void SetThreadErrorInfo(std::string description, std::string source = {},
                                   const IID& iid = GUID_NULL);
// The texts of an error information object; empty for null.
QM_COM_API std::string ErrorInfoDescription(IErrorInfo* info);
QM_COM_API std::string ErrorInfoSource(IErrorInfo* info);

}  // namespace qm

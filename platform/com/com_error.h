// The COM error exception: an HRESULT with an optional description and source.
//
// Components raise failures as _com_error (through _com_issue_error or the
// checking macros) and turn them back into HRESULTs at COM boundaries.
//   Error()        the HRESULT
//   Description()  the description given by whoever raised the error (UTF-8;
//                  empty when none was given)
//   Source()       the raiser's name, when given
//   ErrorMessage() the system's text for the HRESULT without its line end
//                  ("Unspecified error" for E_FAIL, "Access is denied." for
//                  E_ACCESSDENIED); "IDispatch error #n" for a dispatch
//                  exception code n (WCode()); otherwise
//                  "Unknown error 0x8004D00A" (the code in upper-case hex)
#pragma once

#include <string>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/com/export.h"

struct IErrorInfo;
struct IUnknown;

class QM_COM_API _com_error {
 public:
  explicit _com_error(HRESULT hr, std::string description = {}, std::string source = {});
  // Description and source taken from an error information object (may be null).
  _com_error(HRESULT hr, IErrorInfo* info);

  HRESULT Error() const { return m_hr; }
  WORD WCode() const { return HRESULTToWCode(m_hr); }
  const std::string& Description() const { return m_description; }
  const std::string& Source() const { return m_source; }
  const char* ErrorMessage() const { return m_message.c_str(); }

  // Dispatch exception codes n (1..0xFDFF) travel as the HRESULT 0x80040200+n.
  static HRESULT WCodeToHRESULT(WORD wCode) {
    return wCode >= 0xFE00 ? static_cast<HRESULT>(0x8004FE00u)
                           : static_cast<HRESULT>(0x80040200u + wCode);
  }
  static WORD HRESULTToWCode(HRESULT hr) {
    const auto u = static_cast<std::uint32_t>(hr);
    return (u >= 0x80040200u && u <= 0x8004FFFFu) ? static_cast<WORD>(u - 0x80040200u) : 0;
  }

 private:
  HRESULT m_hr;
  std::string m_description;
  std::string m_source;
  std::string m_message;
};

// Throws _com_error(hr) (with the description, when given).
[[noreturn]] QM_COM_API void _com_issue_error(HRESULT hr);
[[noreturn]] QM_COM_API void _com_issue_errorex(HRESULT hr, std::string description,
                                                std::string source = {});
// Throws _com_error(hr) with the calling thread's error information, which
// it takes (see platform/com/error_info.h): the raise after a failed call on
// punk's interface riid.
[[noreturn]] QM_COM_API void _com_issue_errorex(HRESULT hr, IUnknown* punk, REFIID riid);

namespace qm {
// The text a log line shows for an error: its description when the raiser
// gave one, otherwise the system's text for its HRESULT.
inline std::string ComErrorText(const _com_error& e) {
  return e.Description().empty() ? std::string(e.ErrorMessage()) : e.Description();
}
}  // namespace qm

namespace _com_util {
// Throws _com_error(hr) when hr is a failure; success codes pass.
inline void CheckError(HRESULT hr) {
  if (FAILED(hr)) _com_issue_error(hr);
}
}  // namespace _com_util

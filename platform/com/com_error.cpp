#include "platform/com/com_error.h"

#include <cstdio>

#include "platform/base/error_text.h"
#include "platform/com/error_info.h"

namespace {

std::string messageFor(HRESULT hr) {
  std::string text = qm::SystemMessageText(static_cast<std::uint32_t>(hr));
  if (!text.empty()) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  char buf[48];
  if (const WORD w = _com_error::HRESULTToWCode(hr); w != 0) {
    std::snprintf(buf, sizeof buf, "IDispatch error #%u", static_cast<unsigned>(w));
  } else {
    std::snprintf(buf, sizeof buf, "Unknown error 0x%X", static_cast<unsigned>(hr));
  }
  return buf;
}

}  // namespace

_com_error::_com_error(HRESULT hr, std::string description, std::string source)
    : m_hr(hr),
      m_description(std::move(description)),
      m_source(std::move(source)),
      m_message(messageFor(hr)) {}

void _com_issue_error(HRESULT hr) { throw _com_error(hr); }

void _com_issue_errorex(HRESULT hr, std::string description, std::string source) {
  throw _com_error(hr, std::move(description), std::move(source));
}

_com_error::_com_error(HRESULT hr, IErrorInfo* info)
    : _com_error(hr, qm::ErrorInfoDescription(info), qm::ErrorInfoSource(info)) {}

void _com_issue_errorex(HRESULT hr, IUnknown* /*punk*/, REFIID /*riid*/) {
  CComPtr<IErrorInfo> info;
  GetErrorInfo(0, &info);
  throw _com_error(hr, info.get());
}

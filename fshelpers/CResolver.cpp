/*
 * Answers the Resolver class's lookups and clipboard copy. Both lookups go through RunLookup,
 * which converts the address to UTF-8, calls the given Resolver_n function and returns its text as
 * a BSTR. The clipboard copy offers one text twice, as CF_HTML and as plain text.
 */
#include "fshelpers/CResolver.h"

#include <cstdio>
#include <cstring>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/resolver/Resolver_n.h"
#include "platform/com/bstr.h"
#include "platform/shell/clipboard.h"

namespace fshelpers {

// The offset fields are eight digits wide from the start, so filling them in last moves nothing.
// For the fragment "abc" the header takes 97 bytes, which gives StartHTML 97, StartFragment 111,
// EndFragment 139 and EndHTML 175.
std::string BuildCfHtml(const std::string& fragment) {
  std::string text =
      "Version:0.9\r\nStartHTML:00000000\r\nEndHTML:00000000\r\nStartFragment:00000000\r\n"
      "EndFragment:00000000\r\n<html><body>\r\n<!--StartFragment -->\r\n";
  text.reserve(text.size() + fragment.size() + 64);
  text += fragment;
  text += "\r\n<!--EndFragment-->\r\n</body>\r\n</html>";
  const auto fill = [&](const char* label, std::size_t value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%08u", static_cast<unsigned>(value));
    const auto at = text.find(label) + std::strlen(label);
    text.replace(at, 8, digits, 8);
  };
  // The header comes first, so the labels are found there.
  fill("StartHTML:", text.find("<html>"));
  fill("EndHTML:", text.size());
  fill("StartFragment:", text.find("<!--StartFragment -->"));
  // Searches from the end, so the same marker inside the fragment is not taken for the closing
  // one.
  fill("EndFragment:", text.rfind("<!--EndFragment-->"));
  return text;
}

}  // namespace fshelpers

namespace {

using Lookup = HRESULT (*)(const char*, std::string&);

// The caller owns the BSTR put in *out and must free it.
HRESULT RunLookup(Lookup lookup, BSTR address, BSTR* out) {
  check_NE_error(address != nullptr && out != nullptr, E_POINTER);
  std::string text;
  const HRESULT hr = lookup(qm::BstrToUtf8(address).c_str(), text);
  checkHR_NE_error(hr);
  *out = qm::AllocBstr(text);
  return hr;
}

// The block the clipboard holds: the bytes and four NULs.
std::string Block(const std::string& text) { return text + std::string(4, '\0'); }

}  // namespace

HRESULT CResolver::ResolveDNS(BSTR bstrAddress, BSTR* pbstrDNSName) {
  return RunLookup(&Resolver_n::ResolveDNS, bstrAddress, pbstrDNSName);
}

HRESULT CResolver::ResolveWhoIs(BSTR bstrAddress, BSTR* pbstrWhoIsInfo) {
  return RunLookup(&Resolver_n::ResolveWhoIs, bstrAddress, pbstrWhoIsInfo);
}

HRESULT CResolver::Put2Clipboard(BSTR bstrText) {
  static const UINT htmlFormat = RegisterClipboardFormat("HTML Format");
  const std::string text = bstrText ? qm::BstrToUtf8(bstrText) : std::string();
  // Built before OpenClipboard, to hold the clipboard for less time. The offsets do not count
  // Block's NULs.
  const std::string html = fshelpers::BuildCfHtml(text);
  if (!OpenClipboard(nullptr)) return HRESULT_FROM_WIN32(GetLastError());
  EmptyClipboard();
  SetClipboardData(htmlFormat, Block(html));
  SetClipboardData(CF_TEXT, Block(text));
  CloseClipboard();
  return S_OK;
}

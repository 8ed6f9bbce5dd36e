// CResolver: the class Resolver, the DNS and WHOIS lookups and the clipboard
// copy that the event-details page and the console call (Resolver_n does
// the lookups). Lookups never throw out of the class: a failure is logged
// and returned without text.
//
// Not marked safe for script from untrusted pages: it is created by the
// console's own code and page only. Apartment-threaded.
#pragma once

#include <string>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "Include/QVXFSHelpers/contracts.h"
#include "fshelpers/CQVXFSHelpersModule.h"
#include "platform/com/dispatch.h"

class CResolver final : public qm::DispatchObject<CResolver, IResolver> {
 public:
  // IResolver
  HRESULT ResolveDNS(BSTR bstrAddress, BSTR* pbstrDNSName) override;
  HRESULT ResolveWhoIs(BSTR bstrAddress, BSTR* pbstrWhoIsInfo) override;
  // Puts the text on the clipboard as "HTML Format" (the CF_HTML layout of
  // BuildCfHtml) and as CF_TEXT; a null text counts as empty. The Win32
  // error's HRESULT when the clipboard cannot be opened.
  HRESULT Put2Clipboard(BSTR bstrText) override;

  static constexpr auto kDispatchTable = qm::BindContract<CResolver>(
      fshelpers::kIResolverContract, QM_DISPATCH_METHOD(CResolver, ResolveDNS),
      QM_DISPATCH_METHOD(CResolver, ResolveWhoIs), QM_DISPATCH_METHOD(CResolver, Put2Clipboard));

 private:
  fshelpers::ModuleLock m_moduleLock;
};

namespace fshelpers {

// The CF_HTML text of a fragment: the header with its four offsets (bytes
// from the start: StartHTML at "<html>", EndHTML the total length,
// StartFragment at the comment "<!--StartFragment -->" itself, EndFragment
// at "<!--EndFragment-->"), then the page around the fragment.
std::string BuildCfHtml(const std::string& fragment);

}  // namespace fshelpers

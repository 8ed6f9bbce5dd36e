// CEventDetailsPage: the event-details page ("Event Details and
// Management", EVENTDETAILS.HTM) as a headless presenter. The console's
// alert log opens it with an XML text (root `params`, one child element per
// field); its Qt view comes with the console and shows what this class
// answers.
//
// Fields: the text of /params/<name> ("" when missing). Class "0" or "2" is
// a trusted event ("Trusted Event", warnImg2.gif, Classify_Button2.gif);
// anything else, a missing Class included, an untrusted one ("Untrusted
// Event", warnImg.gif, Classify_Button.gif). The computer whose service
// receives an added event is CompName, or CompNameD when that is missing
// (the intrusion-log page cache writes CompNameD).
//
// Trust: every field is the intrusion log's copy of request data. The
// clipboard text and the text added to the training data escape &, < and >
// in every field, so a field can never add or close an element (a forged
// <Class>0</Class> in Parameters stays text).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"

namespace fshelpers {

class CEventDetailsPage {
 public:
  // Reads the fields of the params text byte for byte, as the service reads
  // an event's text (&amp;, &lt; and &gt; decoded), so a field that holds
  // bytes that are no UTF-8 is kept as it is; a text without a params
  // element leaves every field empty. The DNS field shows "Resolving..."
  // until the lookup.
  void Load(std::string_view paramsXml);

  // A field as stored (what the training data receives).
  std::string Field(std::string_view element) const;
  // A field as the page shows it: bytes that are no text as %XX.
  std::string ShownField(std::string_view element) const;
  bool Trusted() const;
  std::string HeaderText() const;   // "Trusted Event" / "Untrusted Event"
  std::string IconImage() const;    // "warnImg2.gif" / "warnImg.gif"
  std::string ButtonImage() const;  // "Classify_Button2.gif" / "Classify_Button.gif"
  std::string ComputerName() const;
  // "URL:": the Target with the query as the client sent it, when the log
  // kept one (QueryString).
  std::string UrlText() const;
  // "Parameters Length:": the parameters' length in UTF-16 characters.
  std::size_t ParametersLength() const;
  const std::string& DnsText() const { return m_dns; }
  const std::string& WhoisText() const { return m_whois; }

  // The page's actions through the helper server's classes; a failure
  // leaves the field empty (the page ignores errors).
  void ResolveDns(IResolver& resolver);
  // The resolver's answer (the view tells the user of a failure).
  HRESULT LookupWhois(IResolver& resolver);
  HRESULT CopyToClipboard(IResolver& resolver) const;
  // The classify button: ConfirmAdd, then Add2TrainDb with the computer and
  // AddText, then SuccessAdded. Answers the dialog's return value,
  // "SuccessAdded" when the event was added, otherwise "". A page that
  // holds no event asks nothing and adds nothing. notAdded (may be null)
  // tells whether the operator said Yes and the event was not added.
  std::string Classify(IAdd2TrainDb& adder, bool* notAdded = nullptr) const;

  // "<SecurityAlert>" ... "</SecurityAlert>" (Copy to Clipboard).
  std::string ClipboardText() const;
  // "<IntrusionEvent>" ... "</IntrusionEvent>" (the event added to training).
  std::string AddText() const;

 private:
  std::map<std::string, std::string, std::less<>> m_fields;
  std::string m_dns;
  std::string m_whois;
};

// &, < and > as entities.
std::string EscapeMarkup(std::string_view text);

}  // namespace fshelpers

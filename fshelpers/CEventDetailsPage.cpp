/*
 * Turns one logged event, given as XML text, into what a details page displays and into two
 * outgoing records. Load fills a map of fields, and the accessors derive caption, images, URL and
 * computer name from it on each call. The DNS and WHOIS texts live beside the map; the lookups
 * replace them, and both records include them as they stand. Load therefore comes first, then the
 * lookups, then copying or classifying.
 */
#include "fshelpers/CEventDetailsPage.h"

#include <initializer_list>

#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "Common/rules/xml_text.h"

namespace fshelpers {

namespace {

// The elements the page reads from its argument.
constexpr std::string_view kFieldNames[] = {
    "Class",       "Time",         "BytesSent",      "BytesRecvd",   "ProcessingTime",
    "ServiceStatus", "Win32Status", "BlockingTypeD", "BlockingType", "SecurityModeD",
    "SecurityMode", "EventFromD",  "EventFrom",      "CompName",     "CompNameD",
    "ServerIP",    "Operation",    "Target",         "Parameters",   "ClientHost",
    "Username",    "QueryString"};

constexpr const char* kLineEnd = "\r\n";
constexpr const char* kIndent = "   ";

void AppendElement(std::string& out, std::string_view name, std::string_view value) {
  out += kIndent;
  out += "<" + std::string(name) + ">" + EscapeMarkup(value) + "</" + std::string(name) + ">";
  out += kLineEnd;
}

// The text is escaped even inside CDATA: a "]]>" in a WHOIS answer becomes "]]&gt;" and cannot end
// the section early.
void AppendWhois(std::string& out, std::string_view value) {
  out += kIndent;
  out += "<WHOIS>";
  out += kLineEnd;
  out += "<![CDATA[" + EscapeMarkup(value) + "]]>";
  out += kLineEnd;
  out += kIndent;
  out += "</WHOIS>";
  out += kLineEnd;
}

// The adder's results hold 1 for true, so a comparison with VARIANT_TRUE (-1) would read a Yes as
// No; the conversion takes any nonzero value as true. A value that does not convert counts as
// false.
bool IsTrue(const VARIANT& v) {
  _variant_t copy(v);
  try {
    return static_cast<bool>(copy);
  } catch (const _com_error&) {
    return false;
  }
}

}  // namespace

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the & of an entity just written is not escaped
  // again: "<a&b>" gives "&lt;a&amp;b&gt;".
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void CEventDetailsPage::Load(std::string_view paramsXml) {
  // Cleared before the text is checked, so the early returns below leave an empty page and not the
  // previous event.
  m_fields.clear();
  m_whois.clear();
  m_dns.clear();
  // Read as the service reads an event's text, byte for byte: a stored
  // request holds whatever bytes its client sent (a URL with "%c0%af"
  // decoded is no UTF-8), which no XML parser takes, and the page must
  // still show it and add it to the training data unchanged.
  constexpr std::string_view kOpen = "<params>";
  constexpr std::string_view kClose = "</params>";
  const std::size_t open = paramsXml.find(kOpen);
  if (open == std::string_view::npos) return;
  std::string_view body = paramsXml.substr(open + kOpen.size());
  const std::size_t close = body.rfind(kClose);
  if (close == std::string_view::npos) return;
  body = body.substr(0, close);
  for (std::string_view name : kFieldNames) {
    // An absent element gets no map entry, and Classify relies on the map being empty when no
    // known element was found. The ">" in the search keeps "BlockingType" from matching
    // "<BlockingTypeD>".
    if (body.find("<" + std::string(name) + ">") == std::string_view::npos) continue;
    m_fields.emplace(std::string(name), fnGetXmlValue(body, name, true));
  }
  if (!Field("ClientHost").empty()) m_dns = "Resolving...";
}

std::string CEventDetailsPage::ShownField(std::string_view element) const {
  return qm::ReadableUtf8(Field(element));
}

std::string CEventDetailsPage::Field(std::string_view element) const {
  const auto it = m_fields.find(element);
  return it == m_fields.end() ? std::string() : it->second;
}

bool CEventDetailsPage::Trusted() const {
  const std::string c = Field("Class");
  return c == "0" || c == "2";
}

std::string CEventDetailsPage::HeaderText() const {
  return Trusted() ? "Trusted Event" : "Untrusted Event";
}

std::string CEventDetailsPage::IconImage() const {
  return Trusted() ? "warnImg2.gif" : "warnImg.gif";
}

std::string CEventDetailsPage::ButtonImage() const {
  return Trusted() ? "Classify_Button2.gif" : "Classify_Button.gif";
}

std::string CEventDetailsPage::UrlText() const {
  const std::string query = Field("QueryString");
  // Target "/a.asp" with query "id=1" gives "/a.asp?id=1"; without a query no "?" is added.
  return query.empty() ? Field("Target") : Field("Target") + "?" + query;
}

std::string CEventDetailsPage::ComputerName() const {
  const std::string name = Field("CompName");
  return name.empty() ? Field("CompNameD") : name;
}

std::size_t CEventDetailsPage::ParametersLength() const {
  return qm::Utf8ToUtf16(Field("Parameters")).size();
}

void CEventDetailsPage::ResolveDns(IResolver& resolver) {
  BSTR name = nullptr;
  // Tests for S_OK itself, so another success code such as S_FALSE also leaves the text empty;
  // LookupWhois accepts any success code.
  m_dns = resolver.ResolveDNS(_bstr_t(Field("ClientHost").c_str()), &name) == S_OK && name
              ? qm::BstrToUtf8(name)
              : std::string();
  SysFreeString(name);
}

HRESULT CEventDetailsPage::LookupWhois(IResolver& resolver) {
  BSTR text = nullptr;
  const HRESULT hr = resolver.ResolveWhoIs(_bstr_t(Field("ClientHost").c_str()), &text);
  m_whois = SUCCEEDED(hr) && text ? qm::BstrToUtf8(text) : std::string();
  SysFreeString(text);
  return hr;
}

HRESULT CEventDetailsPage::CopyToClipboard(IResolver& resolver) const {
  return resolver.Put2Clipboard(_bstr_t(ClipboardText().c_str()));
}

std::string CEventDetailsPage::ClipboardText() const {
  // What the page shows: bytes that are no text as %XX.
  std::string out = "<SecurityAlert>";
  out += kLineEnd;
  AppendElement(out, "Time", ShownField("Time"));
  AppendElement(out, "ClientHost", ShownField("ClientHost"));
  AppendElement(out, "ResolvedDNS", qm::ReadableUtf8(m_dns));
  AppendWhois(out, qm::ReadableUtf8(m_whois));
  for (const char* name : {"Username", "Parameters", "ServerIP", "Target", "ProcessingTime",
                           "BytesRecvd", "BytesSent"})
    AppendElement(out, name, ShownField(name));
  // The display texts (the fields ending in D) go out under the plain names; AddText sends the
  // stored values under those same names.
  AppendElement(out, "BlockingType", ShownField("BlockingTypeD"));
  AppendElement(out, "SecurityMode", ShownField("SecurityModeD"));
  AppendElement(out, "EventFrom", ShownField("EventFromD"));
  AppendElement(out, "ClassType", HeaderText());
  out += "</SecurityAlert>";
  return out;
}

std::string CEventDetailsPage::AddText() const {
  std::string out = "<IntrusionEvent>";
  out += kLineEnd;
  AppendElement(out, "Time", Field("Time"));
  AppendElement(out, "ClientHost", Field("ClientHost"));
  AppendElement(out, "ResolvedDNS", m_dns);
  AppendWhois(out, m_whois);
  for (const char* name : {"Username", "Parameters", "ServerIP", "Target", "ProcessingTime",
                           "BytesRecvd", "BytesSent", "BlockingType", "Class", "SecurityMode",
                           "EventFrom"})
    AppendElement(out, name, Field(name));
  out += "</IntrusionEvent>";
  return out;
}

std::string CEventDetailsPage::Classify(IAdd2TrainDb& adder, bool* notAdded) const {
  if (notAdded) *notAdded = false;
  // A page without an event adds nothing: an empty record is no request
  // anyone could classify.
  if (m_fields.empty()) return {};
  _variant_t confirmed;
  // The same adder must ask and then add, because CAdd2TrainDb keeps the retrain flag as a member.
  // A No or a failed dialog ends here with notAdded still false.
  if (FAILED(adder.ConfirmAdd(&confirmed)) || !IsTrue(confirmed)) return {};
  _variant_t added;
  if (FAILED(adder.Add2TrainDb(_bstr_t(ComputerName().c_str()), _bstr_t(AddText().c_str()),
                               &added)) ||
      !IsTrue(added)) {
    if (notAdded) *notAdded = true;
    return {};
  }
  // The result is ignored: the event is already added, and a failed confirmation must not report
  // otherwise.
  adder.SuccessAdded();
  return "SuccessAdded";
}

}  // namespace fshelpers

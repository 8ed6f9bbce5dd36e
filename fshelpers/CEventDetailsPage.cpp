#include "fshelpers/CEventDetailsPage.h"

#include <initializer_list>

#include "platform/base/text.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/xml/dom.h"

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
  m_fields.clear();
  m_whois.clear();
  m_dns.clear();
  qm::xml::Document doc;
  if (paramsXml.empty() || !doc.loadXML(paramsXml)) return;
  for (std::string_view name : kFieldNames) {
    const qm::xml::Node node = doc.selectSingleNode("/params/" + std::string(name));
    if (node) m_fields.emplace(std::string(name), node.text());
  }
  if (!Field("ClientHost").empty()) m_dns = "Resolving...";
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
  m_dns = resolver.ResolveDNS(_bstr_t(Field("ClientHost").c_str()), &name) == S_OK && name
              ? qm::BstrToUtf8(name)
              : std::string();
  SysFreeString(name);
}

void CEventDetailsPage::LookupWhois(IResolver& resolver) {
  BSTR text = nullptr;
  m_whois = SUCCEEDED(resolver.ResolveWhoIs(_bstr_t(Field("ClientHost").c_str()), &text)) && text
                ? qm::BstrToUtf8(text)
                : std::string();
  SysFreeString(text);
}

HRESULT CEventDetailsPage::CopyToClipboard(IResolver& resolver) const {
  return resolver.Put2Clipboard(_bstr_t(ClipboardText().c_str()));
}

std::string CEventDetailsPage::ClipboardText() const {
  std::string out = "<SecurityAlert>";
  out += kLineEnd;
  AppendElement(out, "Time", Field("Time"));
  AppendElement(out, "ClientHost", Field("ClientHost"));
  AppendElement(out, "ResolvedDNS", m_dns);
  AppendWhois(out, m_whois);
  for (const char* name : {"Username", "Parameters", "ServerIP", "Target", "ProcessingTime",
                           "BytesRecvd", "BytesSent"})
    AppendElement(out, name, Field(name));
  AppendElement(out, "BlockingType", Field("BlockingTypeD"));
  AppendElement(out, "SecurityMode", Field("SecurityModeD"));
  AppendElement(out, "EventFrom", Field("EventFromD"));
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

std::string CEventDetailsPage::Classify(IAdd2TrainDb& adder) const {
  _variant_t confirmed;
  if (FAILED(adder.ConfirmAdd(&confirmed)) || !IsTrue(confirmed)) return {};
  _variant_t added;
  if (FAILED(adder.Add2TrainDb(_bstr_t(ComputerName().c_str()), _bstr_t(AddText().c_str()),
                               &added)) ||
      !IsTrue(added))
    return {};
  adder.SuccessAdded();
  return "SuccessAdded";
}

}  // namespace fshelpers

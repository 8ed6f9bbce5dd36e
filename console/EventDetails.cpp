/*
 * Builds the texts of the event details dialog and works out what a classification click and the
 * final change mean. The description and the summary both take their values from the training
 * columns by number, so a reordering of those columns has to be followed here. The class functions
 * rest on the lowest bit of a known class: 1 and 3 are untrusted, 0 and 2 trusted.
 */
#include "console/EventDetails.h"

#include <cstdio>

#include "Common/foundation/ProLogger.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace {

// Covers element content only; quotes are left alone, so the result does not suit an attribute
// value.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Writes the value as given, so the caller must have escaped it or wrapped it in CDATA.
std::string element(const char* name, const std::string& value) {
  return std::string("   <") + name + ">" + value + "</" + name + ">\r\n";
}

// "]]>" cannot stand inside a CDATA section: it is split over two sections.
std::string cdataSafe(const std::string& text) {
  // "a]]>b" becomes "a]]]]><![CDATA[>b": the first section ends after "]]" and the second begins
  // with ">".
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find("]]>"); at != std::string::npos; at = text.find("]]>", from)) {
    out += text.substr(from, at - from) + "]]]]><![CDATA[>";
    from = at + 3;
  }
  return out + text.substr(from);
}

}  // namespace

std::string eventDescription(const TrainingEvent::POST_EVENT_M& record, bool adminMode) {
  // Without administrator mode the last column is left out.
  const int columns = adminMode ? kTrainingColumns : kTrainingColumns - 1;
  std::string text;
  for (int i = 0; i < columns; ++i) {
    const std::string value = trainingColumnText(record, i);
    text += qm::Utf16ToUtf8(g_TrainingColumns[i].title) + ":\t" + trainingColumnShown(record, i) + "\r";
    // The length is that of the column's raw text in bytes, not of the shown text printed above
    // it.
    if (i == 3) {
      char line[64];
      std::snprintf(line, sizeof line, "Parameter Length:\t%d\r", static_cast<int>(value.size()));
      text += line;
    }
  }
  if (!text.empty()) text.pop_back();
  return text;
}

std::string eventSummary(const TrainingEvent::POST_EVENT_M& record, const std::string& resolvedDns,
                         const std::string& whois) {
  std::string text = "<SecurityAlert>\r\n";
  text += element("Time", escaped(trainingColumnShown(record, 0)));
  text += element("ClientHost", escaped(trainingColumnShown(record, 5)));
  text += element("ResolvedDNS", escaped(resolvedDns));
  // The WHOIS text goes into CDATA unescaped, which keeps its line breaks and markup characters
  // readable; cdataSafe stops it from ending the section early.
  text += element("WHOIS", "<![CDATA[\r\n" + cdataSafe(whois) + "\r\n]]>");
  text += element("Username", escaped(trainingColumnShown(record, 6)));
  text += element("Parameters", escaped(trainingColumnShown(record, 3)));
  text += element("ServerIP", escaped(trainingColumnShown(record, 7)));
  text += element("Target", escaped(trainingColumnShown(record, 2)));
  text += element("ProcessingTime", escaped(trainingColumnShown(record, 13)));
  text += element("BytesRecvd", escaped(trainingColumnShown(record, 9)));
  text += element("BytesSent", escaped(trainingColumnShown(record, 10)));
  return text + "</SecurityAlert>";
}

std::int32_t eventClassAfterClick(std::int32_t current, bool untrusted) {
  // A class outside 0..3 checks neither radio, so either click changes it.
  const bool known = current >= 0 && current <= 3;
  const bool isUntrusted = current == 1 || current == 3;
  if (known && isUntrusted == untrusted) return current;
  // A click on the other radio turns 2 into 3 and 3 into 2. The rest end as 0 or 1, so class 7
  // with "Trusted" clicked gives 0.
  if (current == 2 && untrusted) return 3;
  if (current == 3 && !untrusted) return 2;
  return untrusted ? 1 : 0;
}

// A negative ID already uses bit 31, which carries the class, so it is refused and `packed` stays
// untouched. ID 5 with class 1 or 3 packs to 0x80000005: the operator's mark is not carried.
bool packEventChange(const TrainingEvent::POST_EVENT_M& record, std::uint32_t* packed) {
  const std::int32_t id = record.event.nDim;
  if (id < 0) {
    g_Logger.logEvent(ProLogger::eError, "CEventDialog: vector %u cannot be packed",
                      static_cast<unsigned>(id));
    return false;
  }
  *packed = static_cast<std::uint32_t>(id) | ((record.event.lClass & 1) ? 0x80000000u : 0u);
  return true;
}

std::string WhoisFailureText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(hr));
  return std::string("WHOIS lookup failed (") + code + "): " + qm::ComErrorText(_com_error(hr)) +
         ". The WHOIS server may not be reachable from here.";
}


/*
 * Reads address sets from the configuration service into records, serves them to the console's
 * result list and sends additions, changes and deletions back. ReadSets, reached through
 * GetTotalRecords, refills the cached m_sets, and CASDef::Load parses each node into ranges plus a
 * ready-made address text. GetItem, GetItemDescription and Find work only on that cache, so a read
 * must come first. AddItem, ChangeItem and DeleteItem go straight to the service and leave the
 * cache alone, so their effect shows after the next read.
 */
#include "console/CfgASRecords.h"

#include <cctype>
#include <limits>
#include <memory>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/util.h"
#include "Common/rulemaps/XMLDOMNodeRdr.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace Helpers_CfgAs {
namespace {

// The format must take the code as an unsigned value first and the error text as a string second.
void LogError(const char* format, HRESULT hr) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(hr),
                    qm::ComErrorText(_com_error(hr)).c_str());
}

// Clamps only at the top, which is enough because the callers here pass values that are zero or
// more.
std::int32_t ToInt32(std::int64_t v) {
  return v > std::numeric_limits<std::int32_t>::max() ? std::numeric_limits<std::int32_t>::max()
                                                      : static_cast<std::int32_t>(v);
}

// The text of a child element read by relative path; empty when missing.
std::string ChildText(XMLDOMNodeRdr& range, const char* name) {
  // A missing child and an empty one both come back as empty text, which Load treats alike.
  std::unique_ptr<XMLDOMNodeRdr> child = range.selectSingleNode(_bstr_t(name));
  if (!child) return {};
  return child->get_text().str();
}

}  // namespace

// Stops at the first character that is not a digit: "12ab" gives 12, while "-5" and empty text
// give 0. The result is never negative.
std::int64_t LeadingDecimal(const std::string& text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    const int digit = c - '0';
    // Tests before multiplying, as signed overflow is undefined. With 922337203685477580 so far, a
    // next digit 7 lands exactly on the largest value, while 8 would pass it and returns the
    // largest value instead.
    if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
      return std::numeric_limits<std::int64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// Takes one leading sign, so "+7" gives 7 and "-12x" gives -12, while a sign with no digit after
// it gives 0. Values outside 32 bits are held at the nearest limit.
std::int32_t SignedLeadingDecimal(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
  const std::int64_t magnitude = LeadingDecimal(sign ? text.substr(1) : text);
  // The negative side reaches one further than the positive: a magnitude of exactly 2147483648 can
  // still be negated and cast, and only larger ones need the clamp.
  if (negative)
    return magnitude > std::int64_t{1} << 31 ? std::numeric_limits<std::int32_t>::min()
                                             : static_cast<std::int32_t>(-magnitude);
  return ToInt32(magnitude);
}

// The match is exact and case-sensitive. Null marks a set that is not built in, and callers test
// for it before using the text.
const char* BuiltInDescription(const std::string& id) {
  if (id == "internal") return "Trusted IP Addresses";
  if (id == "blocked") return "Blocked IP Addresses";
  if (id == "prevblocked") return "Previously Blocked IP Addresses";
  return nullptr;
}

std::string SetDisplayName(const std::string& id, const std::string& name) {
  return id == "internal" ? std::string("Trusted") : name;
}

void CASDef::Clear() {
  name.clear();
  id.clear();
  description.clear();
  addressText.clear();
  ranges.clear();
}

// Clears first, so a record can be reused and a null or unbound node leaves it empty.
void CASDef::Load(XMLDOMNodeRdr* node) {
  Clear();
  if (!node || !node->IsBound()) return;
  node->a2str("id", id);
  node->a2str("name", name);
  node->a2str("description", description);
  if (std::unique_ptr<XMLDOMNodeListRdr> list = node->selectNodes("Range")) {
    const long count = list->length();
    for (long i = 0; i < count; ++i) {
      std::unique_ptr<XMLDOMNodeRdr> rangeNode = list->nextNode();
      if (!rangeNode) break;
      const std::string start = ChildText(*rangeNode, "Start");
      const std::string end = ChildText(*rangeNode, "End");
      ASRange::CRange range;
      // A missing end is stored as 0 and the range is still kept, so ranges has one entry for each
      // node read.
      range.Start = start.empty() ? 0 : toAddress(start.c_str());
      range.End = end.empty() ? 0 : toAddress(end.c_str());
      range.put_time = static_cast<std::time_t>(LeadingDecimal(ChildText(*rangeNode, "put_time")));
      range.release_hours = ToInt32(LeadingDecimal(ChildText(*rangeNode, "release_hours")));
      range.notify = ToInt32(LeadingDecimal(ChildText(*rangeNode, "notify")));
      ranges.push_back(range);
      if (start.empty() || end.empty()) continue;
      if (!addressText.empty()) addressText += ",";
      addressText += start;
      if (start != end) addressText += "-" + end;
    }
  }
  // For built-in sets the fixed text replaces whatever description was stored, so this must follow
  // the reading of both id and description.
  if (const char* fixed = BuiltInDescription(id)) description = fixed;
}

// Both ends count as inside. Where ranges overlap the lowest index wins, and -1 means no range
// holds the address.
int CASDef::FindAddress(std::uint32_t address) const {
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (ranges[i].Start <= address && address <= ranges[i].End) return static_cast<int>(i);
  return -1;
}

// A duplicate is judged by its two ends alone, so with skipIfPresent a range differing only in
// release time or notify is dropped; overlapping ranges are still added. addressText stays as Load
// built it.
void CASDef::AddRange(const ASRange::CRange& range, bool skipIfPresent) {
  if (skipIfPresent)
    for (const auto& r : ranges)
      if (r.Start == range.Start && r.End == range.End) return;
  ranges.push_back(range);
}

// Each call reads the sets anew, which invalidates pointers given out by GetItemDescription. A
// failed read also counts as 0.
long CAS::GetTotalRecords() {
  return SUCCEEDED(ReadSets()) ? static_cast<long>(m_sets.size()) : 0;
}

HRESULT CAS::ReadSets() {
  m_sets.clear();
  // Each step runs only if the one before succeeded, so the first failing code is the one logged
  // and returned; by then the old sets are already gone.
  HRESULT hr = m_pAdmCfg ? m_pAdmCfg->NewModel("", false) : E_POINTER;
  _variant_t listHandle;
  if (SUCCEEDED(hr)) hr = m_pAdmCfg->GetExcludeSetsNodes(listHandle);
  if (FAILED(hr)) {
    LogError("CAS::GetTotalRecords(): error 0x%x %s", hr);
    return hr;
  }
  XMLDOMNodeListRdr list(m_pAdmCfg, listHandle);
  const long count = list.length();
  for (long i = 0; i < count; ++i) {
    std::unique_ptr<XMLDOMNodeRdr> node = list.nextNode();
    if (!node) {
      // Drops the sets read so far, so that callers see either the full list or none.
      m_sets.clear();
      LogError("CAS::GetTotalRecords(): error 0x%x %s", E_FAIL);
      return E_FAIL;
    }
    CASDef def;
    def.Load(node.get());
    m_sets.push_back(def);
  }
  return S_OK;
}

HRESULT CAS::GetItem(RESULTDATAITEM* item) {
  // The returned text points into this one buffer, shared by all CAS objects, and holds only until
  // the next call that asks for text.
  static std::u16string buffer;
  if (!item) return E_POINTER;
  // E_FAIL means there are no sets at all, E_UNEXPECTED that the index lies outside the list.
  if (m_sets.empty()) return E_FAIL;
  if (item->nIndex < 0 || item->nIndex >= static_cast<int>(m_sets.size())) return E_UNEXPECTED;
  const CASDef& def = m_sets[item->nIndex];
  if (item->mask & RDI_IMAGE) item->nImage = 12;
  if (item->mask & RDI_STR) {
    std::string text;
    switch (item->nCol) {
      case 0:
        text = SetDisplayName(def.id, def.name);
        break;
      case 1: {
        const char* fixed = BuiltInDescription(def.id);
        text = fixed ? fixed : def.description;
        break;
      }
      case 2:
        text = def.addressText;
        break;
      default:
        break;
    }
    buffer = qm::Utf8ToUtf16(text);
    item->str = buffer.data();
  }
  return S_OK;
}

// The pointer leads into the cache: the caller must not free it, nor keep it past the next read.
HRESULT CAS::GetItemDescription(CASDef** out, long index) {
  if (!out) return E_POINTER;
  if (index < 0 || index >= static_cast<long>(m_sets.size())) return E_UNEXPECTED;
  *out = &m_sets[index];
  return S_OK;
}

bool CAS::AddItem(const CASDef* def, bool withId) {
  if (!def || !m_pAdmCfg) return false;
  const HRESULT hr = m_pAdmCfg->AddExcludeSet(def->name, def->description, def->ranges,
                                              withId ? def->id : std::string());
  if (FAILED(hr)) {
    LogError("CAS::AddItem: error 0x%x %s", hr);
    return false;
  }
  return true;
}

// ResetEA runs only once the set is stored. A false result can therefore also mean that the set
// was stored and the reset failed.
bool CAS::ChangeItem(const CASDef* def) {
  if (!def || !m_pAdmCfg) return false;
  HRESULT hr = m_pAdmCfg->SetExcludeSet(def->id, def->name, def->description, def->ranges);
  if (SUCCEEDED(hr)) hr = m_pAdmCfg->ResetEA(0);
  if (FAILED(hr)) {
    LogError("CAS::ChangeItem: error 0x%x %s", hr);
    return false;
  }
  return true;
}

// The index goes to the service without being checked against m_sets.
HRESULT CAS::DeleteItem(int index) {
  if (!m_pAdmCfg) return E_POINTER;
  const HRESULT hr = m_pAdmCfg->DeleteExcludeSet(index);
  if (FAILED(hr)) LogError("CAS::DeleteItem: error 0x%x %s", hr);
  return hr;
}

// Ranges are not compared. Built-in sets carry their fixed description after Load, so a record to
// be found must carry it too.
int CAS::Find(const CASDef& def) const {
  for (std::size_t i = 0; i < m_sets.size(); ++i)
    if (m_sets[i].name == def.name && m_sets[i].id == def.id &&
        m_sets[i].description == def.description)
      return static_cast<int>(i);
  return -1;
}

}  // namespace Helpers_CfgAs

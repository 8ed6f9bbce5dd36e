#include "Common/rules/ASHelper.h"

#include <algorithm>
#include <iterator>
#include <set>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/CMappingModel.h"
#include "Common/rules/rules_values.h"
#include "platform/base/text.h"

namespace {

using qm::xml::Node;
using qm::xml::NodeList;

void logFailure(const char* line, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, line, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

// The document from a caller's text, or from the model proxy.
std::unique_ptr<CMappingModel> openRules(std::u16string* rulesText) {
  return std::make_unique<CMappingModel>(rulesText);
}

bool sameId(const Node& set, const std::string& id) {
  const auto setId = set.getAttribute("id");
  check_error(setId.has_value(), E_POINTER);
  return qm::EqualsNoCase(*setId, id);
}

// The first ExcludeSet whose id equals `id` without regard to case; a null
// node when none does. A set without an id is an error.
Node findSet(CMappingModel& doc, const std::string& id) {
  NodeList sets = doc.GetExcludeSetsNodes();
  for (std::int32_t i = 0; i < sets.length(); ++i) {
    Node set = sets.item(i);
    if (sameId(set, id)) return set;
  }
  return Node();
}

}  // namespace

ASHelper::ASHelper() = default;

ASHelper::ASHelper(const Node& node, Clock clock) : m_clock(std::move(clock)) { Load(node); }

std::time_t ASHelper::Now() const { return m_clock ? m_clock() : std::time(nullptr); }

void ASHelper::RebuildIndex() {
  // A sweep over the ranges' ends: at each point the ranges that begin there
  // join the active set and those that ended before it leave; the segment
  // from there on belongs to the first active range in list order.
  struct Point {
    std::uint64_t at;
    bool begins;
    std::uint32_t range;
  };
  std::vector<Point> points;
  points.reserve(2 * m_ranges.size());
  for (std::size_t i = 0; i < m_ranges.size(); ++i) {
    const ASRange::CRange& r = m_ranges[i];
    if (r.Start > r.End) continue;  // holds no address
    points.push_back({r.Start, true, static_cast<std::uint32_t>(i)});
    points.push_back({static_cast<std::uint64_t>(r.End) + 1, false, static_cast<std::uint32_t>(i)});
  }
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.at < b.at; });
  std::set<std::uint32_t> active;
  m_segments.clear();
  for (std::size_t i = 0; i < points.size();) {
    const std::uint64_t at = points[i].at;
    for (; i < points.size() && points[i].at == at; ++i) {
      if (points[i].begins) {
        active.insert(points[i].range);
      } else {
        active.erase(points[i].range);
      }
    }
    if (at > 0xFFFFFFFFull) break;
    const std::uint32_t first = active.empty() ? kNoRange : *active.begin();
    if (m_segments.empty() ? first != kNoRange : m_segments.back().range != first)
      m_segments.push_back({static_cast<std::uint32_t>(at), first});
  }
  m_indexed = m_ranges.size();
}

void ASHelper::Clear() {
  m_ranges.clear();
  RebuildIndex();
  m_id.clear();
  m_name.clear();
  m_description.clear();
}

void ASHelper::Load(const Node& node) {
  Clear();
  // The index follows the list also when reading stops half way.
  struct Reindex {
    ASHelper* set;
    ~Reindex() { set->RebuildIndex(); }
  } reindex{this};
  check_error(static_cast<bool>(node), E_POINTER);
  m_id = node.getAttribute("id").value_or("");
  m_name = node.getAttribute("name").value_or("");
  m_description = node.getAttribute("description").value_or("");
  NodeList items = node.selectNodes("Range");
  for (std::int32_t i = 0; i < items.length(); ++i) {
    const Node item = items.item(i);
    if (!item) continue;
    ASRange::CRange range;
    range.put_time = Now();
    const Node start = item.selectSingleNode("Start");
    const Node end = item.selectSingleNode("End");
    check_error(start && end, E_POINTER);
    range.Start = toAddress(start.text().c_str());
    range.End = toAddress(end.text().c_str());
    check_error(range.End >= range.Start, E_UNEXPECTED);
    if (const Node putTime = item.selectSingleNode("put_time")) {
      const std::int32_t seconds = rules::ReadNumber(putTime.text());
      range.put_time = seconds != 0 ? static_cast<std::time_t>(seconds) : Now();
    }
    if (const Node hours = item.selectSingleNode("release_hours")) {
      range.release_hours = rules::ReadNumber(hours.text());
    }
    if (const Node notify = item.selectSingleNode("notify")) {
      range.notify = rules::ReadNumber(notify.text());
    }
    m_ranges.push_back(range);
  }
}

void ASHelper::Load(const char* id) {
  const std::string wanted = id ? id : "";
  Clear();
  try {
    auto doc = openRules(m_rulesText);
    if (const Node set = findSet(*doc, wanted)) Load(set);
  } catch (const _com_error& e) {
    logFailure("ASHelper::Load: failed, error = 0x%x %s", e);
  }
}

void ASHelper::InitAddressesSet(std::unique_ptr<ASHelper>& set, const char* id,
                                std::u16string* rulesText, Clock clock) {
  const std::string wanted = id ? id : "";
  g_Logger.debug("ASHelper::InitAddressesSet(szID=%s)", wanted.c_str());
  set.reset();
  try {
    auto doc = openRules(rulesText);
    if (const Node node = findSet(*doc, wanted)) {
      auto fresh = std::make_unique<ASHelper>(node, std::move(clock));
      fresh->UseRulesText(rulesText);
      set = std::move(fresh);
    }
  } catch (const _com_error& e) {
    logFailure("ASHelper::InitAddressesSet: failed, error = 0x%x %s", e);
    set.reset();
  }
}

bool ASHelper::UpdateAddressesSet(std::u16string* rulesText) {
  try {
    auto doc = openRules(rulesText ? rulesText : m_rulesText);
    checkHR_error(
        doc->SetExcludeSet(m_id.c_str(), m_name.c_str(), m_description.c_str(), m_ranges));
    return true;
  } catch (const _com_error& e) {
    logFailure("ASHelper::UpdateAddressesSet(): failed, error = 0x%x %s", e);
    return false;
  }
}

ASHelper::Ranges::const_iterator ASHelper::FindAddress(std::uint32_t address) const {
  if (m_indexed == m_ranges.size()) {
    const auto after =
        std::upper_bound(m_segments.begin(), m_segments.end(), address,
                         [](std::uint32_t a, const Segment& segment) { return a < segment.start; });
    if (after == m_segments.begin() || std::prev(after)->range == kNoRange) return m_ranges.end();
    return m_ranges.begin() + std::prev(after)->range;
  }
  return std::find_if(m_ranges.begin(), m_ranges.end(), [address](const ASRange::CRange& r) {
    return r.Start <= address && address <= r.End;
  });
}

ASHelper::Ranges::const_iterator ASHelper::FindRange(const ASRange::CRange& range) const {
  return std::find_if(m_ranges.begin(), m_ranges.end(), [&range](const ASRange::CRange& r) {
    return r.Start == range.Start && r.End == range.End;
  });
}

bool ASHelper::isAddressInRange(std::uint32_t address, std::int32_t* notify) const {
  const auto found = FindAddress(address);
  if (found == m_ranges.end()) return false;
  if (notify != nullptr) *notify = found->notify;
  return true;
}

bool ASHelper::isInRange(const char* address, std::int32_t* notify) const {
  try {
    check_error(address != nullptr, E_POINTER);
    return isAddressInRange(toAddress(address), notify);
  } catch (const _com_error& e) {
    logFailure("ASHelper::isInRange error: 0x%x %s", e);
    return false;
  }
}

bool ASHelper::isRangeInSet(const ASRange::CRange& range) const {
  if (range.Start == range.End) return FindAddress(range.Start) != m_ranges.end();
  return FindRange(range) != m_ranges.end();
}

bool ASHelper::AddIP(const ASRange::CRange& range, bool checkPresent) {
  if (checkPresent && isRangeInSet(range)) return true;
  try {
    auto doc = openRules(m_rulesText);
    const Node set = findSet(*doc, m_id);
    if (!set) return false;
    doc->AppendRange(set, range, m_id);
    // The list changes only once the document holds the range.
    check_error(doc->Save(), E_FAIL);
    m_ranges.push_back(range);
    RebuildIndex();
    return true;
  } catch (const _com_error& e) {
    logFailure("ASHelper::AddIP: failed, error = 0x%x %s", e);
    return false;
  }
}

bool ASHelper::AddSingleIP(std::uint32_t address, bool checkPresent, std::int32_t releaseHours,
                           std::int32_t notify) {
  ASRange::CRange range;
  range.Start = range.End = address;
  range.put_time = Now();
  range.release_hours = releaseHours;
  range.notify = notify;
  return AddIP(range, checkPresent);
}

bool ASHelper::ReadCurrent(Ranges& ranges) const {
  try {
    auto doc = openRules(m_rulesText);
    const Node set = findSet(*doc, m_id);
    if (!set) return false;
    ASHelper current(set, m_clock);
    ranges = std::move(current.m_ranges);
    return true;
  } catch (const _com_error& e) {
    logFailure("ASHelper::Load: failed, error = 0x%x %s", e);
    return false;
  }
}

bool ASHelper::RemoveIP(std::uint32_t address) {
  // Write back what the document holds now, not this holder's older copy, so
  // addresses another process blocked since this set was loaded survive.
  Ranges current;
  if (!ReadCurrent(current)) current = m_ranges;
  const auto single = [address](const ASRange::CRange& r) {
    return r.Start == address && r.End == address;
  };
  const bool removed = std::any_of(m_ranges.begin(), m_ranges.end(), single) ||
                       std::any_of(current.begin(), current.end(), single);
  std::erase_if(current, single);
  m_ranges = std::move(current);
  RebuildIndex();
  if (removed) UpdateAddressesSet(nullptr);
  return removed;
}

bool ASHelper::ReleaseExpired(ASHelper* other) {
  if (other == nullptr) return false;
  Ranges current;
  if (!ReadCurrent(current)) current = m_ranges;
  const std::time_t now = Now();
  bool moved = false;
  Ranges kept;
  for (const ASRange::CRange& range : current) {
    const bool expired =
        range.release_hours > 0 && static_cast<std::int64_t>(now - range.put_time) >=
                                       static_cast<std::int64_t>(range.release_hours) * 3600;
    if (!expired) {
      kept.push_back(range);
      continue;
    }
    // An expired range leaves this set in any case: keeping it in the other
    // set is a record only, and a set that refuses it must not keep the
    // address blocked for ever.
    if (!other->AddIP(range, true))
      g_Logger.logEvent(ProLogger::eError,
                        "ASHelper::ReleaseExpired: %s - %s released, but the other set could not "
                        "keep it",
                        range.GetStartText().c_str(), range.GetEndText().c_str());
    moved = true;
  }
  m_ranges = std::move(kept);
  RebuildIndex();
  if (moved) UpdateAddressesSet(nullptr);
  return moved;
}

void ASHelper::SortRanges(bool ascending) {
  std::stable_sort(m_ranges.begin(), m_ranges.end(),
                   [ascending](const ASRange::CRange& a, const ASRange::CRange& b) {
                     return ascending ? a.Start < b.Start : a.Start > b.Start;
                   });
  RebuildIndex();
}

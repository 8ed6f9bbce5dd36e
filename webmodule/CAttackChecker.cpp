#include "webmodule/CAttackChecker.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/foundation/util.h"
#include "Common/rules/CMappingModel.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace Attacks {

namespace {

// A decimal field as a 32-bit number (out-of-range values saturate, text
// that is not a number reads 0), sign-extended.
LONGLONG fieldValue(const std::string& text) {
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<LONGLONG>(static_cast<int32_t>(v));
}

// "yes"/"no" attributes: only "no" (any case) switches off.
bool switchedOn(const std::optional<std::string>& value) {
  return !(value && qm::AsciiToLower(*value) == "no");
}

}  // namespace

CAttackChecker::URLsInfo::URLsInfo(const ASBlocker::Clock& clock)
    : counter(std::make_unique<ASBlocker>(clock)) {
  counter->SetLimits(limits);
}

CAttackChecker::CAttackChecker(ASBlocker::Clock clock, CRateCountBlock* shared)
    : m_clock(std::move(clock)), m_shared(shared) {}

CAttackChecker::~CAttackChecker() { Clear(); }

void CAttackChecker::Load(std::u16string* rulesText) {
  Rules newRules;
  if (InitXMLData(newRules, rulesText)) {
    KeepCounters(newRules);
  }
  // Otherwise the partly built rules go with newRules.
}

bool CAttackChecker::InitXMLData(Rules& newRules, std::u16string* rulesText) {
  try {
    CMappingModel doc(rulesText);
    const CMappingModel::Node target = doc.GetEventNode(u"Target", false);
    check_error(static_cast<bool>(target), E_POINTER);
    const CMappingModel::NodeList items = target.selectNodes("TokenURL");

    bool anyPagesSeen = false;
    for (int32_t i = 0; i < items.length(); ++i) {
      const CMappingModel::Node item = items.item(i);
      if (!item) continue;
      const std::string url = qm::AsciiToLower(item.text());
      if (url == kAnyTargetPages) anyPagesSeen = true;
      if (newRules.find(url) != newRules.end()) continue;  // the first active item wins
      const std::optional<std::string> weight = item.getAttribute("weight");
      if (!weight) continue;
      const LONGLONG requests = fieldValue(getColonField1(*weight));
      if (requests == 0) continue;
      if (qm::AsciiToLower(getColonField3(*weight)) != "yes") continue;

      auto rule = std::make_unique<URLsInfo>(m_clock);
      rule->limits.count = static_cast<ULONGLONG>(requests);
      rule->limits.timeDiff = fieldValue(getColonField2(*weight));
      rule->notify = switchedOn(item.getAttribute("notify"));
      rule->auto_block_ip = switchedOn(item.getAttribute("auto_block_ip"));
      rule->release_hours = item.getAttribute("release_hours").value_or("0");
      rule->counter->SetLimits(rule->limits);
      rule->key = CRateCountBlock::RuleKey(url, rule->limits);
      newRules.emplace(url, std::move(rule));
    }
    if (!anyPagesSeen) {
      newRules.emplace(kAnyTargetPages, std::make_unique<URLsInfo>(m_clock));
    }
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CAttackChecker::InitXMLData(): failed, error = 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return false;
  }
}

void CAttackChecker::KeepCounters(Rules& newRules) {
  for (auto& [url, current] : m_rules) {
    auto it = newRules.find(url);
    if (it == newRules.end()) continue;
    URLsInfo& fresh = *it->second;
    fresh.counter = std::move(current->counter);
    // Unchanged limits keep the counts; changed ones clear them.
    fresh.counter->SetLimits(fresh.limits);
  }
  Clear();
  m_rules.swap(newRules);
}

bool CAttackChecker::Check(std::string_view url, DWORD address, LONG* notify, LONG* autoBlock,
                           std::string* releaseHours) {
  // The key is lower-cased on the stack; only a long URL takes a string.
  char small[512];
  std::string large;
  std::string_view key;
  if (url.size() <= sizeof small) {
    for (std::size_t i = 0; i < url.size(); ++i) small[i] = qm::AsciiToLower(url[i]);
    key = std::string_view(small, url.size());
  } else {
    large = qm::AsciiToLower(url);
    key = large;
  }
  auto it = m_rules.find(key);
  if (it == m_rules.end()) it = m_rules.find(std::string_view(kAnyTargetPages));
  if (it == m_rules.end()) return false;
  URLsInfo& rule = *it->second;

  // A rule that is off never hits and a limit of 1 always does: neither
  // keeps counts, so neither takes the rule's lock (every request of the
  // process meets the rule for pages without one of their own).
  if (rule.limits.count == 0) return false;
  bool hit;
  if (rule.limits.count == 1) {
    hit = true;
  } else if (m_shared != nullptr && m_shared->IsOpen()) {
    // A count the shared block could not take is left out (logged there).
    hit = m_shared->RegisterAttempt(rule.key, rule.limits, address).value_or(false);
  } else {
    CLockableGuard hold(rule.counter.get());
    hit = rule.counter->RegisterAttempt(address);
  }
  if (hit) {
    if (notify) *notify = rule.notify ? 1 : 0;
    if (autoBlock) *autoBlock = rule.auto_block_ip ? 1 : 0;
    if (releaseHours) *releaseHours = rule.release_hours;
  }
  return hit;
}

void CAttackChecker::Clear() { m_rules.clear(); }

}  // namespace Attacks

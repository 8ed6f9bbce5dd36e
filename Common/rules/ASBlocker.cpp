#include "Common/rules/ASBlocker.h"

#include <algorithm>
#include <limits>

namespace {
constexpr LONG kPurgeEvery = 100;  // the purge runs when the counter exceeds this
}

ASBlocker::ASBlocker(Clock clock, std::size_t maxRecords)
    : m_clock(std::move(clock)), m_maxRecords(std::max<std::size_t>(maxRecords, 1)) {
  m_lastPurge = now();
}

ASBlocker::~ASBlocker() { Clear(); }

std::time_t ASBlocker::now() const { return m_clock ? m_clock() : std::time(nullptr); }

void ASBlocker::erase(std::map<DWORD, Attempt>::iterator it) {
  m_byFirst.erase({it->second.first, it->first});
  m_table.erase(it);
}

bool ASBlocker::RegisterAttempt(DWORD address) {
  if (m_limit == 0) return false;
  if (m_limit == 1) return true;
  const std::time_t t = now();

  auto it = m_table.find(address);
  if (it == m_table.end()) {
    // A flood of distinct addresses must not grow the table without end.
    if (t - m_lastPurge > std::max<LONGLONG>(m_window, 1) || m_table.size() >= m_maxRecords) {
      purgeAt(t);
    }
    if (m_table.size() >= m_maxRecords) erase(m_table.find(m_byFirst.begin()->second));
    m_table.emplace(address, Attempt{t, 1});
    m_byFirst.insert({t, address});
    return false;
  }

  Attempt& a = it->second;
  if (a.count < std::numeric_limits<LONG>::max()) ++a.count;
  const LONGLONG age = static_cast<LONGLONG>(t - a.first);
  if (static_cast<ULONGLONG>(a.count) >= m_limit && age <= m_window) {
    erase(it);
    return true;
  }
  if (age > m_window) {
    m_byFirst.erase({a.first, address});
    a.first = t;
    a.count = 1;
    m_byFirst.insert({t, address});
  }
  if (++m_purgeCount > kPurgeEvery) {
    purgeAt(t);
    m_purgeCount = 0;
  }
  return false;
}

void ASBlocker::SetLimits(const Limits& limits) {
  if (limits.timeDiff != m_window || limits.count != m_limit) Clear();
  m_window = limits.timeDiff;
  m_limit = limits.count;
}

void ASBlocker::Clear() {
  m_table.clear();
  m_byFirst.clear();
  m_purgeCount = 0;
}

void ASBlocker::Purge() { purgeAt(now()); }

// The index runs from the oldest window start, so the walk stops at the first
// record whose window is still open.
void ASBlocker::purgeAt(std::time_t t) {
  while (!m_byFirst.empty()) {
    const auto [first, address] = *m_byFirst.begin();
    if (static_cast<LONGLONG>(t - first) <= m_window) break;
    m_table.erase(address);
    m_byFirst.erase(m_byFirst.begin());
  }
  m_lastPurge = t;
}

LONG ASBlocker::AttemptCount(DWORD address) const {
  auto it = m_table.find(address);
  return it == m_table.end() ? 0 : it->second.count;
}

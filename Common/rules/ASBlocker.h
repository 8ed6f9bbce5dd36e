// ASBlocker: the repeat-offender counter. It counts offending requests per
// client address and answers, for each new offence, whether the address has
// now offended often enough within a time window to be blocked.
//
// The service keeps one counter for intrusions that do not block at once
// (limits from BASCount and BASTimeDiff); the attack-rule checker keeps one
// per URL rule (the rule's request count and seconds).
//
// An address is blocked on the offence that brings its count to the limit
// while that offence lies at most `window` seconds after the first offence of
// its window (an offence exactly `window` seconds later still counts); after
// a true answer its history is gone. Limit 0 never blocks, limit 1 always
// blocks; neither records anything.
//
// The table stays bounded: besides the purge on every 101st offence that
// neither creates a record nor blocks, a new address triggers a purge of the
// run-out records when none ran for a whole window (at least a second), and
// the table never holds more than a fixed number of records (the record with
// the oldest window start gives way to a new address).
//
// The operations take no lock: a caller that can reach a counter from
// several threads holds the counter's own lock (Lock/Unlock) around each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "Common/foundation/CLockable.h"
#include "platform/base/win_types.h"

class ASBlocker : public CLockable {
 public:
  // The limits as SetLimits takes them. A URL rule record of the attack
  // checker begins with these two fields and is passed whole.
  struct Limits {
    ULONGLONG count;    // offences within the window that block; 0 off, 1 at once
    LONGLONG timeDiff;  // the window, in seconds
  };

  // The current time in whole seconds since 1970.
  using Clock = std::function<std::time_t()>;

  static constexpr std::size_t kDefaultMaxRecords = 100000;

  explicit ASBlocker(Clock clock = nullptr, std::size_t maxRecords = kDefaultMaxRecords);
  ~ASBlocker() override;

  // Counts one offence of the address (IPv4, first octet most significant);
  // true when the address is to be blocked now.
  bool RegisterAttempt(DWORD address);
  // Sets limit and window; the table is cleared only when either changes.
  void SetLimits(const Limits& limits);
  // Deletes every record and sets the purge counter to 0.
  void Clear();
  // Deletes every record whose window has run out.
  void Purge();

  ULONGLONG Limit() const { return m_limit; }
  LONGLONG Window() const { return m_window; }
  std::size_t RecordCount() const { return m_table.size(); }
  // The count of an address's current window, 0 without a record.
  LONG AttemptCount(DWORD address) const;

 private:
  struct Attempt {
    std::time_t first;  // the first offence of the current window
    LONG count;         // offences in the current window
  };

  std::time_t now() const;
  void erase(std::map<DWORD, Attempt>::iterator it);
  void purgeAt(std::time_t now);

  ULONGLONG m_limit = 0;
  LONGLONG m_window = 0;
  std::map<DWORD, Attempt> m_table;
  LONG m_purgeCount = 0;

  Clock m_clock;
  std::size_t m_maxRecords;
  std::set<std::pair<std::time_t, DWORD>> m_byFirst;  // (first, address) of every record
  std::time_t m_lastPurge = 0;
};

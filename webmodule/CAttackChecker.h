// Attacks::CAttackChecker: the request-frequency rules of the mapping-rules
// document. Each active `TokenURL` item of the main model's "Target" event
// allows one client a number of requests to a page within a number of
// seconds; "*any_target_pages*" gives the rule for every page without a rule
// of its own. Every rule counts per client address: in the rate counts that
// all the web server's processes share (CRateCountBlock) when the checker
// has them, else with its own repeat-offender counter (ASBlocker) in this
// process.
//
// Client addresses are IPv4 numbers, first octet most significant, as
// toAddress gives them. toAddress turns an IPv6 client into 0, so all IPv6
// clients share one count per rule.
//
// Concurrency: Check runs on request threads under the pool's shared lock and
// takes the rule counter's own lock around the count; Load and Clear run only
// under the pool's exclusive lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Common/rules/ASBlocker.h"
#include "platform/base/win_types.h"
#include "webmodule/CRateCountBlock.h"

class CMappingModel;

namespace Attacks {

class CAttackChecker {
 public:
  // The key of the rule for pages without a rule of their own.
  static constexpr const char* kAnyTargetPages = "*any_target_pages*";

  struct URLsInfo {
    explicit URLsInfo(const ASBlocker::Clock& clock = nullptr);
    URLsInfo(const URLsInfo&) = delete;
    URLsInfo& operator=(const URLsInfo&) = delete;

    ASBlocker::Limits limits{0, 0};  // request limit and window (seconds)
    bool notify = false;
    bool auto_block_ip = true;
    std::string release_hours;
    std::uint64_t key = 0;  // the rule's key in the shared counts
    std::unique_ptr<ASBlocker> counter;
  };
  // Lower-cased URL -> rule, ordered by plain byte comparison.
  using Rules = std::map<std::string, std::unique_ptr<URLsInfo>, std::less<>>;

  // The clock every rule counter reads (null: the system clock), and the
  // shared counts (null, or not open: each rule counts in this process).
  explicit CAttackChecker(ASBlocker::Clock clock = nullptr, CRateCountBlock* shared = nullptr);
  ~CAttackChecker();
  CAttackChecker(const CAttackChecker&) = delete;
  CAttackChecker& operator=(const CAttackChecker&) = delete;

  // Reads the rules from the rules document (the caller's text when given,
  // else the model proxy's copy) and makes them current, keeping the counts
  // of unchanged rules. A failure is logged and keeps the current rules.
  void Load(std::u16string* rulesText = nullptr);
  // Fills an empty map with the document's rules; false after a logged error.
  bool InitXMLData(Rules& newRules, std::u16string* rulesText = nullptr);
  // Hands each current rule's counter to the new rule of the same URL and
  // makes the new rules current; newRules is left empty.
  void KeepCounters(Rules& newRules);
  // True when this request is a hit; only then are the outputs written.
  bool Check(std::string_view url, DWORD address, LONG* notify, LONG* autoBlock,
             std::string* releaseHours);
  void Clear();

  // For tests and diagnostics.
  const Rules& GetRules() const { return m_rules; }

 private:
  ASBlocker::Clock m_clock;
  CRateCountBlock* m_shared;
  Rules m_rules;
};

}  // namespace Attacks

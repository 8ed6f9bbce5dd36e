// ASHelper: the in-memory form of one address set of the rules document
// ("blocked", "prevblocked", "internal" or a set named by classifier rules).
//
// The document is the lasting form: every add, removal and release is written
// into it at once, and a holder rebuilt from the document sees what every
// other holder saved. Lookups scan the list in order and the first range
// that holds an address decides. Set ids compare without regard to case.
//
// Document access goes through the model proxy (the text the service
// publishes), or, once UseRulesText is called, through a caller-owned text.
//
// No lock: lookups may run in parallel; changes must be excluded against
// every other use of the same set by its holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/rules/ASRange.h"
#include "platform/xml/dom.h"

class ASHelper {
 public:
  using Ranges = std::vector<ASRange::CRange>;
  using Clock = std::function<std::time_t()>;

  ASHelper();
  // Loads from an ExcludeSet node; failures leave as _com_error.
  explicit ASHelper(const qm::xml::Node& node, Clock clock = {});

  // Reads the set from an ExcludeSet node; throws _com_error.
  void Load(const qm::xml::Node& node);
  // Reloads this set from the document's ExcludeSet with that id; never throws.
  void Load(const char* id);
  // Replaces `set` by the set of that id in the document (from `rulesText`
  // when given, else from the model proxy), or by none; never throws.
  static void InitAddressesSet(std::unique_ptr<ASHelper>& set, const char* id,
                               std::u16string* rulesText, Clock clock = {});
  // Writes the whole set back into the document; never throws.
  bool UpdateAddressesSet(std::u16string* rulesText);

  bool isInRange(const char* address, std::int32_t* notify) const;
  bool isAddressInRange(std::uint32_t address, std::int32_t* notify) const;
  bool isRangeInSet(const ASRange::CRange& range) const;

  bool AddIP(const ASRange::CRange& range, bool checkPresent);
  bool AddSingleIP(std::uint32_t address, bool checkPresent, std::int32_t releaseHours,
                   std::int32_t notify);
  bool RemoveIP(std::uint32_t address);
  bool ReleaseExpired(ASHelper* other);

  Ranges::const_iterator FindAddress(std::uint32_t address) const;
  Ranges::const_iterator FindRange(const ASRange::CRange& range) const;
  void SortRanges(bool ascending);
  void Clear();

  const Ranges& GetRanges() const { return m_ranges; }
  const std::string& GetID() const { return m_id; }
  const std::string& GetName() const { return m_name; }
  const std::string& GetDescription() const { return m_description; }

  // Every later document access of this set reads and writes `holder`
  // instead of the model proxy (tools and tests without the service).
  void UseRulesText(std::u16string* holder) { m_rulesText = holder; }
  void SetClock(Clock clock) { m_clock = std::move(clock); }

 private:
  // The lookup index: the address space cut into segments, each with the
  // position of the first range in list order that holds its addresses
  // (kNoRange: none), so that FindAddress is a binary search with the
  // linear scan's answer. Rebuilt by every change of m_ranges.
  static constexpr std::uint32_t kNoRange = 0xFFFFFFFF;
  struct Segment {
    std::uint32_t start;
    std::uint32_t range;
  };
  void RebuildIndex();

  std::time_t Now() const;
  // Re-reads this set's ranges from the current document; false when the
  // document has no set of this id or cannot be read.
  bool ReadCurrent(Ranges& ranges) const;

  Ranges m_ranges;
  std::vector<Segment> m_segments;
  std::size_t m_indexed = 0;  // the ranges m_segments was built from
  std::string m_id;
  std::string m_name;
  std::string m_description;
  std::u16string* m_rulesText = nullptr;
  Clock m_clock;
};

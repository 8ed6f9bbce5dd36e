// CRateCountBlock: the request-frequency counts of every process that has
// the web module loaded, in one named shared block, so that a client is
// counted across all of the web server's child processes, however its
// requests are spread over them.
//
// Each count is the repeat-offender counter's (ASBlocker) record of one
// client address under one rule: the time of the first offence of its
// window and the offences since. A rule is known by its key (RuleKey: the
// lower-cased URL with its limit and window), so every process that loaded
// the same rules counts together, a reload that keeps a rule's URL, limit
// and window keeps its counts, and a changed limit or window starts afresh.
// A removed rule's counts are not cleared: they run out with their window.
//
// The block: a header and kBuckets buckets of kSlots records, each bucket
// with a lock word of its own. A record goes to the bucket its rule and
// address hash to; a full bucket gives way to a record whose window has run
// out, else to the one whose window began first. The block holds kRecords
// records (about 2.3 MB), whatever comes.
//
// The block is group read-write (platform/kernel), so any member of the
// system's group can damage it. Nothing read from it is trusted: the header
// and every record carry a check, a record that fails it is dropped, a
// header that fails it makes the block rebuilt, a lock word held past
// kStaleLockMs (or holding nonsense) is taken over, and a file cut short
// reads as zeros where it was cut (the kernel layer grows it back when the
// view touches the lost part). Each such repair is logged (at most once a
// minute per kind) and costs counts, never the process.
//
// A count that cannot be made in time (a bucket held by others past
// kLockWaitMs) is left out: the request is not counted.
//
// Threads: every operation may be called from any thread of any process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Common/rules/ASBlocker.h"
#include "platform/base/win_types.h"
#include "platform/kernel/kernel.h"

class CRateCountBlock {
 public:
  static constexpr const char* kName = "Global\\__QVX_IDS_RateCounts__";
  static constexpr std::uint32_t kBuckets = 8192;
  static constexpr std::uint32_t kSlots = 8;
  static constexpr std::uint32_t kRecords = kBuckets * kSlots;
  static constexpr std::uint32_t kLockWaitMs = 20;
  static constexpr std::uint32_t kStaleLockMs = 1000;

  // Every field lies on its natural alignment: the layout has no padding
  // and the lock words can be used as atomics.
  struct Record {
    std::uint64_t rule;     // the rule's key; 0: a free record
    std::uint32_t address;  // the client, IPv4, first octet most significant
    std::int32_t count;     // offences in the current window
    std::int64_t first;     // the first offence of the window, seconds since 1970
    std::int32_t window;    // the rule's window in seconds
    std::uint32_t check;    // RecordCheck of the fields above
  };
  struct Bucket {
    std::uint64_t lock;  // 0 free; else the holder's process id and when it took it
    std::uint8_t reserved[24];
    Record records[kSlots];
  };
  struct Header {
    std::uint32_t magic;
    std::uint32_t version;
    std::uint32_t buckets;
    std::uint32_t slots;
    std::uint64_t size;
    std::uint64_t lock;  // held while the block is rebuilt
    std::uint32_t rebuilds;
    std::uint32_t check;  // HeaderCheck of magic to size
    std::uint8_t reserved[24];
  };
  static_assert(sizeof(Record) == 32);
  static_assert(offsetof(Record, address) == 8 && offsetof(Record, first) == 16 &&
                offsetof(Record, check) == 28);
  static_assert(offsetof(Header, lock) == 24 && offsetof(Header, check) == 36);
  static_assert(sizeof(Bucket) == 32 + kSlots * sizeof(Record));
  static_assert(sizeof(Header) == 64);
  static_assert(offsetof(Bucket, records) % 8 == 0);
  static constexpr std::size_t kBlockSize = sizeof(Header) + kBuckets * sizeof(Bucket);

  // The rule's key: its lower-cased URL with its limit and window (never 0).
  static std::uint64_t RuleKey(std::string_view url, const ASBlocker::Limits& limits);

  // clock: seconds since 1970 (null: the system clock). name: the block's
  // kernel-object name (tests give their own).
  explicit CRateCountBlock(ASBlocker::Clock clock = nullptr, const char* name = kName);
  ~CRateCountBlock();
  CRateCountBlock(const CRateCountBlock&) = delete;
  CRateCountBlock& operator=(const CRateCountBlock&) = delete;

  // Creates or opens the block and maps it; false (logged) when it cannot
  // be had: the caller then counts in its own process. Call once.
  bool Open();
  bool IsOpen() const { return m_view != nullptr; }

  // Counts one offence of address under the rule (limit 2 or more; limits 0
  // and 1 need no record and are the caller's). True when the address is to
  // be blocked now, as ASBlocker answers; nothing when the count could not be
  // made (left out, see above).
  std::optional<bool> RegisterAttempt(std::uint64_t rule, const ASBlocker::Limits& limits,
                                      DWORD address);
  // The count of the address's current window under the rule, 0 without a
  // record (tests and diagnostics).
  std::int32_t AttemptCount(std::uint64_t rule, DWORD address);

  // Repairs made since the block was opened (tests and diagnostics).
  std::uint32_t Repairs() const { return m_repairs.load(); }

 private:
  std::time_t Now() const;
  // The block is whole (size, header) after this, or false when it could
  // not be made so.
  bool Usable();
  bool LockWord(std::uint64_t* word, bool* tookOver);
  void UnlockWord(std::uint64_t* word);
  void Rebuild(const char* why);
  Bucket& BucketOf(std::uint64_t rule, DWORD address);
  // The record of rule and address in a locked bucket; drops damaged ones.
  Record* Find(Bucket& bucket, std::uint64_t rule, DWORD address);
  Record& Place(Bucket& bucket, std::time_t now);
  void Damaged(const char* what);

  ASBlocker::Clock m_clock;
  const char* m_name;
  qm::kernel::UniqueHandle m_mapping;
  void* m_view = nullptr;
  std::atomic<std::uint32_t> m_repairs{0};
  std::atomic<std::uint32_t> m_faults{0};  // the view's faults seen so far
};

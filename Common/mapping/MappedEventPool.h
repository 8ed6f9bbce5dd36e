// EventMapper::MappedEventPool: mapped events kept for reuse by callers that
// map on many threads (a request path maps every request). Taking and giving
// back are one atomic exchange per slot looked at; no lock is taken. Events
// beyond the slots are allocated and freed as usual.
//
// Each processor has its own place in the slots where a search starts, so
// that a request mostly gets events last used on the processor it runs on,
// still in that processor's cache, and requests on different processors do
// not contend for the same slots; each slot has a cache line to itself.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "Common/mapping/MappedEvent.h"

namespace EventMapper {

class MappedEventPool {
 public:
  MappedEventPool() = default;
  ~MappedEventPool();
  MappedEventPool(const MappedEventPool&) = delete;
  MappedEventPool& operator=(const MappedEventPool&) = delete;

  // A kept event (its contents are the last user's; MapLogEventInto resets
  // it) or a new empty one.
  std::unique_ptr<MappedEvent> Take();
  // Keeps the event for the next Take, or frees it when every slot is full.
  void Give(std::unique_ptr<MappedEvent> event);

  // Enough for the request threads of a busy server taking two events each.
  static constexpr std::size_t kSlots = 64;

 private:
  struct alignas(64) Slot {
    std::atomic<MappedEvent*> event{nullptr};
  };
  // The first slot the caller looks at.
  static std::size_t Home();

  std::array<Slot, kSlots> m_slots{};
};

}  // namespace EventMapper

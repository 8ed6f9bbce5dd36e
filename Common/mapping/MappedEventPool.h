// EventMapper::MappedEventPool: mapped events kept for reuse by callers that
// map on many threads (a request path maps every request), in KeptSlots: a
// request mostly gets events last used on the processor it runs on, without
// a lock. Events beyond the slots are allocated and freed as usual.
#pragma once

#include <cstddef>
#include <memory>

#include "Common/foundation/kept_slots.h"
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
  KeptSlots<MappedEvent, kSlots> m_slots;
};

}  // namespace EventMapper

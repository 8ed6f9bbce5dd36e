#include "Common/mapping/MappedEventPool.h"

#include <sched.h>

namespace EventMapper {

MappedEventPool::~MappedEventPool() {
  for (Slot& slot : m_slots) delete slot.event.exchange(nullptr);
}

std::size_t MappedEventPool::Home() {
  // The processor the thread runs on, eight slots apart: the events given
  // back on a processor are taken by the next request that runs there while
  // they are still in its cache, whichever of the server's many threads
  // that is.
  const int cpu = ::sched_getcpu();
  return cpu < 0 ? 0 : (static_cast<std::size_t>(cpu) * 8) % kSlots;
}

std::unique_ptr<MappedEvent> MappedEventPool::Take() {
  const std::size_t home = Home();
  for (std::size_t k = 0; k < kSlots; ++k) {
    std::atomic<MappedEvent*>& slot = m_slots[(home + k) % kSlots].event;
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (MappedEvent* kept = slot.exchange(nullptr, std::memory_order_acquire)) {
      return std::unique_ptr<MappedEvent>(kept);
    }
  }
  return std::make_unique<MappedEvent>(0);
}

void MappedEventPool::Give(std::unique_ptr<MappedEvent> event) {
  if (!event) return;
  const std::size_t home = Home();
  for (std::size_t k = 0; k < kSlots; ++k) {
    std::atomic<MappedEvent*>& slot = m_slots[(home + k) % kSlots].event;
    MappedEvent* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, event.get(), std::memory_order_release,
                                     std::memory_order_relaxed)) {
      event.release();
      return;
    }
  }
}

}  // namespace EventMapper

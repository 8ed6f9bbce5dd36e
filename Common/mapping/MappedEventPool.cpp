#include "Common/mapping/MappedEventPool.h"

namespace EventMapper {

MappedEventPool::~MappedEventPool() {
  for (std::atomic<MappedEvent*>& slot : m_slots) delete slot.exchange(nullptr);
}

std::unique_ptr<MappedEvent> MappedEventPool::Take() {
  for (std::atomic<MappedEvent*>& slot : m_slots) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (MappedEvent* kept = slot.exchange(nullptr, std::memory_order_acquire)) {
      return std::unique_ptr<MappedEvent>(kept);
    }
  }
  return std::make_unique<MappedEvent>(0);
}

void MappedEventPool::Give(std::unique_ptr<MappedEvent> event) {
  if (!event) return;
  for (std::atomic<MappedEvent*>& slot : m_slots) {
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

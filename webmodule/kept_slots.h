// KeptSlots: idle objects kept for the next request on the same thread.
//
// Each slot holds at most one idle object and sits on its own cache line; a
// thread always uses the slot its id hashes to, so a request takes and gives
// back with one atomic operation each, without a lock shared by every thread.
// Two threads whose ids share a slot keep one object between them; what finds
// its slot empty or taken is made or freed as usual. The owner frees what is
// left (Drain) when the module unloads.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

template <typename T>
class KeptSlots {
 public:
  static constexpr std::size_t kSlots = 128;

  KeptSlots() = default;
  KeptSlots(const KeptSlots&) = delete;
  KeptSlots& operator=(const KeptSlots&) = delete;

  // The thread's idle object, or nullptr.
  T* Take() { return SlotOfThread().idle.exchange(nullptr, std::memory_order_acquire); }

  // Keeps item for the thread's next Take: false (item not kept) when the
  // slot holds one already.
  bool Give(T* item) {
    T* empty = nullptr;
    return SlotOfThread().idle.compare_exchange_strong(empty, item, std::memory_order_release,
                                                       std::memory_order_relaxed);
  }

  // Hands every kept object to release and empties the slots.
  template <typename Release>
  void Drain(Release release) {
    for (Slot& slot : m_slots) {
      if (T* item = slot.idle.exchange(nullptr, std::memory_order_acquire)) release(item);
    }
  }

 private:
  struct alignas(64) Slot {
    std::atomic<T*> idle{nullptr};
  };

  Slot& SlotOfThread() {
    const auto self = static_cast<std::uint64_t>(pthread_self());
    return m_slots[(self * 0x9E3779B97F4A7C15ULL) >> 57];
  }
  static_assert(kSlots == 128, "the slot is the top 7 bits of the thread's hash");

  Slot m_slots[kSlots];
};

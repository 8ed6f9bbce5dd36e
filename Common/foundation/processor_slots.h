// ProcessorSlots: idle objects kept for reuse by code that runs on many
// threads at once (a request path takes one per request and gives it back at
// the end). Taking and giving back are one atomic exchange per slot looked
// at; no lock is taken. What finds no kept object is made by the caller, and
// what finds every slot full is freed by the caller, as usual.
//
// Each processor has its own place in the slots where a search starts, so a
// request mostly gets an object last used on the processor it runs on, still
// in that processor's cache, whichever of the server's many threads it runs
// on; requests on different processors do not contend for the same slots,
// and each slot has a cache line to itself. (Keyed by thread instead, a web
// server that hands each request to another of its hundreds of threads
// would find every kept object cold.)
//
// The owner frees what is left (Drain) when it goes.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>

template <typename T, std::size_t kCount = 64>
class ProcessorSlots {
 public:
  static constexpr std::size_t kSlots = kCount;
  // Slots apart from one processor's first to the next one's: a processor's
  // requests in flight find room near its own place.
  static constexpr std::size_t kSpread = 8;

  ProcessorSlots() = default;
  ProcessorSlots(const ProcessorSlots&) = delete;
  ProcessorSlots& operator=(const ProcessorSlots&) = delete;

  // A kept object (as its last user left it), or nullptr.
  T* Take() {
    const std::size_t home = Home();
    for (std::size_t k = 0; k < kSlots; ++k) {
      std::atomic<T*>& slot = m_slots[(home + k) % kSlots].idle;
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (T* kept = slot.exchange(nullptr, std::memory_order_acquire)) return kept;
    }
    return nullptr;
  }

  // Keeps item for a later Take: false (item not kept, still the caller's)
  // when every slot holds one already.
  bool Give(T* item) {
    const std::size_t home = Home();
    for (std::size_t k = 0; k < kSlots; ++k) {
      std::atomic<T*>& slot = m_slots[(home + k) % kSlots].idle;
      T* empty = nullptr;
      if (slot.load(std::memory_order_relaxed) == nullptr &&
          slot.compare_exchange_strong(empty, item, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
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

  static std::size_t Home() {
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : (static_cast<std::size_t>(cpu) * kSpread) % kSlots;
  }

  Slot m_slots[kSlots];
};

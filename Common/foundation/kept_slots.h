// KeptSlots: idle objects kept for reuse by the next request.
//
// Taking and giving back are one atomic exchange per slot looked at; no lock
// is taken. Each processor has its own place in the slots where a search
// starts (eight slots apart), so that a request mostly gets an object last
// used on the processor it runs on, still in that processor's cache,
// whichever of the server's many threads the request runs on; requests on
// different processors do not contend for the same slots. Each slot has a
// cache line to itself. What finds no kept object is made as usual, what
// finds every slot full is freed as usual; the owner frees what is left
// (Drain) when it goes.
#pragma once

#include <sched.h>

#include <array>
#include <atomic>
#include <cstddef>

template <typename T, std::size_t Slots = 64>
class KeptSlots {
 public:
  static constexpr std::size_t kSlots = Slots;

  KeptSlots() = default;
  KeptSlots(const KeptSlots&) = delete;
  KeptSlots& operator=(const KeptSlots&) = delete;

  // A kept object, or nullptr when there is none.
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

  // The first slot a caller on this processor looks at.
  static std::size_t Home() {
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : (static_cast<std::size_t>(cpu) * 8) % kSlots;
  }

  std::array<Slot, kSlots> m_slots{};
};

#include "webmodule/kept_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// A thread gets back what it gave; its slot keeps one object, and another
// thread's objects are not handed to it.
TEST(KeptSlots, EachThreadTakesBackWhatItGave) {
  KeptSlots<int> slots;
  int a = 1, b = 2;
  EXPECT_EQ(slots.Take(), nullptr);
  EXPECT_TRUE(slots.Give(&a));
  EXPECT_FALSE(slots.Give(&b));  // the slot is full: b stays the caller's
  EXPECT_EQ(slots.Take(), &a);
  EXPECT_EQ(slots.Take(), nullptr);
  ASSERT_TRUE(slots.Give(&b));

  // Another thread mostly has a slot of its own; when it shares this one it
  // takes b whole, never a torn or freed pointer.
  int* other = nullptr;
  std::thread([&] { other = slots.Take(); }).join();
  EXPECT_TRUE(other == nullptr || other == &b);
  if (other == nullptr) {
    EXPECT_EQ(slots.Take(), &b);
  }
}

// Many threads taking and giving at once: every object is either in use by
// exactly one thread or kept in exactly one slot, and Drain hands back each
// kept one once.
TEST(KeptSlots, ConcurrentTakesNeverShareAnObject) {
  struct Item {
    std::atomic<int> users{0};
  };
  KeptSlots<Item> slots;
  std::atomic<bool> shared{false};
  std::vector<std::thread> threads;
  std::vector<std::vector<Item*>> made(16);
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        Item* item = slots.Take();
        if (item == nullptr) {
          item = new Item;
          made[t].push_back(item);
        }
        if (item->users.fetch_add(1) != 0) shared = true;
        item->users.fetch_sub(1);
        if (!slots.Give(item)) {
          // Not kept: the thread drops it (it stays in made[t] to be freed).
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(shared.load());
  std::multiset<Item*> drained;
  slots.Drain([&](Item* item) { drained.insert(item); });
  for (Item* item : drained) EXPECT_EQ(drained.count(item), 1u);
  EXPECT_LE(drained.size(), KeptSlots<Item>::kSlots);
  EXPECT_EQ(slots.Take(), nullptr);
  for (auto& list : made)
    for (Item* item : list) delete item;
}

}  // namespace

#include "Common/foundation/kept_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// What is given is taken back, by this thread or any other; once every slot
// holds one, a further Give leaves the object with its caller.
TEST(KeptSlots, KeepsUpToItsSlotsAndHandsEachOutOnce) {
  KeptSlots<int, 4> slots;
  int items[5] = {};
  EXPECT_EQ(slots.Take(), nullptr);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(slots.Give(&items[i]));
  EXPECT_FALSE(slots.Give(&items[4]));

  std::set<int*> taken;
  std::thread([&] { taken.insert(slots.Take()); }).join();
  for (int i = 0; i < 3; ++i) taken.insert(slots.Take());
  EXPECT_EQ(slots.Take(), nullptr);
  EXPECT_EQ(taken, (std::set<int*>{&items[0], &items[1], &items[2], &items[3]}));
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
        // An item not kept stays in made[t], to be freed below.
        slots.Give(item);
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

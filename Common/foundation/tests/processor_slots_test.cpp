#include "Common/foundation/processor_slots.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Runs body on a thread held to one processor of those the test may use.
template <typename Body>
void OnOneProcessor(Body body) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  std::thread thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    body();
  });
  thread.join();
}

// What was given back on a processor is what the next request there takes,
// whichever thread that request runs on; each object is taken once; a full
// set of slots leaves the object with the caller.
TEST(ProcessorSlots, TheNextTakeOnAProcessorGetsWhatWasGivenThere) {
  ProcessorSlots<int, 8> slots;
  int a = 1, b = 2;
  OnOneProcessor([&] {
    EXPECT_EQ(slots.Take(), nullptr);
    EXPECT_TRUE(slots.Give(&a));
  });
  OnOneProcessor([&] {  // another thread, the same processor
    EXPECT_EQ(slots.Take(), &a);
    EXPECT_EQ(slots.Take(), nullptr);
    EXPECT_TRUE(slots.Give(&a));
    EXPECT_TRUE(slots.Give(&b));
    // Both are found, the one in the processor's own place first.
    EXPECT_EQ(slots.Take(), &a);
    EXPECT_EQ(slots.Take(), &b);
  });

  int items[9] = {};
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(slots.Give(&items[i]));
  EXPECT_FALSE(slots.Give(&items[8]));  // every slot is full: it stays the caller's
  std::multiset<int*> drained;
  slots.Drain([&](int* item) { drained.insert(item); });
  EXPECT_EQ(drained.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(drained.count(&items[i]), 1u);
  EXPECT_EQ(slots.Take(), nullptr);
}

// Many threads taking and giving at once: every object is either in use by
// exactly one thread or kept in exactly one slot, and Drain hands back each
// kept one once.
TEST(ProcessorSlots, ConcurrentTakesNeverShareAnObject) {
  struct Item {
    std::atomic<int> users{0};
  };
  ProcessorSlots<Item> slots;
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
  EXPECT_LE(drained.size(), ProcessorSlots<Item>::kSlots);
  EXPECT_EQ(slots.Take(), nullptr);
  for (auto& list : made)
    for (Item* item : list) delete item;
}

}  // namespace

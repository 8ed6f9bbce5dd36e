// Preloaded (LD_PRELOAD) into every Apache the benchmarks start, so that each
// server's processes hash their futexes the same way from one start to the
// next.
//
// Since Linux 6.17 a process with threads gets a private futex hash sized by
// the processors it may use: 32 buckets on an 8-processor machine, for 256
// request threads a child. The bucket of a futex word follows from its
// address, which address-space randomisation draws anew at each start, and
// the idle request threads all wait on one word of the MPM's queue. When
// another word the queue takes on every request (its mutex) lands in that
// bucket, each wake of it walks the waiters of the bucket under the bucket's
// lock: on this benchmark's machine a server started so spent some 15 us more
// of CPU a request (12 % of plain Apache's), in every child and every round,
// whichever server drew it (about one start in eight there). With 4096 buckets
// the odds are about one in a thousand a child, for every server alike; a
// bucket takes 64 bytes, 256 KB a process.
//
// The children are forked, not executed, so the hash is set again in each
// (a forked process starts without one). Kernels before 6.17 have one global
// hash and refuse the call: nothing changes there.
#include <pthread.h>
#include <sys/prctl.h>

#ifndef PR_FUTEX_HASH
#define PR_FUTEX_HASH 78
#define PR_FUTEX_HASH_SET_SLOTS 1
#endif

namespace {

constexpr unsigned long kSlots = 4096;

void SizeFutexHash() { (void)prctl(PR_FUTEX_HASH, PR_FUTEX_HASH_SET_SLOTS, kSlots, 0UL); }

[[gnu::constructor]] void Install() {
  SizeFutexHash();
  (void)pthread_atfork(nullptr, nullptr, SizeFutexHash);
}

}  // namespace

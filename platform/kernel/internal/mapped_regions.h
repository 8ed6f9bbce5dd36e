// Mapped files that another process may shrink: the process's record of
// them and what a fault inside one does.
//
// The shared files behind named objects (the object table, the mappings'
// "map.<id>" files) may be writable by every member of the system's group,
// and a member may truncate one while this process has it mapped. Touching
// a page past the new end of the file raises SIGBUS, which would end the
// process. Every such region is recorded here, and a SIGBUS inside one is
// handled instead:
//   1. the file is grown back to the size the region needs (ftruncate on a
//      descriptor the record keeps), and the access is made again: it reads
//      zeros, as if the member had written zeros, and the region stays
//      shared with the other processes;
//   2. when that cannot be done (a descriptor opened read-only, no space, or
//      more than kHealsPerSecond faults in one second: a member truncating
//      in a loop), the region from the faulting page on is replaced by
//      private zero pages: the access reads zeros and the process goes on.
//      The region is then "detached"; ReattachRegions maps the file there
//      again once the file is long enough (it is called from the kernel
//      layer's waits).
// Either way the process lives, and the data read is zeros: whoever reads a
// region that others may write validates what it reads.
//
// A SIGBUS anywhere else goes on to the handler installed before ours (the
// process's crash handler), or ends the process as it would have.
//
// The signal handler is installed with the first region; the crash handler
// (platform/service) also asks RepairFault first, so the order in which the
// two are installed does not matter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qm::kernel::detail {

inline constexpr std::uint32_t kHealsPerSecond = 100;

// Records [base, base + length), mapped from fd at `offset` with protection
// prot (PROT_READ, PROT_WRITE) as MAP_SHARED (shared true) or MAP_PRIVATE.
// The record keeps its own duplicate of fd. Answers the region's count of
// faults handled (it grows with every repair, so its owner can tell that
// the file was cut), or null when the record is full (the region is then
// unprotected, and the caller should not map it).
const std::atomic<std::uint32_t>* RegisterRegion(void* base, std::size_t length, int fd,
                                                 std::uint64_t offset, int prot, bool shared);
// Forgets the region that starts at base (before it is unmapped).
void UnregisterRegion(const void* base);
// Whether the region that starts at base is detached (case 2 above).
bool RegionDetached(const void* base);
// The count of faults handled in the region that starts at base (0 for an
// address that starts none).
std::uint32_t RegionFaults(const void* base);
// Maps the file again over every detached region whose file is now long
// enough (growing it first where the record's descriptor may write).
void ReattachRegions();
// Whether any region is detached (one atomic load).
bool AnyRegionDetached();

// Handles a SIGBUS at address inside a recorded region (see above); false
// when the address lies in none or nothing could be done. Async-signal-safe.
bool RepairFault(const void* address);

}  // namespace qm::kernel::detail

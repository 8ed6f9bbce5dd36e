// The console document (.msc): which snap-in it opens and the bytes of the
// snap-in's stream.
//
//   offset size  field
//   0      8     magic "QMCONSOL"
//   8      4     version (1), little-endian
//   12     16    the snap-in's class id (GUID in memory order)
//   28     8     the stream's length in bytes, little-endian
//   36     ...   the stream's bytes
//
// A document is written to a temporary file beside it and renamed over it,
// so a failed save leaves the old document whole. Reading refuses a bad
// header, a length over 16 MiB and a file whose size disagrees with its
// length, and never changes the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/mmc/export.h"

namespace qm::mmc {

#pragma pack(push, 1)
struct ConsoleFileHeader {
  char magic[8];
  std::uint32_t version;
  GUID snapinClsid;
  std::uint64_t streamLength;
};
#pragma pack(pop)
static_assert(sizeof(ConsoleFileHeader) == 36);
static_assert(offsetof(ConsoleFileHeader, version) == 8);
static_assert(offsetof(ConsoleFileHeader, snapinClsid) == 12);
static_assert(offsetof(ConsoleFileHeader, streamLength) == 28);

inline constexpr char kConsoleFileMagic[8] = {'Q', 'M', 'C', 'O', 'N', 'S', 'O', 'L'};
inline constexpr std::uint32_t kConsoleFileVersion = 1;
inline constexpr std::uint64_t kMaxConsoleStream = 16u * 1024 * 1024;

struct ConsoleDocument {
  CLSID snapinClsid{};
  std::string stream;
};

// Writes the document; on failure *message says why (the old file stays).
// E_INVALIDARG for a stream over 16 MiB; the system error otherwise.
QM_MMC_API HRESULT WriteConsoleFile(const std::string& path, const ConsoleDocument& document,
                                    std::string* message);

// Reads a document; on failure *message says why. E_FAIL for a file that is
// not a console document (bad magic, version, length), the system error for
// a file that cannot be read.
QM_MMC_API HRESULT ReadConsoleFile(const std::string& path, ConsoleDocument* document,
                                   std::string* message);

}  // namespace qm::mmc

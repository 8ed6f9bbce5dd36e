// The data the classifier engine prepares once per Init so that each
// classification stays cheap (see CClassifierEngine.h).
#pragma once

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "Common/mapping/CResemblance.h"

namespace ClassifierEngine::internal {

// Positions 0 and 4 hold the client and the server address: they compare as
// signed 32-bit integers shifted right by 8 (the last octet dropped). A value
// outside the 32-bit range saturates; a NaN counts as 0.
inline std::int32_t AddressKey(double value) {
  std::int32_t whole;
  if (!(value == value)) {
    whole = 0;
  } else if (value >= 2147483647.0) {
    whole = std::numeric_limits<std::int32_t>::max();
  } else if (value <= -2147483648.0) {
    whole = std::numeric_limits<std::int32_t>::min();
  } else {
    whole = static_cast<std::int32_t>(value);
  }
  return whole >> 8;
}

inline bool IsAddressPosition(std::int32_t j) { return j == 0 || j == 4; }

// Positions left out of the distance in protect mode.
inline bool IsProtectSkipped(std::int32_t j) { return (j >= 5 && j <= 9) || j == 28; }

// The matrix prepared for a branch-and-bound search of the nearest row.
// Rows are reordered so that similar rows sit together (sorted by the
// positions that weigh most in the distance), then cut into blocks of
// kLanes rows, stored position by position with the block's rows side by
// side (address positions as their keys). Every group of kBlocksPerGroup
// blocks carries the range of each position's values; the distance from the
// event to that box bounds the distance of every row in it from below, so
// groups are searched nearest box first and passed over once a row at least
// that near is known. A block's rows are abandoned as soon as all of their
// partial sums passed the best distance.
struct MatrixIndex {
  static constexpr std::int32_t kLanes = 8;
  static constexpr std::int32_t kBlocksPerGroup = 8;

  std::vector<std::int32_t> positions;  // compared positions, natural order
  std::vector<std::uint8_t> isAddress;  // per compared position
  std::int32_t blocks = 0;
  std::int32_t groups = 0;
  std::vector<double> lanes;        // [block][compared position][lane]
  std::vector<std::int32_t> rowOf;  // [block * kLanes + lane]: stored row, -1 for padding
  std::vector<double> groupLow;     // [group][compared position]
  std::vector<double> groupHigh;
  bool finite = true;  // every compared stored value is finite
  // The first row of every exact comparison key (hash -> row); a hit seeds
  // the search with a distance of 0.
  std::unordered_map<std::uint64_t, std::int32_t> firstByKey;
};

// The stored texts in the form the resemblance scan needs.
struct TextIndex {
  std::vector<std::uint32_t> length;
  std::vector<std::uint32_t> tokenTotal;  // the summed lengths of the tokens
  std::vector<CResemblance::TokenList> tokens;
  // Compact character multisets: the distinct bytes of text i are
  // chars[charStart[i] .. charStart[i + 1]) with their counts.
  std::vector<std::uint32_t> charStart;
  std::vector<std::uint8_t> chars;
  std::vector<std::uint32_t> charCounts;

  // The texts of each kind of vector (0 trusted, 1 untrusted) grouped by
  // length: entries[kind] holds the vector indices ordered by (length,
  // index), and buckets[kind] one run of equal length each, by length. A
  // resemblance of at least t needs lengths within a factor of about t of
  // each other, so only the runs in that window are looked at.
  struct Run {
    std::uint32_t length;
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<std::int32_t> entries[2];
  std::vector<Run> runs[2];
  bool tokensWithinText = true;  // every token total is at most its text's length
};

}  // namespace ClassifierEngine::internal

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

// The matrix in blocks of kLanes rows: for every compared position (in
// natural order) the kLanes values of the block's rows side by side, address
// positions as their keys. A block is abandoned as soon as none of its rows
// can beat the best distance found so far.
struct MatrixIndex {
  static constexpr std::int32_t kLanes = 8;

  std::vector<std::int32_t> positions;  // compared positions, natural order
  std::vector<std::uint8_t> isAddress;  // per compared position
  std::int32_t blocks = 0;
  std::vector<double> lanes;  // [block][compared position][lane]
  bool finite = true;         // every compared stored value is finite
  // The first row of every exact comparison key (hash -> row); a hit seeds
  // the scan with a distance of 0.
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
};

}  // namespace ClassifierEngine::internal

// The matrix method's search structure: the stored vectors prepared once
// per Init so that finding the nearest one stays cheap (see
// CClassifierEngine.h), and the searches over it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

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
  // No compared stored value is so near 0 that its square is 0 (see
  // kNoSquare): a distance of 0 then means equal at every compared position.
  bool noTinyValues = true;
  // The first row of every exact comparison key (hash -> row). A hit at a
  // distance of 0 that means equality is the answer: every other row at 0
  // has the same key and comes later.
  std::unordered_map<std::uint64_t, std::int32_t> firstByKey;
};

// The nearest stored row: its index (-1 when there is none) and distance.
struct Nearest {
  std::int32_t index = -1;
  double distance = 0;
};

// Prepares the search over `count` rows of `dimension` values (row-major).
// In protect mode the skipped positions are left out.
std::unique_ptr<MatrixIndex> BuildMatrixIndex(const std::vector<double>& matrix, std::int32_t count,
                                              std::int32_t dimension, bool protect);

// The straightforward scan: every row in order, the first minimum wins.
Nearest NearestPlain(const double* matrix, std::int32_t count, const double* event,
                     std::int32_t dimension, bool protect);

// Whether the fast search answers exactly for this event: it relies on sums
// that never turn NaN, so every compared value must be finite.
bool FastSearchUsable(const MatrixIndex* index, const double* event);

// The branch-and-bound search over the index; answers what NearestPlain
// answers (same row, ties to the lower index).
Nearest NearestFast(const MatrixIndex& index, const double* matrix, const double* event,
                    std::int32_t dimension, bool protect);

}  // namespace ClassifierEngine::internal

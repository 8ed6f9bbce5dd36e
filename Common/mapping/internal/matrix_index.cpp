#include "Common/mapping/internal/matrix_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace ClassifierEngine::internal {

namespace {

// The event's compared positions fit this many (the events' dimension).
constexpr std::size_t kMaxPositions = 41;

// A difference below about 2e-162 squares to 0. Two different doubles that
// are each 0 or at least kNoSquare in magnitude differ by more than 1e-161
// (the spacing of doubles at 1e-145), so their difference squares to more
// than 0.
constexpr double kNoSquare = 1e-145;

// Whether v is nonzero and below kNoSquare in magnitude.
inline bool IsTiny(double v) {
  const double a = std::fabs(v);
  return a != 0 && a < kNoSquare;
}

std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 29);
}

std::uint64_t ValueBits(double v) {
  if (v == 0) v = 0;  // -0 and +0 give a difference of 0
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// The exact comparison key of a row over the compared positions.
std::uint64_t RowKey(const MatrixIndex& index, const double* row) {
  std::uint64_t h = 0x1234567;
  for (std::size_t p = 0; p < index.positions.size(); ++p) {
    const double v = row[index.positions[p]];
    h = Mix(h, index.isAddress[p]
                   ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(AddressKey(v)))
                   : ValueBits(v));
  }
  return h;
}

// The squared distance of one stored row from the event, position by
// position in natural order.
double RowDistance(const double* row, const double* event, std::int32_t n, bool protect) {
  double distance = 0;
  for (std::int32_t j = 0; j < n; ++j) {
    if (protect && IsProtectSkipped(j)) continue;
    double d;
    if (IsAddressPosition(j)) {
      d = AddressKey(row[j]) == AddressKey(event[j]) ? 0 : 100;
    } else {
      d = row[j] - event[j];
    }
    distance += d * d;
  }
  return distance;
}

// The smallest square a row of the box [low, high] can add at one position:
// every stored value v in the box gives |v - event| >= the gap, and rounding
// keeps that order, so the sum of these terms in the row's order never
// exceeds the row's distance.
inline double BoxTerm(bool address, double event, double low, double high) {
  if (address) {
    if (low == high && low == event) return 0;
    return event < low || event > high ? 100.0 * 100.0 : 0;
  }
  double gap = 0;
  if (event < low) {
    gap = low - event;
  } else if (event > high) {
    gap = event - high;
  }
  return gap * gap;
}

// The lower bound of a box, summed in natural position order; stops early
// once it passed `stop`.
inline double BoxBound(const MatrixIndex& index, const double* event, const double* low,
                       const double* high, double stop) {
  double bound = 0;
  const std::size_t positions = index.positions.size();
  for (std::size_t p = 0; p < positions; ++p) {
    bound += BoxTerm(index.isAddress[p] != 0, event[p], low[p], high[p]);
    if (bound > stop) break;
  }
  return bound;
}

// Two doubles side by side: each operation works on both as the scalar one
// would (IEEE, no reordering), so the sums are the scalar sums.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));
constexpr int kPairs = MatrixIndex::kLanes / 2;

inline Pair LoadPair(const double* at) {
  Pair v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

// Adds the squares of one block's rows position by position into partial
// (kLanes sums); answers false as soon as no row can still reach `bound`.
inline bool AccumulateBlock(const double* block, const double* form, const std::uint8_t* isAddress,
                            std::size_t positions, double bound, double* partial) {
  static_assert(kPairs == 4);
  Pair s0 = LoadPair(partial), s1 = LoadPair(partial + 2), s2 = LoadPair(partial + 4),
       s3 = LoadPair(partial + 6);
  const Pair limit = {bound, bound};
  const PairMask far = reinterpret_cast<PairMask>(Pair{100.0 * 100.0, 100.0 * 100.0});
  bool alive = true;
  for (std::size_t p = 0; p < positions; ++p) {
    const double* column = block + p * MatrixIndex::kLanes;
    const Pair e = {form[p], form[p]};
    const Pair c0 = LoadPair(column), c1 = LoadPair(column + 2), c2 = LoadPair(column + 4),
               c3 = LoadPair(column + 6);
    if (isAddress[p]) {
      s0 += reinterpret_cast<Pair>(far & ~(c0 == e));
      s1 += reinterpret_cast<Pair>(far & ~(c1 == e));
      s2 += reinterpret_cast<Pair>(far & ~(c2 == e));
      s3 += reinterpret_cast<Pair>(far & ~(c3 == e));
    } else {
      const Pair d0 = c0 - e, d1 = c1 - e, d2 = c2 - e, d3 = c3 - e;
      s0 += d0 * d0;
      s1 += d1 * d1;
      s2 += d2 * d2;
      s3 += d3 * d3;
    }
    // Sums only grow: a row whose partial sum passed the bound cannot win.
    // (Looked at after each of the first positions, then every fourth.)
    if (p >= 4 && (p & 3) != 3) continue;
    const PairMask open = (s0 <= limit) | (s1 <= limit) | (s2 <= limit) | (s3 <= limit);
    if ((open[0] | open[1]) == 0) {
      alive = false;
      break;
    }
  }
  std::memcpy(partial, &s0, sizeof s0);
  std::memcpy(partial + 2, &s1, sizeof s1);
  std::memcpy(partial + 4, &s2, sizeof s2);
  std::memcpy(partial + 6, &s3, sizeof s3);
  return alive;
}

// The rows in comparison form (address positions as keys), row-major over
// the compared positions; notes whether every value is finite and the first
// row of each exact key.
std::vector<double> ComparisonForm(MatrixIndex& index, const std::vector<double>& matrix,
                                   std::size_t rowCount, std::int32_t n) {
  const std::size_t positions = index.positions.size();
  std::vector<double> form(rowCount * positions);
  for (std::size_t i = 0; i < rowCount; ++i) {
    const double* row = &matrix[i * static_cast<std::size_t>(n)];
    for (std::size_t p = 0; p < positions; ++p) {
      const double v = row[index.positions[p]];
      if (index.isAddress[p]) {
        form[i * positions + p] = AddressKey(v);
      } else {
        if (!std::isfinite(v)) index.finite = false;
        if (IsTiny(v)) index.noTinyValues = false;
        form[i * positions + p] = v;
      }
    }
    index.firstByKey.try_emplace(RowKey(index, row), static_cast<std::int32_t>(i));
  }
  return form;
}

// The compared positions by the weight they carry in a distance, heaviest
// first: the mean squared difference of two rows (twice the variance for
// values; 100 squared times the chance that two keys differ for addresses).
std::vector<std::size_t> PositionsByWeight(const MatrixIndex& index,
                                           const std::vector<double>& form, std::size_t rowCount) {
  const std::size_t positions = index.positions.size();
  std::vector<std::size_t> order(positions);
  for (std::size_t p = 0; p < positions; ++p) order[p] = p;
  if (!index.finite || rowCount <= 1) return order;
  std::vector<double> weight(positions, 0);
  for (std::size_t p = 0; p < positions; ++p) {
    if (index.isAddress[p]) {
      std::unordered_map<double, std::size_t> seen;
      for (std::size_t i = 0; i < rowCount; ++i) ++seen[form[i * positions + p]];
      double same = 0;
      for (const auto& [key, k] : seen) {
        const double f = static_cast<double>(k) / static_cast<double>(rowCount);
        same += f * f;
      }
      weight[p] = 10000.0 * (1 - same);
    } else {
      double mean = 0;
      for (std::size_t i = 0; i < rowCount; ++i) mean += form[i * positions + p];
      mean /= static_cast<double>(rowCount);
      double variance = 0;
      for (std::size_t i = 0; i < rowCount; ++i) {
        const double d = form[i * positions + p] - mean;
        variance += d * d;
      }
      weight[p] = 2 * variance / static_cast<double>(rowCount);
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
  return order;
}

// The rows sorted by their values at the heaviest positions first, so that
// similar rows sit together (stored order while a value is not finite).
std::vector<std::int32_t> RowsSorted(const MatrixIndex& index, const std::vector<double>& form,
                                     std::size_t rowCount) {
  const std::size_t positions = index.positions.size();
  const std::vector<std::size_t> order = PositionsByWeight(index, form, rowCount);
  std::vector<std::int32_t> rows(rowCount);
  for (std::size_t i = 0; i < rowCount; ++i) rows[i] = static_cast<std::int32_t>(i);
  if (!index.finite) return rows;
  std::stable_sort(rows.begin(), rows.end(), [&](std::int32_t a, std::int32_t b) {
    const double* ra = &form[static_cast<std::size_t>(a) * positions];
    const double* rb = &form[static_cast<std::size_t>(b) * positions];
    for (const std::size_t p : order) {
      if (ra[p] != rb[p]) return ra[p] < rb[p];
    }
    return false;
  });
  return rows;
}

// Lays the rows out in blocks of kLanes, position by position, with the
// value ranges of every group of blocks.
void LayOutBlocks(MatrixIndex& index, const std::vector<double>& form,
                  const std::vector<std::int32_t>& rows) {
  constexpr std::int32_t kLanes = MatrixIndex::kLanes;
  constexpr std::int32_t kPerGroup = MatrixIndex::kBlocksPerGroup;
  const std::size_t positions = index.positions.size();
  const std::size_t rowCount = rows.size();
  index.blocks = static_cast<std::int32_t>((rowCount + kLanes - 1) / kLanes);
  index.groups = (index.blocks + kPerGroup - 1) / kPerGroup;
  const std::size_t blocks = static_cast<std::size_t>(index.blocks);
  const std::size_t groups = static_cast<std::size_t>(index.groups);
  const double inf = std::numeric_limits<double>::infinity();
  index.lanes.assign(blocks * positions * kLanes, 0.0);
  index.rowOf.assign(blocks * kLanes, -1);
  index.groupLow.assign(groups * positions, inf);
  index.groupHigh.assign(groups * positions, -inf);
  for (std::size_t slot = 0; slot < rowCount; ++slot) {
    const std::int32_t row = rows[slot];
    const std::size_t block = slot / kLanes;
    const std::size_t lane = slot % kLanes;
    const std::size_t group = block / kPerGroup;
    index.rowOf[slot] = row;
    for (std::size_t p = 0; p < positions; ++p) {
      const double v = form[static_cast<std::size_t>(row) * positions + p];
      index.lanes[(block * positions + p) * kLanes + lane] = v;
      double& gl = index.groupLow[group * positions + p];
      double& gh = index.groupHigh[group * positions + p];
      gl = std::min(gl, v);
      gh = std::max(gh, v);
    }
  }
}

}  // namespace

std::unique_ptr<MatrixIndex> BuildMatrixIndex(const std::vector<double>& matrix, std::int32_t count,
                                              std::int32_t dimension, bool protect) {
  auto index = std::make_unique<MatrixIndex>();
  for (std::int32_t j = 0; j < dimension; ++j) {
    if (protect && IsProtectSkipped(j)) continue;
    index->positions.push_back(j);
    index->isAddress.push_back(IsAddressPosition(j) ? 1 : 0);
  }
  const std::size_t rowCount = static_cast<std::size_t>(count);
  const std::vector<double> form = ComparisonForm(*index, matrix, rowCount, dimension);
  LayOutBlocks(*index, form, RowsSorted(*index, form, rowCount));
  return index;
}

Nearest NearestPlain(const double* matrix, std::int32_t count, const double* event,
                     std::int32_t dimension, bool protect) {
  Nearest best;
  const std::int32_t n = dimension;
  for (std::int32_t i = 0; i < count; ++i) {
    const double distance =
        RowDistance(&matrix[static_cast<std::size_t>(i) * n], event, n, protect);
    if (best.index < 0 || distance < best.distance) {
      best.index = i;
      best.distance = distance;
    }
  }
  return best;
}

bool FastSearchUsable(const MatrixIndex* index, const double* event) {
  if (index == nullptr || !index->finite || index->positions.size() > kMaxPositions) {
    return false;
  }
  for (std::size_t p = 0; p < index->positions.size(); ++p) {
    if (!index->isAddress[p] && !std::isfinite(event[index->positions[p]])) return false;
  }
  return true;
}

Nearest NearestFast(const MatrixIndex& index, const double* matrix, const double* event,
                    std::int32_t dimension, bool protect) {
  constexpr std::int32_t kLanes = MatrixIndex::kLanes;
  constexpr std::int32_t kPerGroup = MatrixIndex::kBlocksPerGroup;
  const std::size_t positions = index.positions.size();

  // The event in comparison form.
  double form[kMaxPositions];
  for (std::size_t p = 0; p < positions; ++p) {
    const double v = event[index.positions[p]];
    form[p] = index.isAddress[p] ? AddressKey(v) : v;
  }

  Nearest best;
  double bound = std::numeric_limits<double>::infinity();
  // Takes a row when it is nearer, or as near with a lower index: the
  // straightforward scan's first minimum.
  const auto offer = [&](std::int32_t row, double distance) {
    if (best.index < 0 || distance < best.distance ||
        (distance == best.distance && row < best.index)) {
      best.index = row;
      best.distance = distance;
      bound = distance;
    }
  };
  // A stored row with the event's exact key is at distance 0: start there.
  if (const auto hit = index.firstByKey.find(RowKey(index, event)); hit != index.firstByKey.end()) {
    offer(hit->second, RowDistance(&matrix[static_cast<std::size_t>(hit->second) * dimension],
                                   event, dimension, protect));
    // Nothing is nearer than 0. With no tiny stored value, a row as near is
    // equal to the event (so is this one, whose values are then not tiny
    // either), so it has this key and a later index. Most requests end
    // here, without reading the groups' boxes.
    if (best.distance == 0 && index.noTinyValues) return best;
  }

  // Groups nearest first, by the bound of their boxes.
  struct Candidate {
    double bound;
    std::int32_t group;
  };
  std::vector<Candidate> groups;
  groups.reserve(static_cast<std::size_t>(index.groups));
  for (std::int32_t g = 0; g < index.groups; ++g) {
    const std::size_t at = static_cast<std::size_t>(g) * positions;
    const double b = BoxBound(index, form, &index.groupLow[at], &index.groupHigh[at], bound);
    if (b <= bound) groups.push_back({b, g});
  }
  std::sort(groups.begin(), groups.end(), [](const Candidate& a, const Candidate& b) {
    return a.bound < b.bound || (a.bound == b.bound && a.group < b.group);
  });

  for (const Candidate& group : groups) {
    if (group.bound > bound) break;  // so are all that follow
    const std::int32_t firstBlock = group.group * kPerGroup;
    const std::int32_t lastBlock = std::min(index.blocks, firstBlock + kPerGroup);
    for (std::int32_t b = firstBlock; b < lastBlock; ++b) {
      const std::size_t at = static_cast<std::size_t>(b) * positions;
      const double* block = &index.lanes[at * kLanes];
      const std::int32_t* rowOf = &index.rowOf[static_cast<std::size_t>(b) * kLanes];
      double partial[kLanes];
      for (std::int32_t r = 0; r < kLanes; ++r) {
        partial[r] = rowOf[r] >= 0 ? 0.0 : std::numeric_limits<double>::infinity();
      }
      const bool alive =
          AccumulateBlock(block, form, index.isAddress.data(), positions, bound, partial);
      if (!alive) continue;
      for (std::int32_t r = 0; r < kLanes; ++r) {
        if (rowOf[r] >= 0) offer(rowOf[r], partial[r]);
      }
    }
  }
  return best;
}

}  // namespace ClassifierEngine::internal

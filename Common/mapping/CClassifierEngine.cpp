#include "Common/mapping/CClassifierEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/CFSData.h"
#include "Common/mapping/COrgData.h"
#include "Common/mapping/internal/classifier_index.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/kernel/kernel.h"

namespace ClassifierEngine {

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;
using internal::AddressKey;
using internal::IsAddressPosition;
using internal::IsProtectSkipped;
using internal::MatrixIndex;
using internal::TextIndex;

namespace {

const char* const kCrawlerEventName = "Global\\__QVX_IDS_InitDbCrawler__";

// The configuration and policy values through the system's configuration
// helper (a missing value is created with its default).
class ConfigHelperSettings final : public CEngineSettings {
 public:
  HRESULT GetPolicyValue(const char* name, std::int32_t defaultValue,
                         std::int32_t* value) override {
    _variant_t out;
    const HRESULT hr = m_helper.GetPolicyValue(_bstr_t(name), _variant_t(defaultValue), &out);
    return Take(hr, out, value);
  }
  HRESULT GetConfigParam(const char* name, std::int32_t defaultValue,
                         std::int32_t* value) override {
    _variant_t out;
    const HRESULT hr = m_helper.GetConfigParam(_bstr_t("Configuration"), _bstr_t(name),
                                               _variant_t(defaultValue), &out);
    return Take(hr, out, value);
  }

 private:
  // A value stored as text is read as its number.
  static HRESULT Take(HRESULT hr, const _variant_t& out, std::int32_t* value) {
    if (FAILED(hr)) return hr;
    _variant_t number;
    const HRESULT converted = VariantChangeType(&number, &out, 0, VT_I4);
    if (FAILED(converted)) return converted;
    *value = number.lVal;
    return hr;
  }

  CIDSConfigHelper m_helper;
};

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

std::int32_t Clamp(std::int32_t value, std::int32_t fallback) {
  return value < 0 || value > 100 ? fallback : value;
}

std::uint64_t PackTurns(std::int32_t matrix, std::int32_t resemblance) {
  return static_cast<std::uint32_t>(matrix) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(resemblance)) << 32);
}

}  // namespace

std::shared_ptr<CEngineSettings> SystemEngineSettings() {
  return std::make_shared<ConfigHelperSettings>();
}

CClassifierEngine::CClassifierEngine(std::shared_ptr<CEngineSettings> settings)
    : m_turns(PackTurns(100, 0)),
      m_resemblance(2, "", 0.5, 0.5),
      m_settings(settings ? std::move(settings) : SystemEngineSettings()) {}

CClassifierEngine::~CClassifierEngine() { Clear(); }

void CClassifierEngine::Clear() {
  m_matrix = {};
  m_classes = {};
  m_identifiers = {};
  m_texts = {};
  m_count = 0;
  m_matrixIndex.reset();
  m_textIndex.reset();
}

std::int32_t CClassifierEngine::MatrixTurnsLeft() const {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(m_turns.load()));
}

std::int32_t CClassifierEngine::ResemblanceTurnsLeft() const {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(m_turns.load() >> 32));
}

void CClassifierEngine::StartCycle() { m_turns.store(PackTurns(100 - m_percentage, m_percentage)); }

void CClassifierEngine::ReadSettings() {
  std::int32_t filter = 5;
  if (FAILED(m_settings->GetPolicyValue("EngineFilter", 5, &filter))) filter = 5;
  m_useUntrusted = (filter & 0x1) != 0;
  m_useTrusted = (filter & 0x2) != 0;
  m_joinParameters = (filter & 0x4) != 0;

  std::int32_t value = 90;
  m_thresholdUntrusted = 90;
  if (SUCCEEDED(m_settings->GetConfigParam("EngineThresholdUntrusted", 90, &value))) {
    m_thresholdUntrusted = Clamp(value, 90);
  }
  m_fractionUntrusted = m_thresholdUntrusted / 100.0;

  value = 100;
  m_thresholdTrusted = 100;
  if (SUCCEEDED(m_settings->GetConfigParam("EngineThresholdTrusted", 100, &value))) {
    m_thresholdTrusted = Clamp(value, 90);  // out of range becomes 90, not 100
  }
  m_fractionTrusted = m_thresholdTrusted / 100.0;

  value = 100;
  m_percentage = 100;
  if (SUCCEEDED(m_settings->GetConfigParam("EnginePercentage", 100, &value))) {
    m_percentage = Clamp(value, 100);
  }
  if ((!m_useUntrusted || m_thresholdUntrusted <= 0) &&
      (!m_useTrusted || m_thresholdTrusted <= 0)) {
    m_percentage = 0;
  }
  StartCycle();
}

bool CClassifierEngine::Init(bool protect) {
  Clear();
  m_protect = protect;
  ReadSettings();
  return InitMatrix() && InitOrgVal();
}

bool CClassifierEngine::InitMatrix() {
  qm::kernel::UniqueHandle event(OpenEvent(EVENT_ALL_ACCESS, FALSE, kCrawlerEventName));
  g_Logger.debug("CClassifierEngine::InitMatrix(), hEvent=%d", event ? 1 : 0);
  if (!event) return false;

  qm::kernel::UniqueHandle mapping;
  qm::kernel::MappedView view;
  try {
    g_Logger.debug("synchronizing on event %s", kCrawlerEventName);
    const DWORD wait = WaitForSingleObject(event.get(), m_crawlerWaitMs);
    if (wait != WAIT_OBJECT_0) {
      g_Logger.logEvent(ProLogger::eError, "***CClassifierEngine::InitMatrix(), wait error = %d",
                        static_cast<int>(wait));
      check_error(false, E_FAIL);
    }
    g_Logger.debug("Accessing memory map %s", kFSBlockName);
    mapping.reset(OpenFileMapping(FILE_MAP_READ, FALSE, kFSBlockName));
    check_error(mapping, HRESULT_FROM_WIN32(GetLastError()));
    view.reset(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    check_error(view, HRESULT_FROM_WIN32(GetLastError()));
    // A block smaller than the layout, a count outside the capacity, or rows
    // of another width than the events' would be read past their end.
    check_error(GetFileMappingSize(mapping.get()) >= sizeof(FSBlock), E_UNEXPECTED);
    const FSBlock* block = view.as<const FSBlock>();
    const std::int32_t count = block->count;
    const std::int32_t dimension = block->dimension;
    check_error(count >= 0 && count <= FSBlock::kCapacity, E_UNEXPECTED);
    check_error(dimension == kDimension, E_UNEXPECTED);

    const std::size_t values =
        static_cast<std::size_t>(count) * static_cast<std::size_t>(dimension);
    try {
      m_classes.assign(block->classes, block->classes + count);
      m_identifiers.assign(block->identifiers, block->identifiers + count);
      m_matrix.assign(block->values, block->values + values);
    } catch (const std::bad_alloc&) {
      check_error(false, E_OUTOFMEMORY);
    }
    m_matrixDimension = dimension;
    m_count = count;
    BuildMatrixIndex();
    return true;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "Failed to initialize EngineMatrix, error 0x%x %s",
                      static_cast<unsigned>(e.Error()), e.Description().c_str());
  } catch (const std::bad_alloc&) {
    g_Logger.logEvent(ProLogger::eError, "Failed to initialize EngineMatrix, error 0x%x %s",
                      static_cast<unsigned>(E_OUTOFMEMORY), "out of memory");
  }
  Clear();
  return false;
}

bool CClassifierEngine::InitOrgVal() {
  qm::kernel::UniqueHandle mapping;
  qm::kernel::MappedView view;
  try {
    g_Logger.debug("Accessing memory map %s", kOrgBlockName);
    mapping.reset(OpenFileMapping(FILE_MAP_READ, FALSE, kOrgBlockName));
    check_error(mapping, HRESULT_FROM_WIN32(GetLastError()));
    view.reset(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
    check_error(view, HRESULT_FROM_WIN32(GetLastError()));
    check_error(GetFileMappingSize(mapping.get()) >= sizeof(OrgBlock), E_UNEXPECTED);
    const OrgBlock* block = view.as<const OrgBlock>();
    check_error(block->count == m_count, E_UNEXPECTED);

    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(m_count));
    const char* at = block->data;
    const char* const end = block->data + OrgBlock::kDataSize;
    // Every text must end inside the data area.
    const auto next = [&]() -> std::string_view {
      const void* nul = std::memchr(at, '\0', static_cast<std::size_t>(end - at));
      check_error(nul != nullptr, E_UNEXPECTED);
      const std::string_view text(at, static_cast<const char*>(nul) - at);
      at = static_cast<const char*>(nul) + 1;
      return text;
    };
    std::string joined;
    for (std::int32_t i = 0; i < m_count; ++i) {
      const std::string_view target = next();
      const std::string_view parameters = next();
      JoinOrgValue(target, parameters, joined);
      texts.push_back(joined);
    }
    m_texts = std::move(texts);
    BuildTextIndex();
    return true;
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "Failed to initialize EngineUrl");
  }
  // The matrix copy stays; no text is half-loaded.
  m_texts = {};
  m_textIndex.reset();
  return false;
}

void CClassifierEngine::JoinOrgValue(std::string_view target, std::string_view parameters,
                                     std::string& text) const {
  text.assign(target);
  if (m_joinParameters) text.append(parameters);
}

bool CClassifierEngine::NextUsesResemblance() {
  std::uint64_t turns = m_turns.load(std::memory_order_relaxed);
  for (;;) {
    std::int32_t matrix = static_cast<std::int32_t>(static_cast<std::uint32_t>(turns));
    std::int32_t resemblance = static_cast<std::int32_t>(static_cast<std::uint32_t>(turns >> 32));
    bool useResemblance = false;
    if (matrix > 0) {
      --matrix;
    } else if (resemblance > 0) {
      --resemblance;
      useResemblance = true;
    } else {
      // The cycle is over: this event goes to the matrix and counts against
      // neither counter.
      matrix = 100 - m_percentage;
      resemblance = m_percentage;
    }
    if (m_turns.compare_exchange_weak(turns, PackTurns(matrix, resemblance),
                                      std::memory_order_relaxed)) {
      return useResemblance;
    }
  }
}

bool CClassifierEngine::Classify(LogEvent_* event, MappedEvent* mapped) {
  if (NextUsesResemblance()) return ClassifyByResemblance(event, mapped);
  return ClassifyByMatrix(mapped);
}

// ---------------------------------------------------------------------------
// The matrix method
// ---------------------------------------------------------------------------

bool CClassifierEngine::MatrixUsable(const MappedEvent* mapped) const {
  // Rows are read with the event's dimension: it must be the matrix's.
  if (mapped->Dimension != m_matrixDimension ||
      mapped->Values.size() < static_cast<std::size_t>(mapped->Dimension)) {
    g_Logger.logEvent(ProLogger::eError,
                      "CClassifierEngine: event dimension %d does not match the matrix (%d)",
                      static_cast<int>(mapped->Dimension), static_cast<int>(m_matrixDimension));
    return false;
  }
  return true;
}

CClassifierEngine::Match CClassifierEngine::NearestPlain(const MappedEvent& mapped) const {
  Match best;
  const std::int32_t n = mapped.Dimension;
  for (std::int32_t i = 0; i < m_count; ++i) {
    const double distance =
        RowDistance(&m_matrix[static_cast<std::size_t>(i) * n], mapped.Values.data(), n, m_protect);
    if (best.index < 0 || distance < best.distance) {
      best.index = i;
      best.distance = distance;
    }
  }
  return best;
}

namespace {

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

}  // namespace

void CClassifierEngine::BuildMatrixIndex() {
  auto index = std::make_unique<MatrixIndex>();
  const std::int32_t n = m_matrixDimension;
  for (std::int32_t j = 0; j < n; ++j) {
    if (m_protect && IsProtectSkipped(j)) continue;
    index->positions.push_back(j);
    index->isAddress.push_back(IsAddressPosition(j) ? 1 : 0);
  }
  const std::size_t positions = index->positions.size();
  const std::size_t count = static_cast<std::size_t>(m_count);

  // The rows in comparison form: address positions as keys.
  std::vector<double> form(count * positions);
  for (std::size_t i = 0; i < count; ++i) {
    const double* row = &m_matrix[i * static_cast<std::size_t>(n)];
    for (std::size_t p = 0; p < positions; ++p) {
      const double v = row[index->positions[p]];
      if (index->isAddress[p]) {
        form[i * positions + p] = AddressKey(v);
      } else {
        if (!std::isfinite(v)) index->finite = false;
        form[i * positions + p] = v;
      }
    }
    index->firstByKey.try_emplace(RowKey(*index, row), static_cast<std::int32_t>(i));
  }

  // Sort the rows by the positions that weigh most in a distance: the mean
  // squared difference of two rows (twice the variance for values; 100
  // squared times the chance that two keys differ for addresses).
  std::vector<std::size_t> order(positions);
  for (std::size_t p = 0; p < positions; ++p) order[p] = p;
  if (index->finite && count > 1) {
    std::vector<double> weight(positions, 0);
    for (std::size_t p = 0; p < positions; ++p) {
      if (index->isAddress[p]) {
        std::unordered_map<double, std::size_t> seen;
        for (std::size_t i = 0; i < count; ++i) ++seen[form[i * positions + p]];
        double same = 0;
        for (const auto& [key, k] : seen) {
          const double f = static_cast<double>(k) / static_cast<double>(count);
          same += f * f;
        }
        weight[p] = 10000.0 * (1 - same);
      } else {
        double mean = 0;
        for (std::size_t i = 0; i < count; ++i) mean += form[i * positions + p];
        mean /= static_cast<double>(count);
        double variance = 0;
        for (std::size_t i = 0; i < count; ++i) {
          const double d = form[i * positions + p] - mean;
          variance += d * d;
        }
        weight[p] = 2 * variance / static_cast<double>(count);
      }
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return weight[a] > weight[b]; });
  }
  std::vector<std::int32_t> rows(count);
  for (std::size_t i = 0; i < count; ++i) rows[i] = static_cast<std::int32_t>(i);
  if (index->finite) {
    std::stable_sort(rows.begin(), rows.end(), [&](std::int32_t a, std::int32_t b) {
      const double* ra = &form[static_cast<std::size_t>(a) * positions];
      const double* rb = &form[static_cast<std::size_t>(b) * positions];
      for (const std::size_t p : order) {
        if (ra[p] != rb[p]) return ra[p] < rb[p];
      }
      return false;
    });
  }

  constexpr std::int32_t kLanes = MatrixIndex::kLanes;
  constexpr std::int32_t kPerGroup = MatrixIndex::kBlocksPerGroup;
  index->blocks = (m_count + kLanes - 1) / kLanes;
  index->groups = (index->blocks + kPerGroup - 1) / kPerGroup;
  const std::size_t blocks = static_cast<std::size_t>(index->blocks);
  const std::size_t groups = static_cast<std::size_t>(index->groups);
  const double inf = std::numeric_limits<double>::infinity();
  index->lanes.assign(blocks * positions * kLanes, 0.0);
  index->rowOf.assign(blocks * kLanes, -1);
  index->groupLow.assign(groups * positions, inf);
  index->groupHigh.assign(groups * positions, -inf);
  for (std::size_t slot = 0; slot < count; ++slot) {
    const std::int32_t row = rows[slot];
    const std::size_t block = slot / kLanes;
    const std::size_t lane = slot % kLanes;
    const std::size_t group = block / kPerGroup;
    index->rowOf[slot] = row;
    for (std::size_t p = 0; p < positions; ++p) {
      const double v = form[static_cast<std::size_t>(row) * positions + p];
      index->lanes[(block * positions + p) * kLanes + lane] = v;
      double& gl = index->groupLow[group * positions + p];
      double& gh = index->groupHigh[group * positions + p];
      gl = std::min(gl, v);
      gh = std::max(gh, v);
    }
  }
  m_matrixIndex = std::move(index);
}

CClassifierEngine::Match CClassifierEngine::NearestFast(const MappedEvent& mapped) const {
  const MatrixIndex& index = *m_matrixIndex;
  constexpr std::int32_t kLanes = MatrixIndex::kLanes;
  constexpr std::int32_t kPerGroup = MatrixIndex::kBlocksPerGroup;
  const std::size_t positions = index.positions.size();
  const double* event = mapped.Values.data();

  // The event in comparison form.
  double form[CClassifierEngine::kDimension];
  for (std::size_t p = 0; p < positions; ++p) {
    const double v = event[index.positions[p]];
    form[p] = index.isAddress[p] ? AddressKey(v) : v;
  }

  Match best;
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
    offer(hit->second,
          RowDistance(&m_matrix[static_cast<std::size_t>(hit->second) * mapped.Dimension], event,
                      mapped.Dimension, m_protect));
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

bool CClassifierEngine::ClassifyByMatrixPlain(MappedEvent* mapped) const {
  if (m_matrix.empty() || m_classes.empty() || m_count == 0) {
    if (mapped) mapped->Class = 0;
    return true;
  }
  check_error(mapped != nullptr, E_POINTER);
  if (!MatrixUsable(mapped)) return false;
  const Match best = NearestPlain(*mapped);
  mapped->Class = m_classes[best.index] != 0 ? 1 : 0;
  mapped->MatchedVectorId = m_identifiers[best.index];
  return true;
}

bool CClassifierEngine::ClassifyByMatrix(MappedEvent* mapped) {
  if (m_matrix.empty() || m_classes.empty() || m_count == 0) {
    if (mapped) mapped->Class = 0;
    return true;
  }
  check_error(mapped != nullptr, E_POINTER);
  if (!MatrixUsable(mapped)) return false;
  // The fast scan relies on sums that never turn NaN: finite values only.
  bool finite = m_matrixIndex && m_matrixIndex->finite;
  for (std::size_t p = 0; finite && p < m_matrixIndex->positions.size(); ++p) {
    if (!m_matrixIndex->isAddress[p] &&
        !std::isfinite(mapped->Values[m_matrixIndex->positions[p]])) {
      finite = false;
    }
  }
  const Match best = finite ? NearestFast(*mapped) : NearestPlain(*mapped);
  const std::int32_t vectorClass = m_classes[best.index] != 0 ? 1 : 0;
  mapped->Class = vectorClass;
  mapped->MatchedVectorId = m_identifiers[best.index];
  g_Logger.debug("Classify by lIndex(M) = %d, ID = %d, fClass = %d", static_cast<int>(best.index),
                 static_cast<int>(m_identifiers[best.index]), static_cast<int>(vectorClass));
  return true;
}

// ---------------------------------------------------------------------------
// The resemblance method
// ---------------------------------------------------------------------------

void CClassifierEngine::BuildTextIndex() {
  auto index = std::make_unique<TextIndex>();
  const std::size_t count = m_texts.size();
  index->length.reserve(count);
  index->tokenTotal.reserve(count);
  index->tokens.resize(count);
  index->charStart.reserve(count + 1);
  CResemblance::CharSet set;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& text = m_texts[i];
    index->length.push_back(static_cast<std::uint32_t>(text.size()));
    m_resemblance.SplitTokens(text, index->tokens[i]);
    std::size_t total = 0;
    for (const std::string_view token : index->tokens[i]) total += token.size();
    index->tokenTotal.push_back(static_cast<std::uint32_t>(total));
    m_resemblance.ToCharSet(text, set);
    index->charStart.push_back(static_cast<std::uint32_t>(index->chars.size()));
    for (std::size_t c = 0; c < set.size(); ++c) {
      if (set[c] == 0) continue;
      index->chars.push_back(static_cast<std::uint8_t>(c));
      index->charCounts.push_back(set[c]);
    }
  }
  index->charStart.push_back(static_cast<std::uint32_t>(index->chars.size()));

  const std::size_t usable = std::min(count, m_classes.size());
  for (std::size_t i = 0; i < usable; ++i) {
    if (index->tokenTotal[i] > index->length[i]) index->tokensWithinText = false;
    index->entries[m_classes[i] != 0 ? 1 : 0].push_back(static_cast<std::int32_t>(i));
  }
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<std::int32_t>& entries = index->entries[kind];
    std::stable_sort(entries.begin(), entries.end(), [&](std::int32_t a, std::int32_t b) {
      return index->length[a] < index->length[b];
    });
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const std::uint32_t length = index->length[entries[k]];
      if (index->runs[kind].empty() || index->runs[kind].back().length != length) {
        index->runs[kind].push_back({length, static_cast<std::uint32_t>(k), 0});
      }
      index->runs[kind].back().end = static_cast<std::uint32_t>(k + 1);
    }
  }
  m_textIndex = std::move(index);
}

namespace {

void NoResemblance(bool useUntrusted, bool useTrusted, MappedEvent* mapped) {
  if (useUntrusted && useTrusted) {
    mapped->Class = 0;
  } else {
    mapped->Class = useUntrusted ? 0 : 1;
  }
  g_Logger.debug("Found 0 like this");
}

}  // namespace

bool CClassifierEngine::ClassifyByResemblancePlain(LogEvent_* event, MappedEvent* mapped) const {
  check_error(event != nullptr && mapped != nullptr, E_POINTER);
  std::string text;
  JoinOrgValue(event->Target, event->Parameters, text);
  CResemblance measure(2, "", 0.5, 0.5);
  const std::int32_t count =
      std::min<std::int32_t>(m_count, static_cast<std::int32_t>(m_texts.size()));
  for (std::int32_t i = 0; i < count; ++i) {
    const bool untrusted = m_classes[i] != 0;
    if (untrusted ? !m_useUntrusted : !m_useTrusted) continue;
    const double threshold = untrusted ? m_fractionUntrusted : m_fractionTrusted;
    const double r = measure.Compare(text, m_texts[i]);
    if (r >= threshold) {
      mapped->Class = untrusted ? 1 : 0;
      mapped->MatchedVectorId = m_identifiers[i];
      return true;
    }
  }
  NoResemblance(m_useUntrusted, m_useTrusted, mapped);
  return true;
}

bool CClassifierEngine::ClassifyByResemblance(LogEvent_* event, MappedEvent* mapped) {
  check_error(event != nullptr && mapped != nullptr, E_POINTER);
  std::string text;
  JoinOrgValue(event->Target, event->Parameters, text);
  const std::int32_t count =
      m_textIndex ? std::min<std::int32_t>(m_count, static_cast<std::int32_t>(m_texts.size())) : 0;
  std::int32_t found = std::numeric_limits<std::int32_t>::max();
  double foundResemblance = 0;
  if (count > 0) {
    const TextIndex& index = *m_textIndex;
    CResemblance::CharSet set;
    CResemblance::TokenList tokens;
    m_resemblance.ToCharSet(text, set);
    m_resemblance.SplitTokens(text, tokens);
    std::size_t tokenTotal = 0;
    for (const std::string_view token : tokens) tokenTotal += token.size();
    const std::size_t length = text.size();
    const double weights = m_resemblance.ForEqualTexts();

    // The resemblance of text i, or -1 when it certainly stays below the
    // threshold.
    const auto resemblance = [&](std::int32_t i, double threshold) -> double {
      const std::size_t otherLength = index.length[i];
      if (otherLength == length && std::memcmp(text.data(), m_texts[i].data(), length) == 0) {
        return m_resemblance.ForEqualTexts();
      }
      // Both counts are at most the shorter text's (token) length: when even
      // those cannot reach the threshold, the real counts cannot.
      const std::size_t longer = std::max(length, otherLength);
      const std::size_t pairBound = std::min<std::size_t>(tokenTotal, index.tokenTotal[i]);
      const std::size_t charBound = std::min(length, otherLength);
      if (m_resemblance.FromCounts(pairBound, charBound, longer) < threshold) return -1;
      std::size_t chars = 0;
      for (std::uint32_t k = index.charStart[i]; k < index.charStart[i + 1]; ++k) {
        chars += std::min(index.charCounts[k], set[index.chars[k]]);
      }
      if (m_resemblance.FromCounts(pairBound, chars, longer) < threshold) return -1;
      const std::size_t pairs = CResemblance::CommonTokenPairs(tokens, index.tokens[i]);
      return m_resemblance.FromCounts(pairs, chars, longer);
    };

    for (int kind = 1; kind >= 0; --kind) {
      if (kind == 1 ? !m_useUntrusted : !m_useTrusted) continue;
      const double threshold = kind == 1 ? m_fractionUntrusted : m_fractionTrusted;
      // The lengths a text may have to reach the threshold: with both
      // measures at most the shorter length over the longer, the resemblance
      // is at most weights x shorter / longer (the margin covers rounding).
      std::uint64_t low = 0;
      std::uint64_t high = std::numeric_limits<std::uint32_t>::max();
      if (threshold > 0 && weights > 0 && index.tokensWithinText && tokenTotal <= length) {
        const double widened = weights * (1 + 1e-9);
        const double lowest = std::floor(threshold * static_cast<double>(length) / widened) - 1;
        const double highest = std::ceil(static_cast<double>(length) * widened / threshold) + 1;
        low = lowest > 0 ? static_cast<std::uint64_t>(lowest) : 0;
        if (highest < static_cast<double>(high)) high = static_cast<std::uint64_t>(highest);
      }
      const std::vector<TextIndex::Run>& runs = index.runs[kind];
      const std::vector<std::int32_t>& entries = index.entries[kind];
      auto run =
          std::lower_bound(runs.begin(), runs.end(), low,
                           [](const TextIndex::Run& r, std::uint64_t v) { return r.length < v; });
      // Each run is in stored order: its first match is its only candidate,
      // and only one before the best found so far can change the answer.
      for (; run != runs.end() && run->length <= high; ++run) {
        for (std::uint32_t k = run->begin; k < run->end; ++k) {
          const std::int32_t i = entries[k];
          if (i >= found) break;
          const double r = resemblance(i, threshold);
          if (r >= threshold) {
            found = i;
            foundResemblance = r;
            break;
          }
        }
      }
    }
  }
  if (found != std::numeric_limits<std::int32_t>::max()) {
    const std::int32_t vectorClass = m_classes[found] != 0 ? 1 : 0;
    mapped->Class = vectorClass;
    mapped->MatchedVectorId = m_identifiers[found];
    g_Logger.debug("Classify by lIndex(U) = %d, ID = %d, fClass = %d, resem = %f",
                   static_cast<int>(found), static_cast<int>(m_identifiers[found]),
                   static_cast<int>(vectorClass), foundResemblance);
    return true;
  }
  NoResemblance(m_useUntrusted, m_useTrusted, mapped);
  return true;
}

}  // namespace ClassifierEngine

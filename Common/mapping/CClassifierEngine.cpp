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
#include "platform/com/com_error.h"
#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"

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
const char* const kProductKey = "SOFTWARE\\Helvik\\Quillmarch NX";

// Reads DWORD settings straight from the registry: a missing key or value
// gives the default (S_FALSE), a value of another type fails.
class RegistryEngineSettings final : public CEngineSettings {
 public:
  HRESULT GetPolicyValue(const char* name, std::int32_t defaultValue,
                         std::int32_t* value) override {
    return Read(std::string(kProductKey) + "\\Policy\\" + name, "Value", defaultValue, value);
  }
  HRESULT GetConfigParam(const char* name, std::int32_t defaultValue,
                         std::int32_t* value) override {
    return Read(std::string(kProductKey) + "\\Configuration", name, defaultValue, value);
  }

 private:
  static HRESULT Read(const std::string& key, const char* name, std::int32_t defaultValue,
                      std::int32_t* value) {
    if (value == nullptr) return E_POINTER;
    qm::registry::RegKey reg;
    LONG rc = reg.Open(HKEY_LOCAL_MACHINE, key, KEY_READ);
    DWORD stored = 0;
    if (rc == ERROR_SUCCESS) rc = reg.QueryDword(name, &stored);
    if (rc == ERROR_FILE_NOT_FOUND) {
      *value = defaultValue;
      return S_FALSE;
    }
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    *value = static_cast<std::int32_t>(stored);
    return S_OK;
  }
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
  return std::make_shared<RegistryEngineSettings>();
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

void CClassifierEngine::BuildMatrixIndex() {
  auto index = std::make_unique<MatrixIndex>();
  const std::int32_t n = m_matrixDimension;
  for (std::int32_t j = 0; j < n; ++j) {
    if (m_protect && IsProtectSkipped(j)) continue;
    index->positions.push_back(j);
    index->isAddress.push_back(IsAddressPosition(j) ? 1 : 0);
  }
  const std::size_t positions = index->positions.size();
  constexpr std::int32_t kLanes = MatrixIndex::kLanes;
  index->blocks = (m_count + kLanes - 1) / kLanes;
  index->lanes.assign(static_cast<std::size_t>(index->blocks) * positions * kLanes, 0.0);
  for (std::int32_t i = 0; i < m_count; ++i) {
    const double* row = &m_matrix[static_cast<std::size_t>(i) * n];
    double* block = &index->lanes[static_cast<std::size_t>(i / kLanes) * positions * kLanes];
    for (std::size_t p = 0; p < positions; ++p) {
      const double v = row[index->positions[p]];
      if (index->isAddress[p]) {
        block[p * kLanes + i % kLanes] = AddressKey(v);
      } else {
        if (!std::isfinite(v)) index->finite = false;
        block[p * kLanes + i % kLanes] = v;
      }
    }
    index->firstByKey.try_emplace(RowKey(*index, row), i);
  }
  m_matrixIndex = std::move(index);
}

CClassifierEngine::Match CClassifierEngine::NearestFast(const MappedEvent& mapped) const {
  const MatrixIndex& index = *m_matrixIndex;
  constexpr std::int32_t kLanes = MatrixIndex::kLanes;
  const std::size_t positions = index.positions.size();
  const double* event = mapped.Values.data();

  // The event's values per compared position (address positions as keys).
  double eventColumn[CClassifierEngine::kDimension];
  for (std::size_t p = 0; p < positions; ++p) {
    const double v = event[index.positions[p]];
    eventColumn[p] = index.isAddress[p] ? AddressKey(v) : v;
  }

  Match best;
  double bound = std::numeric_limits<double>::infinity();
  // A stored row with the event's exact key is at distance 0: start there.
  if (const auto hit = index.firstByKey.find(RowKey(index, event)); hit != index.firstByKey.end()) {
    best.index = hit->second;
    best.distance = RowDistance(&m_matrix[static_cast<std::size_t>(best.index) * mapped.Dimension],
                                event, mapped.Dimension, m_protect);
    bound = best.distance;
  }

  for (std::int32_t b = 0; b < index.blocks; ++b) {
    const std::int32_t first = b * kLanes;
    // Past the best row nothing beats a distance of 0.
    if (best.index >= 0 && bound == 0 && first > best.index) break;
    const double* block = &index.lanes[static_cast<std::size_t>(b) * positions * kLanes];
    double partial[kLanes];
    for (std::int32_t r = 0; r < kLanes; ++r) {
      partial[r] = first + r < m_count ? 0.0 : std::numeric_limits<double>::infinity();
    }
    bool alive = true;
    for (std::size_t p = 0; p < positions && alive; ++p) {
      const double* column = block + p * kLanes;
      const double e = eventColumn[p];
      if (index.isAddress[p]) {
        for (std::int32_t r = 0; r < kLanes; ++r) {
          const double d = column[r] == e ? 0.0 : 100.0;
          partial[r] += d * d;
        }
      } else {
        for (std::int32_t r = 0; r < kLanes; ++r) {
          const double d = column[r] - e;
          partial[r] += d * d;
        }
      }
      // Sums only grow: a row whose partial sum passed the bound cannot win.
      bool any = false;
      for (std::int32_t r = 0; r < kLanes; ++r) any |= partial[r] <= bound;
      alive = any;
    }
    if (!alive) continue;
    for (std::int32_t r = 0; r < kLanes && first + r < m_count; ++r) {
      const std::int32_t i = first + r;
      const double distance = partial[r];
      if (best.index < 0 || distance < best.distance ||
          (distance == best.distance && i < best.index)) {
        best.index = i;
        best.distance = distance;
        bound = distance;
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
  if (count > 0) {
    const TextIndex& index = *m_textIndex;
    CResemblance::CharSet set;
    CResemblance::TokenList tokens;
    m_resemblance.ToCharSet(text, set);
    m_resemblance.SplitTokens(text, tokens);
    std::size_t tokenTotal = 0;
    for (const std::string_view token : tokens) tokenTotal += token.size();
    const std::size_t length = text.size();

    for (std::int32_t i = 0; i < count; ++i) {
      const bool untrusted = m_classes[i] != 0;
      if (untrusted ? !m_useUntrusted : !m_useTrusted) continue;
      const double threshold = untrusted ? m_fractionUntrusted : m_fractionTrusted;
      const std::size_t otherLength = index.length[i];
      double r;
      if (otherLength == length && std::memcmp(text.data(), m_texts[i].data(), length) == 0) {
        r = m_resemblance.ForEqualTexts();
      } else {
        // Both counts are at most the shorter text's (token) length: when
        // even those cannot reach the threshold, the real counts cannot.
        const std::size_t longer = std::max(length, otherLength);
        const std::size_t pairBound = std::min<std::size_t>(tokenTotal, index.tokenTotal[i]);
        const std::size_t charBound = std::min(length, otherLength);
        if (m_resemblance.FromCounts(pairBound, charBound, longer) < threshold) continue;
        std::size_t chars = 0;
        for (std::uint32_t k = index.charStart[i]; k < index.charStart[i + 1]; ++k) {
          chars += std::min(index.charCounts[k], set[index.chars[k]]);
        }
        if (m_resemblance.FromCounts(pairBound, chars, longer) < threshold) continue;
        const std::size_t pairs = CResemblance::CommonTokenPairs(tokens, index.tokens[i]);
        r = m_resemblance.FromCounts(pairs, chars, longer);
      }
      if (r >= threshold) {
        const std::int32_t vectorClass = untrusted ? 1 : 0;
        mapped->Class = vectorClass;
        mapped->MatchedVectorId = m_identifiers[i];
        g_Logger.debug("Classify by lIndex(U) = %d, ID = %d, fClass = %d, resem = %f",
                       static_cast<int>(i), static_cast<int>(m_identifiers[i]),
                       static_cast<int>(vectorClass), r);
        return true;
      }
    }
  }
  NoResemblance(m_useUntrusted, m_useTrusted, mapped);
  return true;
}

}  // namespace ClassifierEngine

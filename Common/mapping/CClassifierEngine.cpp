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
#include "Common/mapping/internal/matrix_index.h"
#include "Common/mapping/internal/text_index.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/variant.h"
#include "platform/kernel/kernel.h"

namespace ClassifierEngine {

using EventMapper::LogEvent_;
using EventMapper::MappedEvent;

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
  m_protect = protect;
  ReadSettings();
  // The service's crawl rewrites both blocks in place, its event reset until
  // it is done. A copy taken while a crawl began may be torn (the halves'
  // counts disagree, rows are half old and half new): it is taken again
  // once that crawl is done. A copy that failed is taken again even when
  // the crawl that tore it is done by now. Each try is bounded by the
  // crawl's wait.
  for (int attempt = 1;; ++attempt) {
    Clear();
    m_crawlWaited = false;
    const bool copied = InitMatrix() && InitOrgVal();
    if (!m_crawlWaited || attempt == kCopyAttempts || (copied && CrawlDone())) return copied;
    g_Logger.logEvent(ProLogger::eInformation,
                      "CClassifierEngine::Init: the training data changed while it was read; "
                      "reading it again when the service is done");
  }
}

bool CClassifierEngine::CrawlDone() const {
  qm::kernel::UniqueHandle event(OpenEvent(SYNCHRONIZE, FALSE, kCrawlerEventName));
  // No event, no service: nothing will rewrite the blocks.
  return !event || WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

bool CClassifierEngine::InitMatrix() {
  qm::kernel::UniqueHandle event(OpenEvent(EVENT_ALL_ACCESS, FALSE, kCrawlerEventName));
  QM_LOG_DEBUG("CClassifierEngine::InitMatrix(), hEvent=%d", event ? 1 : 0);
  if (!event) return false;

  qm::kernel::UniqueHandle mapping;
  qm::kernel::MappedView view;
  try {
    QM_LOG_DEBUG("synchronizing on event %s", kCrawlerEventName);
    const DWORD wait = WaitForSingleObject(event.get(), m_crawlerWaitMs);
    if (wait != WAIT_OBJECT_0) {
      g_Logger.logEvent(ProLogger::eError, "***CClassifierEngine::InitMatrix(), wait error = %d",
                        static_cast<int>(wait));
      check_error(false, E_FAIL);
    }
    m_crawlWaited = true;
    if (m_afterCrawlWait) m_afterCrawlWait();
    QM_LOG_DEBUG("Accessing memory map %s", kFSBlockName);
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
    m_matrixIndex = internal::BuildMatrixIndex(m_matrix, m_count, m_matrixDimension, m_protect);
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
    QM_LOG_DEBUG("Accessing memory map %s", kOrgBlockName);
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
    m_textIndex = internal::BuildTextIndex(m_texts, m_classes, m_resemblance);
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

bool CClassifierEngine::ClassifyByMatrixPlain(MappedEvent* mapped) const {
  if (m_matrix.empty() || m_classes.empty() || m_count == 0) {
    if (mapped) mapped->Class = 0;
    return true;
  }
  check_error(mapped != nullptr, E_POINTER);
  if (!MatrixUsable(mapped)) return false;
  const internal::Nearest best = internal::NearestPlain(
      m_matrix.data(), m_count, mapped->Values.data(), mapped->Dimension, m_protect);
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
  const double* event = mapped->Values.data();
  const internal::Nearest best =
      internal::FastSearchUsable(m_matrixIndex.get(), event)
          ? internal::NearestFast(*m_matrixIndex, m_matrix.data(), event, mapped->Dimension,
                                  m_protect)
          : internal::NearestPlain(m_matrix.data(), m_count, event, mapped->Dimension, m_protect);
  const std::int32_t vectorClass = m_classes[best.index] != 0 ? 1 : 0;
  mapped->Class = vectorClass;
  mapped->MatchedVectorId = m_identifiers[best.index];
  QM_LOG_DEBUG("Classify by lIndex(M) = %d, ID = %d, fClass = %d", static_cast<int>(best.index),
               static_cast<int>(m_identifiers[best.index]), static_cast<int>(vectorClass));
  return true;
}

// ---------------------------------------------------------------------------
// The resemblance method
// ---------------------------------------------------------------------------

namespace {

void NoResemblance(bool useUntrusted, bool useTrusted, MappedEvent* mapped) {
  if (useUntrusted && useTrusted) {
    mapped->Class = 0;
  } else {
    mapped->Class = useUntrusted ? 0 : 1;
  }
  QM_LOG_DEBUG("Found 0 like this");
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
  const std::int32_t count =
      m_textIndex ? std::min<std::int32_t>(m_count, static_cast<std::int32_t>(m_texts.size())) : 0;
  internal::Resembling match;
  const internal::ResemblanceRule rule{m_useUntrusted, m_useTrusted, m_fractionUntrusted,
                                       m_fractionTrusted};
  // The request's text is made only when a stored text may be compared
  // with it (a model of trusted texts alone, searched for untrusted ones,
  // compares none).
  if (count > 0 && internal::MayResemble(*m_textIndex, rule)) {
    thread_local std::string text;  // the thread's: no allocation per request
    JoinOrgValue(event->Target, event->Parameters, text);
    match = internal::FirstResembling(*m_textIndex, m_texts, m_resemblance, rule, text);
  }
  if (match.index >= 0) {
    const std::int32_t found = match.index;
    const std::int32_t vectorClass = m_classes[found] != 0 ? 1 : 0;
    mapped->Class = vectorClass;
    mapped->MatchedVectorId = m_identifiers[found];
    QM_LOG_DEBUG("Classify by lIndex(U) = %d, ID = %d, fClass = %d, resem = %f",
                 static_cast<int>(found), static_cast<int>(m_identifiers[found]),
                 static_cast<int>(vectorClass), match.resemblance);
    return true;
  }
  NoResemblance(m_useUntrusted, m_useTrusted, mapped);
  return true;
}

}  // namespace ClassifierEngine

// ClassifierEngine::CClassifierEngine: the learned half of detection. It
// answers the class of a mapped event from the training data that the
// service publishes (the feature-space block and the original-value block,
// see CFSData and COrgData), by one of two methods:
//   - the matrix method: the nearest stored vector by a squared distance;
//   - the resemblance method: the first stored event whose comparison text
//     (target, optionally followed by the parameters) resembles the event's
//     closely enough (CResemblance, mode 2, empty separator, weights 0.5).
// A configured share of every cycle of 101 classifications goes to the
// resemblance method (EnginePercentage).
//
// Both methods run fast paths over data prepared once per Init: the matrix
// is searched branch-and-bound (rows sorted so that similar rows sit in the
// same block, value ranges per group of blocks bounding their
// distances from below, an exact-duplicate index to start from, partial sums
// abandoned once they pass the best); the texts are grouped by kind and
// length, since a resemblance of t needs lengths within about a factor t,
// and compared through compact character sets with cheap upper bounds
// first. Every bound is one that rounding cannot break, so the fast paths
// answer exactly what the straightforward scans (the *Plain methods)
// answer: the same class, the same matched vector, ties to the lower index.
//
// Concurrency: Classify may run on many threads at once; it only reads the
// prepared data and changes the cycle counters (atomically). Init replaces
// everything and must not overlap a classification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/mapping/CResemblance.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/MappedEvent.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"

namespace ClassifierEngine {

// Where the engine reads its settings: the policy value EngineFilter and the
// configuration values EngineThresholdUntrusted, EngineThresholdTrusted and
// EnginePercentage. Each call answers S_OK or S_FALSE with *value set (the
// stored value, or the default for a missing one), or a failure.
class CEngineSettings {
 public:
  virtual ~CEngineSettings() = default;
  virtual HRESULT GetPolicyValue(const char* name, std::int32_t defaultValue,
                                 std::int32_t* value) = 0;
  virtual HRESULT GetConfigParam(const char* name, std::int32_t defaultValue,
                                 std::int32_t* value) = 0;
};

// The settings of the running system (CIDSConfigHelper).
std::shared_ptr<CEngineSettings> SystemEngineSettings();

namespace internal {
struct MatrixIndex;
struct TextIndex;
}  // namespace internal

class CClassifierEngine {
 public:
  static constexpr std::int32_t kDimension = 41;
  static constexpr DWORD kCrawlerWaitMs = 60000;

  explicit CClassifierEngine(std::shared_ptr<CEngineSettings> settings = nullptr);
  ~CClassifierEngine();
  CClassifierEngine(const CClassifierEngine&) = delete;
  CClassifierEngine& operator=(const CClassifierEngine&) = delete;

  // (Re)loads the settings and the training data; false when the service's
  // data cannot be had (the service is not running, the crawl did not end
  // in time, a block is missing or malformed).
  bool Init(bool protect);
  // Classifies one mapped event by the method of the cycle: writes Class (0
  // or 1) and, when a stored vector decided, MatchedVectorId.
  bool Classify(EventMapper::LogEvent_* event, EventMapper::MappedEvent* mapped);
  bool ClassifyByMatrix(EventMapper::MappedEvent* mapped);
  bool ClassifyByResemblance(EventMapper::LogEvent_* event, EventMapper::MappedEvent* mapped);

  // The straightforward scans that the fast paths must equal: every stored
  // vector in order, the resemblance measured by CResemblance::Compare.
  bool ClassifyByMatrixPlain(EventMapper::MappedEvent* mapped) const;
  bool ClassifyByResemblancePlain(EventMapper::LogEvent_* event,
                                  EventMapper::MappedEvent* mapped) const;

  bool InitMatrix();
  bool InitOrgVal();
  // Whether no crawl is under way (the crawl's event is set, or gone).
  bool CrawlDone() const;
  void ReadSettings();
  void Clear();
  bool NextUsesResemblance();
  void JoinOrgValue(std::string_view target, std::string_view parameters, std::string& text) const;
  int GetDimension() const { return m_reportedDimension; }

  // How long InitMatrix waits for the service's crawl to end (tests shorten it).
  void SetCrawlerWait(DWORD milliseconds) { m_crawlerWaitMs = milliseconds; }
  // Called once the crawl's wait is over, before the blocks are read (tests
  // start a crawl there); null for none.
  void SetAfterCrawlWait(std::function<void()> hook) { m_afterCrawlWait = std::move(hook); }
  // How many times Init copies the blocks when a crawl begins while it reads.
  static constexpr int kCopyAttempts = 3;

  // State, for the owner's diagnostics and for tests.
  std::int32_t GetCount() const { return m_count; }
  std::int32_t GetMatrixDimension() const { return m_matrixDimension; }
  bool GetProtect() const { return m_protect; }
  bool UsesUntrusted() const { return m_useUntrusted; }
  bool UsesTrusted() const { return m_useTrusted; }
  bool JoinsParameters() const { return m_joinParameters; }
  std::int32_t GetThresholdUntrusted() const { return m_thresholdUntrusted; }
  std::int32_t GetThresholdTrusted() const { return m_thresholdTrusted; }
  std::int32_t GetPercentage() const { return m_percentage; }
  std::int32_t MatrixTurnsLeft() const;
  std::int32_t ResemblanceTurnsLeft() const;
  std::size_t StoredTextCount() const { return m_texts.size(); }

 private:
  bool MatrixUsable(const EventMapper::MappedEvent* mapped) const;
  void StartCycle();

  // Training data (a private copy of the published blocks).
  std::vector<double> m_matrix;
  std::vector<std::int32_t> m_classes;
  std::vector<std::int32_t> m_identifiers;
  std::int32_t m_count = 0;
  std::int32_t m_matrixDimension = 0;
  std::int32_t m_reportedDimension = kDimension;
  bool m_protect = false;
  bool m_useUntrusted = true;
  bool m_useTrusted = false;
  bool m_joinParameters = false;
  std::int32_t m_thresholdUntrusted = 90;
  std::int32_t m_thresholdTrusted = 100;
  std::int32_t m_percentage = 100;
  // The cycle: matrix turns left in the low 32 bits, resemblance turns left
  // in the high 32 bits, changed together.
  std::atomic<std::uint64_t> m_turns;
  double m_fractionUntrusted = 0.9;
  double m_fractionTrusted = 1.0;
  std::vector<std::string> m_texts;
  CResemblance m_resemblance;

  std::shared_ptr<CEngineSettings> m_settings;
  DWORD m_crawlerWaitMs = kCrawlerWaitMs;
  std::function<void()> m_afterCrawlWait;
  bool m_crawlWaited = false;  // the last InitMatrix got past the crawl's wait
  std::unique_ptr<internal::MatrixIndex> m_matrixIndex;
  std::unique_ptr<internal::TextIndex> m_textIndex;
};

}  // namespace ClassifierEngine

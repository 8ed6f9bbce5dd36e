// EventMapper::CEventMapper: turns request events into feature vectors by the
// mapping rules, and flags them by the model's classifier rules.
//
// A mapper works on one model of the rules document: the main model (the
// events under Events and the classifier "Raw") or the allow model (the
// events under AllowEvents and the classifier "AllowRaw"). It reads the
// document once, in its constructor; rule changes reach it only by building
// a new mapper.
//
// After construction the mapper is only read: MapLogEvent, GetMappedEventData
// and Classify may run on many threads at once.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Common/mapping/FS_ForbiddenTokens.h"
#include "Common/mapping/LogEvent_.h"
#include "Common/mapping/MappedEvent.h"

class ASHelper;
class CMappingModel;

namespace EventMapper {

class CEventMapper;

// The fifteen elements of an event in the order the mapper lays them out in
// its vector, each taking the width the rules document gives it. Whoever
// rebuilds a vector from stored elements places them in this order.
inline constexpr std::string_view kMappedElementOrder[] = {
    "ClientHost",    "Username",    "Service",   "Machine",   "ServerIP",
    "ProcessingTime", "BytesRecvd", "BytesSent", "ServiceStatus", "Win32Status",
    "Operation",     "Target",      "Parameters", "Header",   "AdminConfig"};

// Maps one element into its positions; answers the number of positions written.
using MapHandler = std::int32_t (*)(const CEventMapper& mapper, std::u16string_view name,
                                    ProcData data, MappingParams& params);

struct OutputMapEntry {
  std::int32_t start = 0;
  std::int32_t width = 0;
  MapHandler handler = nullptr;
};

struct VerbsInfo {
  std::int32_t weight = 0;
  bool notify = true;
  bool autoBlock = false;
  std::string releaseHours;
  std::int32_t descriptionId = 0;
};

struct ClassifierElement {
  std::int32_t start = 0;
  std::int32_t end = 0;  // one past the last position
  std::int32_t threshold = 0;
  const ASHelper* excludeSet = nullptr;  // owned by the mapper's exclude-set map
};

struct ClassifierInfo {
  static constexpr int kMaxElements = 128;
  std::int32_t dim = 0;
  std::int32_t count = 0;
  ClassifierElement elements[kMaxElements];
};

class CEventMapper {
 public:
  // Reads the document of the running system (empty rules-file name) or the
  // one named; `textHolder`, when given, supplies the document's text instead
  // (tools and tests that work without the service). Failures of the set-up
  // leave the constructor as _com_error.
  CEventMapper(bool allow, const char* rulesFileName, std::u16string* textHolder = nullptr);
  virtual ~CEventMapper();
  CEventMapper(const CEventMapper&) = delete;
  CEventMapper& operator=(const CEventMapper&) = delete;

  std::int32_t GetDimension() const { return m_dimension; }
  bool IsAllow() const { return m_allow; }

  // Maps one event; the caller owns the result (deleteMappedEvent). `excluded`
  // is set by the classifier rules and left alone when they do not run.
  MappedEvent* MapLogEvent(const LogEvent_* event, bool& excluded) const;
  // The same mapping into `mapped`, which is reset first (its storage is
  // reused).
  void MapLogEventInto(const LogEvent_* event, bool& excluded, MappedEvent& mapped) const;
  // What the classifier rules make of an event, as MapLogEventInto would
  // (Class, `excluded`, the rule fields Classify sets), mapping only the
  // elements whose values the rules read: the allow test of each request.
  // The other elements' values are left as Reset leaves them; a document
  // fault that MapLogEventInto meets still raises its error.
  void ClassifyLogEventInto(const LogEvent_* event, bool& excluded, MappedEvent& mapped) const;
  // Copies one element's values; answers its width, 0 for an unknown element.
  std::int32_t GetMappedEventData(const MappedEvent* event, const std::u16string& name,
                                  double* out) const;
  // The classifier rules; true when one flags the event.
  bool Classify(MappedEvent* event, const char* clientAddress, bool& excluded) const;

  // The handlers.
  static std::int32_t IPAddress(const CEventMapper&, std::u16string_view, ProcData, MappingParams&);
  static std::int32_t Hash(const CEventMapper&, std::u16string_view, ProcData, MappingParams&);
  static std::int32_t Smooth(const CEventMapper&, std::u16string_view, ProcData, MappingParams&);
  static std::int32_t DefaultDW(const CEventMapper&, std::u16string_view, ProcData, MappingParams&);
  static std::int32_t SubVector(const CEventMapper&, std::u16string_view, ProcData, MappingParams&);
  static std::int32_t RollupWithPenalty(const CEventMapper&, std::u16string_view, ProcData,
                                        MappingParams&);
  static std::int32_t Rollup(const CEventMapper&, std::u16string_view, ProcData, MappingParams&);

  // Read-only views for tests and tools.
  const std::map<std::u16string, OutputMapEntry>& OutputMap() const { return m_outputMap; }
  const std::map<std::u16string, VerbsInfo>& Verbs() const { return m_verbs; }
  const ClassifierInfo& Classifiers() const { return *m_classifiers; }
  bool UseHeuristicsFirst() const { return m_useHeuristicsFirst; }
  const FS_ForbiddenTokens& ParametersDictionary() const { return m_parameters; }

 private:
  void Init(std::u16string* textHolder);
  void InitOutputMap(CMappingModel& doc);
  void InitTokenDictionary(CMappingModel& doc, FS_ForbiddenTokens& dictionary,
                           const std::u16string& element, const std::u16string& appears);
  void InitVerbDictionary(CMappingModel& doc, std::map<std::u16string, VerbsInfo>& verbs,
                          const std::u16string& element);
  void InitSmoothFactor(CMappingModel& doc, const std::u16string& element);
  void InitRollupParams(CMappingModel& doc, const std::u16string& element);
  void InitExcludeSetMap(CMappingModel& doc);
  void InitClassifierParams(CMappingModel& doc, ClassifierInfo& table, const char* name);
  void GetPreferences(CMappingModel& doc);

  // Classify, with the client's address already read when parsedAddress is
  // given.
  bool ClassifyAt(MappedEvent* event, const char* clientAddress,
                  const std::uint32_t* parsedAddress, bool& excluded) const;
  void Process(std::u16string_view name, ProcData data, MappingParams& params,
               std::int32_t& position) const;
  // MapLogEventInto (onlyClassified false) and ClassifyLogEventInto (true).
  void ResetAndMap(const LogEvent_* event, bool& excluded, MappedEvent& mapped,
                   bool onlyClassified) const;
  // Maps into a mapped event of this mapper's dimension: every element, or
  // (onlyClassified) those ClassifyLogEventInto needs.
  void MapInto(const LogEvent_* event, bool& excluded, MappedEvent& mapped,
               bool onlyClassified = false) const;
  void ProcessEntry(const OutputMapEntry* entry, std::u16string_view name, ProcData data,
                    MappingParams& params, std::int32_t& position) const;
  // Looks up the output-map entry of each of the fifteen request elements once.
  void ResolveElements();
  // Which elements ClassifyLogEventInto maps (m_classifierReads).
  void ResolveClassifierReads();
  // Whether mapping the element at `position` can raise no document fault.
  bool MapsCleanly(const OutputMapEntry* entry, std::int32_t position) const;

  std::string m_rulesFileName;
  std::map<std::int32_t, std::string> m_positionNames;
  bool m_allow;
  FS_ForbiddenTokens m_targetRight;
  FS_ForbiddenTokens m_targetAnywhere;
  FS_ForbiddenTokens m_parameters;
  FS_ForbiddenTokens m_headerRight;
  FS_ForbiddenTokens m_headerAnywhere;
  std::map<std::u16string, VerbsInfo> m_verbs;
  // The verbs by the length of their 8-bit name, each with its slot in map
  // order; a name that differs from an earlier one only by case is left out
  // (the earlier keeps its slot), as the walk in map order would. A method is
  // compared, without regard to case, with the few names of its length.
  struct VerbEntry {
    std::string_view name;  // in m_verbNames
    std::int32_t slot = 0;
    const VerbsInfo* info = nullptr;
  };
  const VerbEntry* FindVerb(std::string_view method) const;
  std::vector<VerbEntry> m_verbIndex;
  // The entries of names of length n: m_verbIndex[m_verbLengths[n]] up to
  // m_verbIndex[m_verbLengths[n + 1]].
  std::vector<std::uint32_t> m_verbLengths;
  std::vector<std::string> m_verbNames;
  const VerbsInfo* m_unknownVerb = nullptr;  // the verb "Unknown", if any
  std::map<std::u16string, std::int32_t, std::less<>> m_smoothFactors;
  std::map<std::u16string, OutputMapEntry> m_outputMap;
  std::map<std::u16string, std::unique_ptr<ASHelper>> m_excludeSets;
  std::unique_ptr<ClassifierInfo> m_classifiers;
  bool m_useHeuristicsFirst = true;
  std::int32_t m_dimension = 0;
  std::int32_t m_rollupMaxlen = 0;
  std::int32_t m_rollupFactor = 0;
  std::int32_t m_rollupNotify = 0;
  std::int32_t m_rollupAutoBlock = 0;
  std::int32_t m_rollupEnable = 0;
  std::string m_rollupReleaseHours;
  static constexpr int kElementCount = static_cast<int>(std::size(kMappedElementOrder));
  const OutputMapEntry* m_elementEntries[kElementCount] = {};
  // The smoothing factor of each element (0: none set, the default applies).
  std::int32_t m_elementSmoothFactors[kElementCount] = {};
  // Per element: mapped by ClassifyLogEventInto, because a classifier rule
  // reads one of its positions or because its mapping would fail.
  bool m_classifierReads[kElementCount] = {};
  // Whether every element maps without a document fault (MapsCleanly at its
  // position): MapInto then leaves out the checks that guard against one.
  bool m_mapsCleanly = false;
  // How the clean mapping maps each element: the simple handlers' work is
  // done in place, the others are called.
  enum class ElementStep : std::uint8_t { kCall, kConstant, kIPAddress, kHash, kSmooth, kNumber };
  ElementStep m_elementSteps[kElementCount] = {};
  // kConstant: the value; kSmooth: the factor that applies.
  double m_elementConstants[kElementCount] = {};
  std::int32_t m_elementFactors[kElementCount] = {};
  // The mapping of every element with all checks, and the clean mapping.
  void MapChecked(const LogEvent_* event, MappedEvent& mapped, bool onlyClassified) const;
  void MapCleanly(const LogEvent_* event, MappedEvent& mapped, bool onlyClassified) const;
  // Fills m_mapsCleanly and the element steps.
  void ResolveSteps();
};

// The text hash of the mapping: below 32749.
std::uint32_t hashString(const char* text, std::size_t length);
inline std::uint32_t hashString(std::string_view text) {
  return hashString(text.data(), text.size());
}

}  // namespace EventMapper

// The set-up of EventMapper::CEventMapper: everything it reads from the rules
// document, once, in its constructor.
#include <string>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/mapping/CEventMapper.h"
#include "Common/mapping/internal/text_search.h"
#include "Common/mapping/param_string.h"
#include "Common/rules/ASHelper.h"
#include "Common/rules/CMappingModel.h"
#include "Common/rules/rules_values.h"
#include "platform/base/text.h"

namespace EventMapper {
namespace {

using qm::xml::Node;
using qm::xml::NodeList;

std::string attribute(const Node& node, const char* name) {
  return node.getAttribute(name).value_or(std::string());
}

bool hasAttribute(const Node& node, const char* name) {
  return node.getAttribute(name).has_value();
}

bool isNo(const std::optional<std::string>& v) { return v && qm::EqualsNoCase(*v, "no"); }
bool isYes(const std::optional<std::string>& v) { return v && qm::EqualsNoCase(*v, "yes"); }

// Runs one set-up step; a COM error is logged with the step's line and
// raised again.
template <typename F>
void step(const char* failureLine, F&& body) {
  try {
    body();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, failureLine, static_cast<unsigned>(e.Error()),
                      qm::ComErrorText(e).c_str());
    throw;
  }
}

// A Range/range/index number of a classifier element.
std::int32_t numberOf(const Node& node, const char* name) {
  return rules::ReadNumber(attribute(node, name));
}

// Exception lists of Target and Header items: the parts of an ";" list that
// are longer than the signature and contain it where the placement says.
void loadExceptions(TokenInfo& item, const std::u16string& signature, const std::string& list,
                    bool right) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find(';', pos);
    if (end == std::string::npos) end = list.size();
    const std::u16string part = qm::Utf8ToUtf16(list.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty() || part.size() <= signature.size()) continue;
    if (right) {
      if (qm::EqualsNoCase(std::u16string_view(part).substr(part.size() - signature.size()),
                           signature)) {
        item.exceptions[part] = static_cast<std::int32_t>(part.size());
      }
    } else {
      const std::size_t n =
          internal::countOccurrences(std::u16string_view(part), std::u16string_view(signature));
      if (n > 0) item.exceptions[part] = static_cast<std::int32_t>(n);
    }
  }
}

bool categoryTakes(int category, std::int32_t mask) {
  switch (category) {
    case 0:
      return (mask & kFtPost) != 0;
    case 1:
      return (mask & kFtGet) != 0;
    case 2:
      return (mask & kFtCookie) != 0;
    case 3:
      return (mask & kFtHttps) && (mask & kFtPost);
    case 4:
      return (mask & kFtHttps) && (mask & kFtGet);
  }
  return false;
}

}  // namespace

CEventMapper::CEventMapper(bool allow, const char* rulesFileName, std::u16string* textHolder)
    : m_rulesFileName(rulesFileName ? rulesFileName : ""),
      m_allow(allow),
      m_classifiers(std::make_unique<ClassifierInfo>()) {
  Init(textHolder);
}

CEventMapper::~CEventMapper() = default;

void CEventMapper::Init(std::u16string* textHolder) {
  m_dimension = 0;
  std::unique_ptr<CMappingModel> doc;
  if (textHolder != nullptr || m_rulesFileName.empty()) {
    doc = std::make_unique<CMappingModel>(textHolder);
  } else {
    doc = std::make_unique<CMappingModel>(m_rulesFileName.c_str(), false, 0);
  }
  step("CEventMapper::Init: error = 0x%x %s", [&] {
    InitOutputMap(*doc);
    InitTokenDictionary(*doc, m_targetRight, u"Target", u"right");
    InitTokenDictionary(*doc, m_targetAnywhere, u"Target", u"anywhere");
    InitTokenDictionary(*doc, m_headerRight, u"Header", u"right");
    InitTokenDictionary(*doc, m_headerAnywhere, u"Header", u"anywhere");
    InitTokenDictionary(*doc, m_parameters, u"Parameters", u"anywhere");
    InitVerbDictionary(*doc, m_verbs, u"Operation");
    InitSmoothFactor(*doc, u"ProcessingTime");
    InitSmoothFactor(*doc, u"BytesRecvd");
    InitSmoothFactor(*doc, u"BytesSent");
    InitRollupParams(*doc, u"Parameters");
    InitExcludeSetMap(*doc);
    *m_classifiers = ClassifierInfo{};
    InitClassifierParams(*doc, *m_classifiers, m_allow ? "AllowRaw" : "Raw");
    GetPreferences(*doc);
  });
  ResolveElements();
}

void CEventMapper::InitOutputMap(CMappingModel& doc) {
  step("CEventMapper::InitOutputMap: failed, error = 0x%x %s", [&] {
    NodeList events = doc.GetEventNodes(m_allow);
    m_dimension = 0;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < events.length(); ++i) {
      const Node event = events.item(i);
      const auto rawname = event.getAttribute("rawname");
      if (!rawname) continue;
      const auto dim = event.getAttribute("dim");
      if (!dim) continue;
      const std::int32_t width = rules::ReadNumber(*dim);
      // A training record holds 128 values per element.
      check_error(width <= 128, E_UNEXPECTED);
      m_dimension += width;
      const auto map = event.getAttribute("map");
      if (!map) continue;
      MapHandler handler = nullptr;
      const std::string& kind = *map;
      if (qm::EqualsNoCase(kind, "IPAddress")) {
        handler = &IPAddress;
      } else if (qm::EqualsNoCase(kind, "Hash") || qm::EqualsNoCase(kind, "Instance")) {
        handler = &Hash;
      } else if (qm::EqualsNoCase(kind, "Smooth")) {
        handler = &Smooth;
      } else if (qm::EqualsNoCase(kind, "Default")) {
        handler = &DefaultDW;
      } else if (qm::EqualsNoCase(kind, "SubVector")) {
        handler = &SubVector;
      } else if (qm::EqualsNoCase(kind, "RollupWithPenalty")) {
        handler = &RollupWithPenalty;
      } else if (qm::EqualsNoCase(kind, "Rollup")) {
        handler = &Rollup;
      }
      check_error(handler != nullptr, E_UNEXPECTED);
      const std::string name = qm::AsciiToLower(*rawname);
      m_outputMap[qm::Utf8ToUtf16(name)] = OutputMapEntry{start, width, handler};
      m_positionNames[m_dimension - width] = name;
      start += width;
    }
  });
}

void CEventMapper::InitTokenDictionary(CMappingModel& doc, FS_ForbiddenTokens& dictionary,
                                       const std::u16string& element,
                                       const std::u16string& appears) {
  step("CEventMapper::InitTokenDictionary: failed, error = 0x%x %s", [&] {
    const Node event = doc.GetEventNode(element.c_str(), m_allow);
    check_error(static_cast<bool>(event), E_POINTER);
    NodeList tokens = event.selectNodes("Token");
    const bool parameters = qm::EqualsNoCase(element, u"Parameters");
    std::u16string patterns[FS_ForbiddenTokens::kCategories];
    bool anyPattern = false;

    for (std::int32_t i = 0; i < tokens.length(); ++i) {
      const Node token = tokens.item(i);
      const auto placement = token.getAttribute("appears");
      if (!placement || !qm::EqualsNoCase(qm::Utf8ToUtf16(*placement), appears)) continue;
      TokenInfo item;
      item.weight = rules::ReadNumber(attribute(token, "weight"));
      if (item.weight < 65535) continue;
      item.FtMask = hasAttribute(token, "FtMask") ? rules::ReadNumber(attribute(token, "FtMask"))
                                                  : kDefaultFtMask;
      std::string text = token.text();
      if (parameters && (item.FtMask & kFtUriEncoded)) DecodePercentEscapes(text, true);
      const std::u16string signature = qm::AsciiToLower(qm::Utf8ToUtf16(text));

      item.notify = !isNo(token.getAttribute("notify"));
      item.autoBlock = isYes(token.getAttribute("auto_block_ip"));
      item.releaseHours = token.getAttribute("release_hours").value_or("0");
      item.descriptionId = rules::ReadNumber(attribute(token, "description_id"));
      if (const auto exceptions = token.getAttribute("exeptions")) {
        const std::string lowered = qm::AsciiToLower(*exceptions);
        if (parameters) {
          item.exceptionText = lowered;
        } else {
          loadExceptions(item, signature, lowered, qm::EqualsNoCase(appears, u"right"));
        }
      }

      if (parameters && (item.FtMask & kFtRegExp)) {
        // Each item must parse on its own and bring exactly one match group:
        // the category's group map counts one group per item.
        const auto alone = qm::regex::Pattern::Compile(u"{" + signature + u"}", false);
        if (!alone.ok() || alone.pattern.GroupCount() != 1) {
          g_Logger.logEvent(ProLogger::eError,
                            "*CEventMapper::InitTokenDictionary: item parsing error, '%s'",
                            qm::Utf16ToUtf8(signature).c_str());
          continue;
        }
        for (int k = 0; k < FS_ForbiddenTokens::kCategories; ++k) {
          if (!categoryTakes(k, item.FtMask)) continue;
          std::u16string& p = patterns[k];
          if (!p.empty()) p += u"|";
          p += u"{" + signature;
          if (!item.exceptionText.empty()) {
            p += u".*&&&&!(" + qm::Utf8ToUtf16(item.exceptionText) + u")";
          }
          p += u"}";
          auto& groups = dictionary.Groups(k);
          groups[static_cast<std::int32_t>(groups.size())] = signature;
          anyPattern = true;
        }
      }
      dictionary.SetItem(signature, item);
    }

    if (parameters && anyPattern) {
      for (int k = 0; k < FS_ForbiddenTokens::kCategories; ++k) {
        if (patterns[k].empty()) continue;
        auto compiled = qm::regex::Pattern::Compile(patterns[k], false);
        if (!compiled.ok()) {
          g_Logger.logEvent(
              ProLogger::eError,
              "*CEventMapper::InitTokenDictionary: RegExp parsing error for '%s': '%s'",
              qm::Utf16ToUtf8(patterns[k]).c_str(), qm::regex::ParseErrorText(compiled.code()));
          compiled = qm::regex::Pattern::Compile(u"&&&&", false);
        }
        dictionary.SetPattern(k, std::move(compiled.pattern));
      }
    }
  });
}

void CEventMapper::InitVerbDictionary(CMappingModel& doc,
                                      std::map<std::u16string, VerbsInfo>& verbs,
                                      const std::u16string& element) {
  step("CEventMapper::InitVerbDictionary: failed, error = 0x%x %s", [&] {
    const Node event = doc.GetEventNode(element.c_str(), m_allow);
    check_error(static_cast<bool>(event), E_POINTER);
    const auto add = [&](const Node& item) {
      const auto name = item.getAttribute("name");
      const auto weight = item.getAttribute("weight");
      check_error(name && weight, E_POINTER);
      VerbsInfo info;
      info.weight = rules::ReadNumber(*weight);
      info.notify = !isNo(item.getAttribute("notify"));
      info.autoBlock = isYes(item.getAttribute("auto_block_ip"));
      info.releaseHours = item.getAttribute("release_hours").value_or("0");
      info.descriptionId = rules::ReadNumber(attribute(item, "description_id"));
      verbs[qm::Utf8ToUtf16(*name)] = info;
    };
    NodeList allowed = event.selectNodes("Allow");
    for (std::int32_t i = 0; i < allowed.length(); ++i) add(allowed.item(i));
    const Node deny = event.selectSingleNode("Deny");
    if (deny) add(deny);
  });
}

void CEventMapper::InitSmoothFactor(CMappingModel& doc, const std::u16string& element) {
  step("CEventMapper::InitSmoothFactor: failed, error = 0x%x %s", [&] {
    const Node event = doc.GetEventNode(element.c_str(), m_allow);
    check_error(static_cast<bool>(event), E_POINTER);
    const Node factor = event.selectSingleNode("Factor");
    check_error(static_cast<bool>(factor), E_POINTER);
    m_smoothFactors[element] = rules::ReadNumber(factor.text());
  });
}

void CEventMapper::InitRollupParams(CMappingModel& doc, const std::u16string& element) {
  step("CEventMapper::InitRollupParams: failed, error = 0x%x %s", [&] {
    const Node event = doc.GetEventNode(element.c_str(), m_allow);
    check_error(static_cast<bool>(event), E_POINTER);
    m_rollupEnable = isNo(event.getAttribute("enable")) ? 0 : 1;
    if (m_rollupEnable) {
      m_rollupNotify = isNo(event.getAttribute("notify")) ? 0 : 1;
      m_rollupAutoBlock = isYes(event.getAttribute("auto_block_ip")) ? 1 : 0;
      m_rollupReleaseHours = event.getAttribute("release_hours").value_or("0");
    } else {
      m_rollupNotify = 1;
      m_rollupAutoBlock = 0;
    }
    const Node maxlen = event.selectSingleNode("Maxlen");
    const Node factor = event.selectSingleNode("Factor");
    check_error(maxlen && factor, E_POINTER);
    m_rollupMaxlen = rules::ReadNumber(maxlen.text());
    m_rollupFactor = rules::ReadNumber(factor.text());
  });
}

void CEventMapper::InitExcludeSetMap(CMappingModel& doc) {
  step("CEventMapper::InitExcludeSetMap: failed, error = 0x%x %s", [&] {
    NodeList sets = doc.GetExcludeSetsNodes();
    for (std::int32_t i = 0; i < sets.length(); ++i) {
      const Node set = sets.item(i);
      const auto id = set.getAttribute("id");
      if (!id) continue;
      // Set ids compare without regard to case.
      m_excludeSets[qm::AsciiToLower(qm::Utf8ToUtf16(*id))] = std::make_unique<ASHelper>(set);
    }
  });
}

void CEventMapper::InitClassifierParams(CMappingModel& doc, ClassifierInfo& table,
                                        const char* name) {
  step("CEventMapper::InitClassifierParams: error = 0x%x %s", [&] {
    const Node classifier = doc.GetClassifierNode(qm::Utf8ToUtf16(name).c_str());
    check_error(static_cast<bool>(classifier), E_POINTER);
    const auto dim = classifier.getAttribute("dim");
    check_error(dim.has_value(), E_POINTER);
    table.dim = rules::ReadNumber(*dim);
    NodeList elements = classifier.selectNodes("Element");
    std::int32_t i = 0;
    for (; i < elements.length() && i < ClassifierInfo::kMaxElements; ++i) {
      const Node element = elements.item(i);
      ClassifierElement& entry = table.elements[i];
      if (hasAttribute(element, "index")) entry.start = entry.end = numberOf(element, "index");
      std::int32_t range = 1;
      if (hasAttribute(element, "Range")) {
        range = numberOf(element, "Range");
      } else if (hasAttribute(element, "range")) {
        range = numberOf(element, "range");
      }
      entry.end += range;
      entry.threshold = rules::ReadNumber(element.text());
      entry.excludeSet = nullptr;
      if (const auto set = element.getAttribute("ExcludeSet")) {
        const auto found = m_excludeSets.find(qm::AsciiToLower(qm::Utf8ToUtf16(*set)));
        if (found != m_excludeSets.end()) entry.excludeSet = found->second.get();
      }
    }
    table.count = i;
  });
}

void CEventMapper::GetPreferences(CMappingModel& doc) {
  step("CEventMapper::GetPreferences: failed, error = 0x%x %s", [&] {
    const Node preference = doc.GetPreferenceNode(u"UseHeuristicsFirst");
    m_useHeuristicsFirst = preference ? rules::ReadNumber(preference.text()) != 0 : true;
  });
}

}  // namespace EventMapper

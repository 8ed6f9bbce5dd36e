#include "Common/mapping/FS_ForbiddenTokens.h"

#include "Common/foundation/ProLogger.h"
#include "platform/base/text.h"

namespace EventMapper {
namespace {

// Non-overlapping occurrences of `needle` in `hay` (exact comparison).
std::size_t countOccurrences(std::u16string_view hay, std::u16string_view needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::u16string_view::npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

bool endsWithNoCase(std::u16string_view value, std::u16string_view tail) {
  if (value.size() < tail.size()) return qm::EqualsNoCase(value, tail);
  return qm::EqualsNoCase(value.substr(value.size() - tail.size()), tail);
}

std::int32_t methodClassOf(const LogEvent_* event) {
  if (event == nullptr) return 0;
  if (qm::EqualsNoCase(event->Operation, "POST")) return kFtPost;
  if (qm::EqualsNoCase(event->Operation, "GET")) return kFtGet;
  return 0;
}

qm::regex::MatchContext& threadMatchContext() {
  thread_local qm::regex::MatchContext context;
  return context;
}

}  // namespace

void appendRuleText(std::string& ruleText, std::string_view signature) {
  if (!ruleText.empty()) ruleText += ", ";
  ruleText += '\'';
  ruleText += signature;
  ruleText += '\'';
}

void FS_ForbiddenTokens::Record(const std::u16string& signature, const TokenInfo& item,
                                MappingParams& params, bool setFlags) const {
  appendRuleText(*params.ruleText, qm::Utf16ToUtf8(signature));
  *params.releaseHours = item.releaseHours;
  if (item.descriptionId != 0) *params.descriptionId = item.descriptionId;
  if (setFlags) {
    *params.notify = item.notify ? 1 : 0;
    *params.autoBlockIp = item.autoBlock ? 1 : 0;
  } else {
    if (item.notify) *params.notify = 1;
    if (item.autoBlock) *params.autoBlockIp = 1;
  }
}

std::int32_t FS_ForbiddenTokens::MatchRight(std::string_view value, MappingParams& params,
                                            bool withExceptions) const {
  const std::u16string wide = qm::Utf8ToUtf16(value);
  for (const auto& [signature, item] : m_items) {
    if (!endsWithNoCase(wide, signature)) continue;
    bool hit = true;
    if (withExceptions) {
      for (const auto& [exception, length] : item.exceptions) {
        const std::size_t n = static_cast<std::size_t>(length);
        if (n <= wide.size() &&
            qm::EqualsNoCase(std::u16string_view(wide).substr(wide.size() - n), exception)) {
          hit = false;
          break;
        }
      }
    }
    if (!hit) return 0;
    Record(signature, item, params, false);
    return item.weight;
  }
  return 0;
}

std::int32_t FS_ForbiddenTokens::MatchAnywhere(std::string_view value, MappingParams& params,
                                               bool withExceptions) const {
  const std::u16string wide = qm::Utf8ToUtf16(value);
  for (const auto& [signature, item] : m_items) {
    bool found = false;
    bool hit = false;
    if (withExceptions) {
      std::int64_t n = static_cast<std::int64_t>(countOccurrences(wide, signature));
      found = n > 0;
      if (found) {
        for (const auto& [exception, count] : item.exceptions) {
          if (n <= 0) break;
          n -= static_cast<std::int64_t>(count) *
               static_cast<std::int64_t>(countOccurrences(wide, exception));
        }
        hit = n > 0;
      }
    } else {
      found = hit = wide.find(signature) != std::u16string::npos;
    }
    if (hit) {
      Record(signature, item, params, false);
      return item.weight;
    }
    if (found) return 0;
  }
  return 0;
}

const TokenInfo* FS_ForbiddenTokens::LiteralPass(std::u16string_view subject,
                                                 const LogEvent_* event, std::int32_t methodClass,
                                                 bool parametersFlag,
                                                 const std::u16string** signature) const {
  const bool https = event != nullptr && event->Https;
  std::u16string target;  // lower-cased once, when an item has exceptions
  bool targetReady = false;
  for (const auto& [sig, item] : m_items) {
    if (parametersFlag && (item.FtMask & kFtRegExp)) continue;
    if (item.FtMask != 0) {
      if ((item.FtMask & methodClass) == 0) continue;
      if (https && !(item.FtMask & kFtHttps)) continue;
    }
    if (subject.find(sig) == std::u16string_view::npos) continue;
    if (!item.exceptionText.empty()) {
      if (!targetReady) {
        target = qm::Utf8ToUtf16(qm::AsciiToLower(event ? event->Target : std::string()));
        targetReady = true;
      }
      if (qm::Utf8ToUtf16(item.exceptionText).find(target) != std::u16string::npos) continue;
    }
    *signature = &sig;
    return &item;
  }
  return nullptr;
}

std::int32_t FS_ForbiddenTokens::MatchParameters(std::string_view value, MappingParams& params,
                                                 bool parametersFlag) const {
  const LogEvent_* event = params.event;
  const std::int32_t methodClass = parametersFlag ? methodClassOf(event) : 0;
  std::string cookies = event ? event->Cookies : std::string();
  std::string parameterText(value);

  const std::u16string* signature = nullptr;
  const TokenInfo* item =
      LiteralPass(qm::Utf8ToUtf16(value), event, methodClass, parametersFlag, &signature);
  if (item == nullptr && parametersFlag && !cookies.empty()) {
    item = LiteralPass(qm::Utf8ToUtf16(cookies), event, methodClass, parametersFlag, &signature);
  }

  if (item == nullptr && parametersFlag) {
    const std::string target = event ? event->Target : std::string();
    if (!cookies.empty()) cookies += "&&&&" + target;
    if (!parameterText.empty()) parameterText += "&&&&" + target;
    const bool https = event != nullptr && event->Https;
    const bool post = methodClass == kFtPost;
    const bool get = methodClass == kFtGet;
    const bool haveParams = !parameterText.empty();
    for (int k = https ? 2 : 0; k < kCategories; ++k) {
      bool applies = false;
      switch (k) {
        case 0:
          applies = post && haveParams;
          break;
        case 1:
          applies = get && haveParams;
          break;
        case 2:
          applies = !cookies.empty();
          break;
        case 3:
          applies = post && https && haveParams;
          break;
        case 4:
          applies = get && https && haveParams;
          break;
      }
      if (!applies || m_groups[k].empty()) continue;
      qm::regex::MatchContext& context = threadMatchContext();
      const std::u16string subject = qm::Utf8ToUtf16(k == 2 ? cookies : parameterText);
      if (!m_patterns[k].Match(subject, context)) {
        if (context.BudgetExhausted() && !m_budgetLogged.exchange(true)) {
          g_Logger.logEvent(1, "%s",
                            "CEventMapper::MatchParameters: a pattern match ran out of its step "
                            "budget and counts as no match");
        }
        continue;
      }
      for (std::size_t g = 0; g < context.GroupCount(); ++g) {
        if (!context.Group(g).matched()) continue;
        const auto found = m_groups[k].find(static_cast<std::int32_t>(g));
        if (found != m_groups[k].end()) {
          const auto entry = m_items.find(found->second);
          if (entry != m_items.end()) {
            signature = &entry->first;
            item = &entry->second;
          }
        }
        break;
      }
      break;
    }
  }

  if (item == nullptr) return 0;
  Record(*signature, *item, params, true);
  return item->weight;
}

}  // namespace EventMapper

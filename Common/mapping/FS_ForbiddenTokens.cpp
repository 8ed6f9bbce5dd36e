#include "Common/mapping/FS_ForbiddenTokens.h"

#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

#include "Common/foundation/ProLogger.h"
#include "Common/mapping/internal/text_search.h"
#include "platform/base/text.h"

namespace EventMapper {
namespace {

using internal::countOccurrences;

// ASCII case-insensitive equality, inline: the searches ask it for every
// request.
template <typename Char>
bool equalsNoCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (qm::AsciiToLower(a[i]) != qm::AsciiToLower(b[i])) return false;
  }
  return true;
}

template <typename Char>
bool endsWithNoCase(std::basic_string_view<Char> value, std::basic_string_view<Char> tail) {
  if (value.size() < tail.size()) return false;
  return equalsNoCase(value.substr(value.size() - tail.size()), tail);
}

bool isAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 128) return false;
  }
  return true;
}

bool isAscii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 128) return false;
  }
  return true;
}

std::int32_t methodClassOf(const LogEvent_* event) {
  if (event == nullptr) return 0;
  const std::string_view method = event->Operation;
  if (equalsNoCase(method, std::string_view("POST"))) return kFtPost;
  if (equalsNoCase(method, std::string_view("GET"))) return kFtGet;
  return 0;
}

qm::regex::MatchContext& threadMatchContext() {
  thread_local qm::regex::MatchContext context([] {
    qm::regex::MatchLimits limits;
    limits.budgetPerAlternative = true;  // one budget per item
    return limits;
  }());
  return context;
}

// One text being searched: its 8-bit form, which characters it holds (a
// signature whose first character is absent cannot occur), and its wide
// form, made only when a non-ASCII item needs it.
//
// Which characters it holds is found out in one of three ways. A dictionary
// of a few items asks nothing: each item's own search costs less. For a
// short text the text's characters are all noted one by one. For a long
// text only the signatures' first characters are looked for: sixteen bytes
// at a time against all of them where the processor can (each byte's low
// and high half index two small tables of bits, whose common bits say
// whether it is one of them), else, when the signatures start with a few
// characters, each character when an item first asks about it (the answer
// kept), else one by one. The first two cost less than touching every byte
// of the text one by one.
constexpr std::size_t kCharacterSetItems = 8;
constexpr std::size_t kLookupTextSize = 64;
constexpr std::size_t kLookupFirstCharacters = 16;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QM_MAPPING_BYTE_CLASSES 1
bool byteClassesAvailable() {
  static const bool available = __builtin_cpu_supports("ssse3");
  return available;
}

// Marks in `seen` every byte of `text` (at least sixteen bytes) that is one
// of the ASCII characters `wanted`.
__attribute__((target("ssse3"))) void markCharacters(std::string_view text,
                                                     std::string_view wanted,
                                                     std::uint8_t* seen, std::uint8_t held) {
  // Byte c is in the set when low[c & 15] and high[c >> 4] share a bit; the
  // bit of c is its high half (0 to 7), so the test is exact.
  alignas(16) std::uint8_t low[16] = {};
  alignas(16) std::uint8_t high[16] = {};
  for (char c : wanted) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 128) continue;
    low[b & 15] = static_cast<std::uint8_t>(low[b & 15] | (1u << (b >> 4)));
    high[b >> 4] = static_cast<std::uint8_t>(1u << (b >> 4));
  }
  const __m128i lowTable = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i highTable = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i zero = _mm_setzero_si128();
  const char* const base = text.data();
  const auto block = [&](std::size_t at) __attribute__((target("ssse3"))) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
    const __m128i lo = _mm_shuffle_epi8(lowTable, _mm_and_si128(v, nibble));
    const __m128i hi = _mm_shuffle_epi8(highTable, _mm_and_si128(_mm_srli_epi16(v, 4), nibble));
    const unsigned none = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)));
    for (unsigned mask = ~none & 0xffffu; mask != 0; mask &= mask - 1) {
      seen[static_cast<unsigned char>(base[at + static_cast<std::size_t>(std::countr_zero(mask))])] =
          held;
    }
  };
  std::size_t at = 0;
  for (; at + 16 <= text.size(); at += 16) block(at);
  // The last sixteen bytes again cover the rest.
  if (at < text.size()) block(text.size() - 16);
}
#endif

class SearchText {
 public:
  // firsts: the different ASCII characters the dictionary's signatures
  // start with.
  SearchText(std::string_view narrow, std::size_t items, std::string_view firsts)
      : m_narrow(narrow) {
    if (items < kCharacterSetItems) {
      m_everything = true;
#if defined(QM_MAPPING_BYTE_CLASSES)
    } else if (narrow.size() >= kLookupTextSize && byteClassesAvailable()) {
      // Only the first characters are ever asked about.
      m_seen.fill(kAbsent);
      markCharacters(narrow, firsts, m_seen.data(), kHeld);
#endif
    } else if (narrow.size() >= kLookupTextSize && firsts.size() <= kLookupFirstCharacters) {
      m_seen.fill(kUnknown);
    } else {
      // One byte a character value, set by plain stores: a long run of one
      // character does not wait on its own updates as bits in a word would.
      m_seen.fill(kAbsent);
      for (char c : narrow) m_seen[static_cast<unsigned char>(c)] = kHeld;
      m_pairsWanted = true;
    }
  }
  std::string_view Narrow() const { return m_narrow; }
  std::u16string_view Wide() const {
    if (!m_wideReady) {
      m_wide = qm::Utf8ToUtf16(m_narrow);
      m_wideReady = true;
    }
    return m_wide;
  }
  // c: a signature's first character, 0 for an empty signature. Only ASCII
  // characters are looked up: others stand for other bytes in the text.
  bool MayContain(char16_t c) {
    if (c == 0 || c >= 128 || m_everything) return true;
    std::uint8_t& seen = m_seen[c];
    if (seen == kUnknown) [[unlikely]] {
      seen = std::memchr(m_narrow.data(), static_cast<int>(c), m_narrow.size()) != nullptr
                 ? kHeld
                 : kAbsent;
    }
    return seen == kHeld;
  }
  // The same, and for a short text whether the signature's first two
  // characters (second: 0 for none to test) stand side by side anywhere in
  // it, by a set of the text's neighbouring pairs that is made when first
  // asked for. Pairs share bits, so the answer may be a wrong yes, never a
  // wrong no.
  bool MayContain(char16_t c, char second) {
    if (!MayContain(c)) return false;
    if (second == 0 || !m_pairsWanted) return true;
    if (!m_pairsReady) {
      m_pairsReady = true;
      for (std::size_t i = 1; i < m_narrow.size(); ++i) {
        const unsigned bit = PairBit(m_narrow[i - 1], m_narrow[i]);
        m_pairs[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
    }
    const unsigned bit = PairBit(static_cast<char>(c), second);
    return (m_pairs[bit / 64] & (std::uint64_t{1} << (bit % 64))) != 0;
  }

 private:
  static unsigned PairBit(char a, char b) {
    return ((static_cast<unsigned char>(a) * 8u) ^ static_cast<unsigned char>(b)) & 255u;
  }
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kHeld = 1;
  static constexpr std::uint8_t kAbsent = 2;
  std::string_view m_narrow;
  bool m_everything = false;  // every character counts as held
  std::array<std::uint8_t, 256> m_seen;  // unused when m_everything
  bool m_pairsWanted = false;  // a short text, its characters all noted
  bool m_pairsReady = false;
  std::uint64_t m_pairs[4] = {0, 0, 0, 0};
  mutable std::u16string m_wide;
  mutable bool m_wideReady = false;
};

}  // namespace

void appendRuleText(std::string& ruleText, std::string_view signature) {
  if (!ruleText.empty()) ruleText += ", ";
  ruleText += '\'';
  ruleText += signature;
  ruleText += '\'';
}

void FS_ForbiddenTokens::Record(const std::u16string& signature, const TokenInfo& item,
                                MappingParams& params, bool setFlags) const {
  params.NoteTexts();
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

void FS_ForbiddenTokens::SetPattern(int category, qm::regex::Pattern pattern) {
  const std::size_t items = m_groups[category].size();
  m_alternativesAreItems[category] =
      pattern.AlternativeCount() == items && pattern.GroupCount() == items;
  m_patterns[category] = std::move(pattern);
}

void FS_ForbiddenTokens::SetItem(const std::u16string& signature, const TokenInfo& info) {
  TokenInfo& item = m_items[signature] = info;
  item.narrow = qm::Utf16ToUtf8(signature);
  item.narrowExceptions.clear();
  item.ascii = isAscii(signature);
  for (const auto& [exception, count] : item.exceptions) {
    item.ascii = item.ascii && isAscii(exception);
    item.narrowExceptions.emplace_back(qm::Utf16ToUtf8(exception), count);
  }
  m_order.clear();
  m_quick.clear();
  m_narrowTexts.clear();
  std::array<bool, 128> firsts{};
  m_firsts.clear();
  for (const auto& entry : m_items) {
    const TokenInfo& kept = entry.second;
    m_order.push_back(&entry);
    Quick quick;
    quick.offset = static_cast<std::uint32_t>(m_narrowTexts.size());
    quick.size = static_cast<std::uint32_t>(kept.narrow.size());
    quick.ftMask = kept.FtMask;
    quick.first = entry.first.empty() ? char16_t{0} : entry.first.front();
    quick.second = kept.ascii && kept.narrow.size() >= 2 ? kept.narrow[1] : '\0';
    quick.lastLower = kept.narrow.empty() ? '\0' : qm::AsciiToLower(kept.narrow.back());
    quick.ascii = kept.ascii;
    quick.exceptions = !kept.narrowExceptions.empty();
    m_quick.push_back(quick);
    m_narrowTexts += kept.narrow;
    if (quick.first != 0 && quick.first < 128) firsts[quick.first] = true;
  }
  for (std::size_t c = 1; c < firsts.size(); ++c) {
    if (firsts[c]) m_firsts += static_cast<char>(c);
  }
}

namespace {

// The suffix test of one item, in whichever form the item allows.
template <typename Char>
bool rightHit(std::basic_string_view<Char> value, std::basic_string_view<Char> signature,
              const std::vector<std::pair<std::basic_string<Char>, std::int32_t>>& exceptions,
              bool withExceptions, bool& found) {
  found = endsWithNoCase(value, signature);
  if (!found || !withExceptions) return found;
  for (const auto& [exception, length] : exceptions) {
    const std::size_t n = static_cast<std::size_t>(length);
    if (n <= value.size() && equalsNoCase(value.substr(value.size() - n), std::basic_string_view<Char>(exception))) {
      return false;
    }
  }
  return true;
}

template <typename Char>
bool occurs(std::basic_string_view<Char> value, std::basic_string_view<Char> signature) {
  return internal::findText(value, signature) != value.npos;
}

template <typename Char>
bool anywhereHit(std::basic_string_view<Char> value, std::basic_string_view<Char> signature,
                 const std::vector<std::pair<std::basic_string<Char>, std::int32_t>>& exceptions,
                 bool withExceptions, bool& found) {
  if (!withExceptions || exceptions.empty()) {  // whether it occurs is all that counts
    found = occurs(value, signature);
    return found;
  }
  std::int64_t n = static_cast<std::int64_t>(countOccurrences(value, signature));
  found = n > 0;
  if (!found) return false;
  for (const auto& [exception, count] : exceptions) {
    if (n <= 0) break;
    n -= static_cast<std::int64_t>(count) * static_cast<std::int64_t>(countOccurrences(
                                                value, std::basic_string_view<Char>(exception)));
  }
  return n > 0;
}

std::vector<std::pair<std::u16string, std::int32_t>> wideExceptions(const TokenInfo& item) {
  return {item.exceptions.begin(), item.exceptions.end()};
}

}  // namespace

std::int32_t FS_ForbiddenTokens::MatchRight(std::string_view value, MappingParams& params,
                                            bool withExceptions) const {
  if (m_items.empty()) return 0;
  const SearchText text(value, 0, {});
  const char last = value.empty() ? '\0' : qm::AsciiToLower(value.back());
  for (std::size_t i = 0; i < m_order.size(); ++i) {
    // An ASCII signature ends the value only where the value's last
    // character is the signature's.
    const Quick& quick = m_quick[i];
    if (quick.ascii && quick.size != 0 && (value.size() < quick.size || last != quick.lastLower)) {
      continue;
    }
    const auto& [signature, item] = *m_order[i];
    bool found = false;
    const bool hit = item.ascii ? rightHit(text.Narrow(), std::string_view(item.narrow),
                                           item.narrowExceptions, withExceptions, found)
                                : rightHit(text.Wide(), std::u16string_view(signature),
                                           wideExceptions(item), withExceptions, found);
    if (!found) continue;
    // The first item that ends the value decides, even when an exception
    // cancels it.
    if (!hit) return 0;
    Record(signature, item, params, false);
    return item.weight;
  }
  return 0;
}

std::int32_t FS_ForbiddenTokens::MatchAnywhere(std::string_view value, MappingParams& params,
                                               bool withExceptions) const {
  if (m_items.empty()) return 0;
  SearchText text(value, m_order.size(), m_firsts);
  for (std::size_t i = 0; i < m_order.size(); ++i) {
    const Quick& quick = m_quick[i];
    if (!text.MayContain(quick.first, quick.second)) continue;
    if (quick.ascii && (!withExceptions || !quick.exceptions)) {
      // Whether it occurs is all that counts (as anywhereHit decides it).
      if (!occurs(text.Narrow(), Narrow(quick))) continue;
      const auto& [signature, item] = *m_order[i];
      Record(signature, item, params, false);
      return item.weight;
    }
    const auto& [signature, item] = *m_order[i];
    bool found = false;
    const bool hit = item.ascii ? anywhereHit(text.Narrow(), std::string_view(item.narrow),
                                              item.narrowExceptions, withExceptions, found)
                                : anywhereHit(text.Wide(), std::u16string_view(signature),
                                              wideExceptions(item), withExceptions, found);
    if (hit) {
      Record(signature, item, params, false);
      return item.weight;
    }
    if (found) return 0;
  }
  return 0;
}

const TokenInfo* FS_ForbiddenTokens::LiteralPass(std::string_view subject, const LogEvent_* event,
                                                 std::int32_t methodClass, bool parametersFlag,
                                                 const std::u16string** signature) const {
  const bool https = event != nullptr && event->Https;
  SearchText text(subject, m_order.size(), m_firsts);
  for (std::size_t i = 0; i < m_order.size(); ++i) {
    const Quick& quick = m_quick[i];
    if (!text.MayContain(quick.first, quick.second)) continue;
    if (parametersFlag && (quick.ftMask & kFtRegExp)) continue;
    if (quick.ftMask != 0) {
      if ((quick.ftMask & methodClass) == 0) continue;
      if (https && !(quick.ftMask & kFtHttps)) continue;
    }
    if (quick.ascii && !occurs(text.Narrow(), Narrow(quick))) continue;
    const auto& [sig, item] = *m_order[i];
    if (!item.ascii && !occurs(text.Wide(), std::u16string_view(sig))) continue;
    if (!item.exceptionText.empty()) {
      // The item is allowed on targets that occur within its exception text.
      const std::string target = qm::AsciiToLower(event ? event->Target : std::string());
      const bool allowed =
          isAscii(target) ? item.exceptionText.find(target) != std::string::npos
                          : qm::Utf8ToUtf16(item.exceptionText).find(qm::Utf8ToUtf16(target)) !=
                                std::u16string::npos;
      if (allowed) continue;
    }
    *signature = &sig;
    return &item;
  }
  return nullptr;
}

const TokenInfo* FS_ForbiddenTokens::ItemOfGroup(int category, std::size_t group,
                                                 const std::u16string** signature) const {
  const auto found = m_groups[category].find(static_cast<std::int32_t>(group));
  if (found == m_groups[category].end()) return nullptr;
  const auto entry = m_items.find(found->second);
  if (entry == m_items.end()) return nullptr;
  *signature = &entry->first;
  return &entry->second;
}

bool FS_ForbiddenTokens::SearchCategory(int category, const std::string& subject,
                                        const TokenInfo** item,
                                        const std::u16string** signature) const {
  qm::regex::MatchContext& context = threadMatchContext();
  if (m_patterns[category].Match(qm::Utf8ToUtf16(subject), context)) {
    // The item of the lowest-numbered group that took part; none for the
    // pattern that stands in for one that did not compile.
    for (std::size_t g = 0; g < context.GroupCount(); ++g) {
      if (!context.Group(g).matched()) continue;
      if (const TokenInfo* named = ItemOfGroup(category, g, signature)) *item = named;
      break;
    }
    return true;
  }
  if (!context.BudgetExhausted()) return false;
  const std::ptrdiff_t alternative = context.ExhaustedAlternative();
  const TokenInfo* named = nullptr;
  if (m_alternativesAreItems[category] && alternative >= 0) {
    named = ItemOfGroup(category, static_cast<std::size_t>(alternative), signature);
  }
  ReportExhausted(named ? *signature : nullptr);
  if (named == nullptr) return false;
  *item = named;
  return true;
}

void FS_ForbiddenTokens::ReportExhausted(const std::u16string* signature) const {
  const std::uint64_t count = m_exhausted.Add();
  if (count == 0) return;
  const auto n = static_cast<unsigned long long>(count);
  if (signature == nullptr) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "CEventMapper::MatchParameters: pattern searches that ran out of their "
                      "step budget since the last report: %llu; the last names no item and "
                      "counts as no match",
                      n);
    return;
  }
  g_Logger.logEvent(ProLogger::eWarning,
                    "CEventMapper::MatchParameters: pattern searches that ran out of their "
                    "step budget since the last report: %llu; the last counts as a hit of '%s'",
                    n, qm::Utf16ToUtf8(*signature).c_str());
}

std::int32_t FS_ForbiddenTokens::MatchParameters(std::string_view value, MappingParams& params,
                                                 bool parametersFlag) const {
  const LogEvent_* event = params.event;
  const std::int32_t methodClass = parametersFlag ? methodClassOf(event) : 0;
  const std::string_view givenCookies = event ? std::string_view(event->Cookies) : std::string_view();

  const std::u16string* signature = nullptr;
  const TokenInfo* item = LiteralPass(value, event, methodClass, parametersFlag, &signature);
  if (item == nullptr && parametersFlag && !givenCookies.empty()) {
    item = LiteralPass(givenCookies, event, methodClass, parametersFlag, &signature);
  }

  bool patterns = false;
  for (const auto& groups : m_groups) patterns = patterns || !groups.empty();
  if (item == nullptr && parametersFlag && patterns) {
    std::string cookies(givenCookies);
    std::string parameterText(value);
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
      if (SearchCategory(k, k == 2 ? cookies : parameterText, &item, &signature)) break;
    }
  }

  if (item == nullptr) return 0;
  Record(*signature, *item, params, true);
  return item->weight;
}

}  // namespace EventMapper

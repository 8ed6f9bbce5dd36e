// EventMapper::FS_ForbiddenTokens: the forbidden signatures of one request
// element and one placement, and the three searches over them.
//
// A mapper holds five of these (Target suffix and substring, Header suffix
// and substring, Parameters). They are filled once by
// CEventMapper::InitTokenDictionary and only read afterwards, so the searches
// may run on many threads at once.
//
// Signatures are kept lower-cased as UTF-16 in code-unit order (a prefix sorts
// before the longer text); that order decides which item a search finds
// first. Request texts are 8-bit and widened by the total conversion, so no
// byte sequence can slip past a signature.
//
// Each regular-expression item is one alternative of its category's pattern
// and has a step budget of its own. An item whose search runs out of it
// counts as a hit of that item: a request that costs the engine a whole
// budget is suspicious, and counting it as no match would let one costly
// item hide every signature of its category. Such hits are logged with their
// count at most once a minute.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/foundation/log_throttle.h"
#include "Common/mapping/MappedEvent.h"
#include "platform/regex/regex.h"

namespace EventMapper {

// Request-kind bits of a Parameters item.
enum FtMaskBits : std::int32_t {
  kFtGet = 0x02,
  kFtPost = 0x04,
  kFtCookie = 0x08,
  kFtUriEncoded = 0x10,
  kFtRegExp = 0x20,
  kFtHttps = 0x40,
};
inline constexpr std::int32_t kDefaultFtMask = 78;  // GET, POST, cookies, HTTPS

struct TokenInfo {
  std::int32_t weight = 0;
  bool notify = true;
  bool autoBlock = false;
  std::string releaseHours;
  std::int32_t descriptionId = 0;
  std::int32_t FtMask = 0;
  std::string exceptionText;                          // Parameters items
  std::map<std::u16string, std::int32_t> exceptions;  // Target and Header items

  // Filled when the item is stored: an item whose signature and exceptions
  // are ASCII is searched in the 8-bit text directly. The wide text is the
  // total conversion of the 8-bit one, so an ASCII needle occurs at the same
  // places in both.
  bool ascii = false;
  std::string narrow;
  std::vector<std::pair<std::string, std::int32_t>> narrowExceptions;
};

class FS_ForbiddenTokens {
 public:
  static constexpr int kCategories = 5;

  // Suffix search: the first item (in map order) that ends the value decides;
  // an exception that also ends the value cancels it without trying others.
  std::int32_t MatchRight(std::string_view value, MappingParams& params, bool withExceptions) const;

  // Substring search: the first item found decides.
  std::int32_t MatchAnywhere(std::string_view value, MappingParams& params,
                             bool withExceptions) const;

  // Parameter search: literal items filtered by request kind, then (for the
  // Parameters element) the cookie text, then the regular-expression
  // categories.
  std::int32_t MatchParameters(std::string_view value, MappingParams& params,
                               bool parametersFlag) const;

  // Loading (CEventMapper::InitTokenDictionary).
  void SetItem(const std::u16string& signature, const TokenInfo& info);
  // After the category's groups are filled.
  void SetPattern(int category, qm::regex::Pattern pattern);
  std::map<std::int32_t, std::u16string>& Groups(int category) { return m_groups[category]; }

  const std::map<std::u16string, TokenInfo>& Items() const { return m_items; }
  bool Empty() const { return m_items.empty(); }
  const std::map<std::int32_t, std::u16string>& Groups(int category) const {
    return m_groups[category];
  }
  // How many pattern searches ran out of an item's budget (each counted as a
  // hit of that item).
  std::uint64_t ExhaustedSearches() const { return m_exhausted.Total(); }

 private:
  void Record(const std::u16string& signature, const TokenInfo& item, MappingParams& params,
              bool setFlags) const;
  const TokenInfo* LiteralPass(std::string_view subject, const LogEvent_* event,
                               std::int32_t methodClass, bool parametersFlag,
                               const std::u16string** signature) const;
  bool SearchCategory(int category, const std::string& subject, const TokenInfo** item,
                      const std::u16string** signature) const;
  const TokenInfo* ItemOfGroup(int category, std::size_t group,
                               const std::u16string** signature) const;
  void ReportExhausted(const std::u16string* signature) const;

  std::map<std::u16string, TokenInfo> m_items;
  // The items in map order, for the searches to walk without the tree, and
  // beside them in one table what a search tests first of each, with the
  // 8-bit signatures in one buffer: a search reads an item itself only when
  // these let it through, so a walk over many items stays in a few cache
  // lines.
  struct Quick {
    std::uint32_t offset = 0;  // the 8-bit signature in m_narrowTexts
    std::uint32_t size = 0;
    std::int32_t ftMask = 0;
    char16_t first = 0;  // 0 for an empty signature: always looked at
    char second = 0;     // an ASCII signature's second character, else 0
    char lastLower = 0;  // the 8-bit signature's last character, lower case
    bool ascii = false;
    bool exceptions = false;  // the item has narrowExceptions
  };
  std::string_view Narrow(const Quick& quick) const {
    return std::string_view(m_narrowTexts).substr(quick.offset, quick.size);
  }
  std::vector<const std::pair<const std::u16string, TokenInfo>*> m_order;
  std::vector<Quick> m_quick;
  std::string m_narrowTexts;
  // The different ASCII characters the signatures start with.
  std::string m_firsts;
  std::array<qm::regex::Pattern, kCategories> m_patterns;
  std::array<std::map<std::int32_t, std::u16string>, kCategories> m_groups;
  // Whether the top-level alternatives of a category's pattern are its items
  // in group order (not so for the "&&&&" put in place of a pattern that does
  // not compile).
  std::array<bool, kCategories> m_alternativesAreItems{};
  mutable LogThrottle m_exhausted;
};

// Appends ", " (when the rule text is not empty) and the signature in single
// quotes.
void appendRuleText(std::string& ruleText, std::string_view signature);

}  // namespace EventMapper

// The parameter signatures of the built-in rules and the way the token
// dictionary joins regular-expression items into one alternation per
// category. Shared by the regex tests and the category benchmark.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.h"

namespace qm::regex::testing {

struct BuiltinSignature {
  std::u16string_view text;
  int weight;
};

// In document order, duplicates included.
inline const std::vector<BuiltinSignature>& BuiltinParameterSignatures() {
  static const std::vector<BuiltinSignature> list = {
      {u";", 1},
      {u"`", 65535},
      {u"'", 1},
      {u"\"", 1},
      {u"|", 1},
      {u"/*", 65535},
      {u"*/", 65535},
      {u"//", 65535},
      {u"*", 1},
      {u"<", 1},
      {u">", 1},
      {u"^", 1},
      {u"(", 1},
      {u")", 1},
      {u"[", 1},
      {u"]", 1},
      {u"{", 1},
      {u"}", 1},
      {u"$", 1},
      {u"\\n", 1},
      {u"\\r", 1},
      {u"--", 65535},
      {u"xp_enumgroups", 1},
      {u"xp_ntsec_enumdomains", 1},
      {u"xp_enumdsn", 1},
      {u"xp_loginconfig", 1},
      {u"xp_logininfo", 1},
      {u"xp_msver", 1},
      {u"xp_cmdshell", 1},
      {u"xp_servicecontrol", 1},
      {u"xp_loginconfig", 1},
      {u"xp_terminate_process", 1},
      {u"xp_startmail", 1},
      {u"xp_sendmail", 1},
      {u"xp_findnextmsg", 1},
      {u"xp_revokelogin", 1},
      {u"xp_grantlogin", 1},
      {u"xp_sprintf", 1},
      {u"xp_logevent", 1},
      {u"xp_sqlmaint", 1},
      {u"xp_sscanf", 1},
      {u"sp_makewebtask", 1},
      {u"MSysACEs", 1},
      {u"MSysObjects", 1},
      {u"MSysQueries", 1},
      {u"MSysRelationships", 1},
      {u"sysobjects", 65535},
      {u"syscolumns", 65535},
      {u"SYS.USER", 65535},
      {u"SYS.USER_OBJECTS", 1},
      {u"SYS.TAB", 1},
      {u"SYS.USER_TABLES", 1},
      {u"SYS.USER_VIEWS", 1},
      {u"SYS.ALL_TABLES", 1},
      {u"SYS.USER_TAB_COLUMNS", 1},
      {u"SYS.USER_CONSTRAINTS", 1},
      {u"SYS.USER_TRIGGERS", 1},
      {u"SYS.USER_CATALOG", 1},
      {u"sys", 1},
      {u"@@", 65535},
      {u"nchar", 1},
      {u"varchar", 1},
      {u"char", 1},
      {u"alter", 1},
      {u"begin", 1},
      {u"end", 1},
      {u"execute", 1},
      {u"exec", 1},
      {u"exe", 1},
      {u"fetch", 1},
      {u"kill", 1},
      {u"open", 1},
      {u"table", 1},
      {u"cursor", 1},
      {u"0x", 1},
      {u"select", 1},
      {u"declare", 1},
      {u"set", 1},
      {u"cast", 1},
      {u"create", 1},
      {u"declare", 1},
      {u"script", 1},
      {u"insert", 1},
      {u"update", 1},
      {u"drop", 1},
      {u"delete", 1},
      {u"go", 1},
      {u"=", 65535},
      {u" = ", 65535},
      {u" =", 65535},
      {u"'or", 65535},
      {u"'union", 65535},
      {u"'select", 65535},
      {u"'insert", 65535},
      {u"'update", 65535},
      {u"'delete", 65535},
      {u"'drop", 65535},
      {u"' or", 65535},
      {u"' union", 65535},
      {u"' select", 65535},
      {u"' insert", 65535},
      {u"' update", 65535},
      {u"' delete", 65535},
      {u"' drop", 65535},
  };
  return list;
}

// A literal signature written as a pattern item: every character the
// pattern language gives a meaning is preceded by "\".
inline std::u16string EscapeLiteral(std::u16string_view text) {
  static constexpr std::u16string_view kSpecial = u"\\.[]()*+?{}|!^$";
  std::u16string out;
  for (char16_t c : text) {
    if (kSpecial.find(c) != std::u16string_view::npos) out += u'\\';
    out += c;
  }
  return out;
}

inline std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) c = FoldCase(c);
  return out;
}

// One category's pattern as the token dictionary builds it: for each item
// "{" S "}" (or "{" S ".*&&&&!(" X ")}" with an exception text X), joined by
// "|"; group k stands for the k-th item.
struct CategoryItem {
  std::u16string signature;  // the pattern item, lower-cased
  std::u16string exception;  // lower-cased; may be empty
};

inline std::u16string BuildCategory(const std::vector<CategoryItem>& items) {
  std::u16string text;
  for (const CategoryItem& item : items) {
    if (!text.empty()) text += u'|';
    text += u'{';
    text += item.signature;
    if (!item.exception.empty()) {
      text += u".*&&&&!(";
      text += item.exception;
      text += u')';
    }
    text += u'}';
  }
  return text;
}

// The deny signatures of the built-in rules (the dictionary loads items of
// weight 65535 and above) turned into pattern items.
inline std::vector<CategoryItem> BuiltinDenyItems() {
  std::vector<CategoryItem> items;
  for (const BuiltinSignature& s : BuiltinParameterSignatures()) {
    if (s.weight >= 65535) items.push_back({Lower(EscapeLiteral(s.text)), {}});
  }
  return items;
}

}  // namespace qm::regex::testing

#include "platform/db/sql_tokenizer.h"

#include <cctype>

#include "platform/base/text.h"

namespace qm::db {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '#' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsWordPart(char c) { return IsWordStart(c) || IsDigit(c) || c == '$'; }

// End of a quoted run that starts at `pos` (the opening quote) and closes
// with `close`, where a doubled `close` stands for itself.
size_t QuotedEnd(std::string_view s, size_t pos, char close) {
  size_t i = pos + 1;
  while (i < s.size()) {
    if (s[i] == close) {
      if (i + 1 < s.size() && s[i + 1] == close) {
        i += 2;
        continue;
      }
      return i + 1;
    }
    ++i;
  }
  return s.size();
}

size_t NumberEnd(std::string_view s, size_t i) {
  if (s[i] == '0' && i + 1 < s.size() && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    while (i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i;
  }
  while (i < s.size() && IsDigit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    if (j < s.size() && IsDigit(s[j])) {
      i = j;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  return i;
}

}  // namespace

std::vector<SqlToken> TokenizeSql(std::string_view s) {
  std::vector<SqlToken> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    size_t end = i + 1;
    SqlTokenKind kind = SqlTokenKind::Punct;
    if (IsSpace(c)) {
      while (end < s.size() && IsSpace(s[end])) ++end;
      kind = SqlTokenKind::Space;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      end = s.find('\n', i);
      end = end == std::string_view::npos ? s.size() : end;
      kind = SqlTokenKind::Comment;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      end = s.find("*/", i + 2);
      end = end == std::string_view::npos ? s.size() : end + 2;
      kind = SqlTokenKind::Comment;
    } else if (c == '\'') {
      end = QuotedEnd(s, i, '\'');
      kind = SqlTokenKind::String;
    } else if ((c == 'N' || c == 'n') && i + 1 < s.size() && s[i + 1] == '\'') {
      end = QuotedEnd(s, i + 1, '\'');
      kind = SqlTokenKind::String;
    } else if (c == '[') {
      end = QuotedEnd(s, i, ']');
      kind = SqlTokenKind::Identifier;
    } else if (c == '"') {
      end = QuotedEnd(s, i, '"');
      kind = SqlTokenKind::Identifier;
    } else if (IsDigit(c) || (c == '.' && i + 1 < s.size() && IsDigit(s[i + 1]))) {
      end = NumberEnd(s, i);
      kind = SqlTokenKind::Number;
    } else if (IsWordStart(c)) {
      while (end < s.size() && IsWordPart(s[end])) ++end;
      kind = SqlTokenKind::Word;
    } else if (c == '@') {
      if (end < s.size() && s[end] == '@') ++end;
      while (end < s.size() && IsWordPart(s[end])) ++end;
      kind = SqlTokenKind::Variable;
    } else if (c == '?') {
      kind = SqlTokenKind::Parameter;
    } else if (i + 1 < s.size()) {
      const std::string_view two = s.substr(i, 2);
      if (two == "<>" || two == "<=" || two == ">=" || two == "!=" || two == "||" || two == "!<" ||
          two == "!>") {
        end = i + 2;
      }
    }
    out.push_back({kind, s.substr(i, end - i)});
    i = end;
  }
  return out;
}

std::string SqlStringValue(std::string_view t) {
  if (!t.empty() && (t[0] == 'N' || t[0] == 'n')) t.remove_prefix(1);
  if (!t.empty() && t[0] == '\'') t.remove_prefix(1);
  if (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  std::string v;
  v.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    v += t[i];
    if (t[i] == '\'' && i + 1 < t.size() && t[i + 1] == '\'') ++i;
  }
  return v;
}

std::string SqlIdentifierName(std::string_view t) {
  if (t.size() >= 2 && (t[0] == '[' || t[0] == '"')) {
    const char close = t[0] == '[' ? ']' : '"';
    t = t.substr(1, t.back() == close ? t.size() - 2 : t.size() - 1);
    std::string v;
    for (size_t i = 0; i < t.size(); ++i) {
      v += t[i];
      if (t[i] == close && i + 1 < t.size() && t[i + 1] == close) ++i;
    }
    return v;
  }
  return std::string(t);
}

std::string QuoteSqlString(std::string_view value) {
  std::string q = "'";
  for (char c : value) {
    q += c;
    if (c == '\'') q += '\'';
  }
  q += '\'';
  return q;
}

bool IsWord(const SqlToken& token, std::string_view word) {
  return token.kind == SqlTokenKind::Word && qm::EqualsNoCase(token.text, word);
}

}  // namespace qm::db

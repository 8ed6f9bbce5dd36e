// A tokenizer for the T-SQL texts the system sends.
//
// It splits a statement into tokens without losing a byte: joining the
// tokens' texts gives the input back. Nothing is interpreted beyond what the
// dialects need to rewrite a statement: words, [bracketed] and "quoted"
// identifiers, 'string' literals (with '' inside, and the N'' prefix),
// numbers, @variables and @@globals, ? placeholders, comments, blanks and
// punctuation. An unterminated literal or identifier runs to the end of the
// text (the database then reports the error).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/db/export.h"

namespace qm::db {

enum class SqlTokenKind {
  Space,       // blanks, tabs, line ends
  Comment,     // -- to end of line, or /* ... */
  Word,        // keyword or plain identifier
  Identifier,  // [bracketed] or "double-quoted" identifier
  String,      // 'text' or N'text'
  Number,      // 12, 1.5, 1e3, 0x1F
  Variable,    // @name or @@name
  Parameter,   // ?
  Punct,       // one operator or punctuation (<>, <=, >=, !=, ||, or a single character)
};

struct SqlToken {
  SqlTokenKind kind;
  std::string_view text;
};

QM_DB_API std::vector<SqlToken> TokenizeSql(std::string_view sql);

// The value of a String token: quotes removed, '' turned into ', N prefix dropped.
QM_DB_API std::string SqlStringValue(std::string_view tokenText);

// The name of an Identifier or Word token: brackets or quotes removed,
// ]] or "" turned into one.
QM_DB_API std::string SqlIdentifierName(std::string_view tokenText);

// 'text' with every ' doubled.
QM_DB_API std::string QuoteSqlString(std::string_view value);

// True when the token is the word (compared without case).
QM_DB_API bool IsWord(const SqlToken& token, std::string_view word);

}  // namespace qm::db

/*
 * Rewrites T-SQL for another database in one pass over its tokens, copying what it doesn't
 * recognise. Translate first tries the whole-table count shortcut and otherwise walks the tokens,
 * asking the dialect's virtual hooks for each replacement. A "top N" is removed where it stands,
 * but its limit belongs at the end of the same select, so it waits on a stack with its parenthesis
 * depth until that select closes. Tokens are views into the caller's text, which must outlive the
 * call.
 */
#include "platform/db/internal/tsql_translator.h"

#include <vector>

#include "platform/base/text.h"
#include "platform/db/sql_tokenizer.h"

namespace qm::db::internal {
namespace {

bool Skippable(const SqlToken& t) {
  return t.kind == SqlTokenKind::Space || t.kind == SqlTokenKind::Comment;
}

// Returns toks.size() when only blanks and comments are left, so callers must check the index or
// use IsPunct, which does.
size_t NextSignificant(const std::vector<SqlToken>& toks, size_t i) {
  while (i < toks.size() && Skippable(toks[i])) ++i;
  return i;
}

bool IsPunct(const std::vector<SqlToken>& toks, size_t i, std::string_view p) {
  return i < toks.size() && toks[i].kind == SqlTokenKind::Punct && toks[i].text == p;
}

// Digits only: "10" passes, while "1.5", "1e3" and an empty text don't.
bool IsPlainCount(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A select's "top N": where it is and how far it reaches.
struct TopClause {
  size_t topIndex = 0;  // the word "top"
  size_t endIndex = 0;  // first token after N (after ")" for "top (N)")
  std::string_view count;
};

// Looks for "top N" / "top (N)" after "select" [distinct|all] at `i`.
bool FindTop(const std::vector<SqlToken>& toks, size_t afterSelect, TopClause& top) {
  // `top` may be partly filled when this returns false, so it is usable only after true. Nothing
  // is written to the output here, which lets the caller fall back to copying the select
  // unchanged.
  size_t j = NextSignificant(toks, afterSelect);
  if (j < toks.size() && (IsWord(toks[j], "distinct") || IsWord(toks[j], "all"))) {
    j = NextSignificant(toks, j + 1);
  }
  if (j >= toks.size() || !IsWord(toks[j], "top")) return false;
  top.topIndex = j;
  size_t k = NextSignificant(toks, j + 1);
  bool parenthesised = IsPunct(toks, k, "(");
  if (parenthesised) k = NextSignificant(toks, k + 1);
  // A parameter or an expression as the count isn't handled: the select then keeps its "top" as
  // written.
  if (k >= toks.size() || toks[k].kind != SqlTokenKind::Number || !IsPlainCount(toks[k].text)) {
    return false;
  }
  top.count = toks[k].text;
  k += 1;
  if (parenthesised) {
    k = NextSignificant(toks, k);
    if (!IsPunct(toks, k, ")")) return false;
    k += 1;
  }
  // "top 10 percent" and "with ties" have no LIMIT form: leave the text alone.
  const size_t after = NextSignificant(toks, k);
  if (after < toks.size() && (IsWord(toks[after], "percent") || IsWord(toks[after], "with"))) {
    return false;
  }
  top.endIndex = k;
  return true;
}

// "select count(*) [as Name] from Table [;]": the table and the alias.
bool IsWholeTableCount(const std::vector<SqlToken>& toks, std::string& table, std::string& alias) {
  std::vector<const SqlToken*> sig;
  for (const SqlToken& t : toks) {
    if (!Skippable(t)) sig.push_back(&t);
  }
  if (!sig.empty() && sig.back()->kind == SqlTokenKind::Punct && sig.back()->text == ";")
    sig.pop_back();
  auto punct = [&](size_t i, std::string_view p) {
    return i < sig.size() && sig[i]->kind == SqlTokenKind::Punct && sig[i]->text == p;
  };
  auto name = [&](size_t i) {
    return i < sig.size() &&
           (sig[i]->kind == SqlTokenKind::Word || sig[i]->kind == SqlTokenKind::Identifier);
  };
  // Seven is the shortest form: select, count, (, *, ), from, Table. The check also guarantees
  // that sig[5] exists below.
  if (sig.size() < 7 || !IsWord(*sig[0], "select") || !IsWord(*sig[1], "count") || !punct(2, "(") ||
      !punct(3, "*") || !punct(4, ")")) {
    return false;
  }
  size_t i = 5;
  alias.clear();
  if (IsWord(*sig[i], "as") && name(i + 1)) {
    alias = std::string(sig[i + 1]->text);
    i += 2;
  }
  // The table name must be the last token, so a where, a join or a dotted name falls back to the
  // ordinary walk. With an alias, i is 7 here and the text has exactly 9 tokens.
  if (i + 2 != sig.size() || !IsWord(*sig[i], "from") || !name(i + 1)) return false;
  table = SqlIdentifierName(sig[i + 1]->text);
  return true;
}

}  // namespace

std::string TSqlTranslator::Translate(std::string_view tsql) const {
  const std::vector<SqlToken> toks = TokenizeSql(tsql);
  {
    std::string table, alias;
    if (IsWholeTableCount(toks, table, alias)) {
      // Empty means the dialect has no faster count for this table, and the statement is then
      // translated token by token.
      const std::string count = TableCountExpression(table);
      if (!count.empty()) {
        return "select " + count + (alias.empty() ? "" : " as " + BareName(alias, true));
      }
    }
  }
  std::string out;
  out.reserve(tsql.size() + 32);

  struct PendingLimit {
    int depth;
    std::string_view count;
  };
  // Works as a stack: a nested select is pushed after the one around it and closes before it.
  std::vector<PendingLimit> pending;
  int depth = 0;
  int markers = 0;
  bool lastWordWasAs = false;
  // Writes the limits of all selects opened at fromDepth or deeper, innermost first. In "select
  // top 5 A from T where B in (select top 1 B from U)" the ")" writes the limit of 1 at depth 1,
  // and the final flush(0) writes the limit of 5.
  auto flush = [&](int fromDepth) {
    while (!pending.empty() && pending.back().depth >= fromDepth) {
      // Keep the limit before any blanks that end the select.
      size_t keep = out.size();
      while (keep > 0 && (out[keep - 1] == ' ' || out[keep - 1] == '\t' || out[keep - 1] == '\r' ||
                          out[keep - 1] == '\n')) {
        --keep;
      }
      std::string tail = out.substr(keep);
      out.resize(keep);
      out += LimitClause(pending.back().count);
      out += tail;
      pending.pop_back();
    }
  };

  for (size_t i = 0; i < toks.size(); ++i) {
    const SqlToken& t = toks[i];
    // Whether this token is the name after "as" (an alias).
    bool aliased = false;
    if (!Skippable(t)) {
      aliased = lastWordWasAs;
      lastWordWasAs = IsWord(t, "as");
      if (lastWordWasAs) {
        out += t.text;
        continue;
      }
    }
    switch (t.kind) {
      case SqlTokenKind::Punct:
        if (t.text == "(") {
          ++depth;
        } else if (t.text == ")") {
          // Must run before the depth drops and before ")" is written, or the inner limit would
          // land outside its parentheses.
          flush(depth);
          // A stray ")" keeps the depth at 0 instead of making it negative.
          if (depth > 0) --depth;
        } else if (t.text == ";") {
          flush(depth);
        }
        out += t.text;
        break;
      case SqlTokenKind::Word: {
        if (IsWord(t, "select")) {
          TopClause top;
          if (FindTop(toks, i + 1, top)) {
            out += t.text;
            for (size_t k = i + 1; k < top.topIndex; ++k) out += toks[k].text;
            // Drop "top N" and the blanks that followed it.
            i = NextSignificant(toks, top.endIndex) - 1;
            if (i + 1 < toks.size() && !out.empty() && out.back() != ' ') out += ' ';
            pending.push_back({depth, top.count});
            break;
          }
        }
        const size_t next = NextSignificant(toks, i + 1);
        if (IsPunct(toks, next, "(")) {
          if (IsWord(t, "getdate") && IsPunct(toks, NextSignificant(toks, next + 1), ")")) {
            out += NowExpression();
            // Jumps to the closing parenthesis. Neither parenthesis reaches the Punct case, so the
            // depth stays balanced.
            i = NextSignificant(toks, next + 1);
            break;
          }
          // The hook gets the name in lower case, and only the name is replaced: the "(" and the
          // arguments pass through the loop as usual.
          const std::string renamed = FunctionName(qm::AsciiToLower(t.text));
          out += renamed.empty() ? std::string(t.text) : renamed;
          break;
        }
        out += BareName(t.text, aliased);
        break;
      }
      case SqlTokenKind::Variable:
        if (qm::EqualsNoCase(t.text, "@@identity")) {
          out += IdentityExpression();
        } else if (qm::EqualsNoCase(t.text, "@@rowcount")) {
          out += RowCountExpression();
        } else {
          out += t.text;
        }
        break;
      case SqlTokenKind::String: {
        const bool national = t.text[0] == 'N' || t.text[0] == 'n';
        // Dates are short; a long literal (a whole rules document) is never one.
        if (t.text.size() <= 40) {
          if (auto date = ParseUsDateTime(SqlStringValue(t.text))) {
            out += DateLiteral(*date);
            break;
          }
        }
        // A string that is no date keeps its quotes and loses only the N prefix: N'abc' becomes
        // 'abc'.
        out += national ? t.text.substr(1) : t.text;
        break;
      }
      case SqlTokenKind::Identifier:
        out += aliased ? BareName(t.text, true) : Identifier(t.text);
        break;
      case SqlTokenKind::Parameter:
        // Markers are numbered from 1 across the whole text, in the order they appear, for
        // dialects that number them.
        out += ParameterMarker(++markers);
        break;
      default:
        out += t.text;
        break;
    }
  }
  // The end of the text closes the selects that no ")" or ";" has closed.
  flush(0);
  return out;
}

}  // namespace qm::db::internal

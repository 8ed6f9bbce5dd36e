// The regular-expression class and match context in the shape the system's
// code calls them (Parse, then Match with a context, then the groups), over
// qm::regex. Parse errors carry the numbers 0..10 of ParseError.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/regex/export.h"
#include "platform/regex/regex.h"

enum REParseError {
  REPARSE_ERROR_OK = 0,
  REPARSE_ERROR_OUTOFMEMORY = 1,
  REPARSE_ERROR_BRACE_EXPECTED = 2,
  REPARSE_ERROR_PAREN_EXPECTED = 3,
  REPARSE_ERROR_BRACKET_EXPECTED = 4,
  REPARSE_ERROR_UNEXPECTED = 5,
  REPARSE_ERROR_EMPTY_RANGE = 6,
  REPARSE_ERROR_INVALID_GROUP = 7,
  REPARSE_ERROR_INVALID_RANGE = 8,
  REPARSE_ERROR_EMPTY_REPEATOP = 9,
  REPARSE_ERROR_INVALID_INPUT = 10,
};

// One thread's match state and the result of its last match. The group
// pointers point into the text given to the last Match call.
class QM_REGEX_API CAtlREMatchContext {
 public:
  struct MatchGroup {
    const char16_t* szStart = nullptr;
    const char16_t* szEnd = nullptr;
  };

  explicit CAtlREMatchContext(qm::regex::MatchLimits limits = {}) : context_(limits) {}

  // The number of match groups of the pattern last matched.
  uint32_t m_uNumGroups = 0;
  // The whole match.
  MatchGroup m_Match;

  // Where group nIndex matched; both null when it did not take part or the
  // index is out of range.
  void GetMatch(uint32_t nIndex, MatchGroup* group) const {
    *group = MatchGroup{};
    qm::regex::GroupSpan span = context_.Group(nIndex);
    if (span.matched() && subject_) {
      group->szStart = subject_ + span.start;
      group->szEnd = subject_ + span.end;
    }
  }
  void GetMatch(uint32_t nIndex, const char16_t** start, const char16_t** end) const {
    MatchGroup g;
    GetMatch(nIndex, &g);
    *start = g.szStart;
    *end = g.szEnd;
  }

  // True when the last match was cut off by the step budget (its answer was
  // "no match").
  bool BudgetExhausted() const { return context_.BudgetExhausted(); }
  qm::regex::MatchContext& Context() { return context_; }

 private:
  friend class CAtlRegExp;
  qm::regex::MatchContext context_;
  const char16_t* subject_ = nullptr;
};

class QM_REGEX_API CAtlRegExp {
 public:
  // Compiles the pattern, replacing any earlier one. Without case
  // sensitivity the pattern is lower-cased and subjects compared likewise.
  // On an error the object holds no pattern and matches nothing.
  REParseError Parse(std::u16string_view pattern, bool caseSensitive = true) {
    qm::regex::CompileResult r = qm::regex::Pattern::Compile(pattern, caseSensitive);
    pattern_ = std::move(r.pattern);
    return static_cast<REParseError>(r.code());
  }

  // Searches input; on a match fills the context and, when asked, where the
  // match ended. Safe to call from several threads with their own contexts.
  bool Match(std::u16string_view input, CAtlREMatchContext* context,
             const char16_t** ppszEnd = nullptr) const {
    context->subject_ = input.data();
    const bool found = pattern_.Match(input, context->context_);
    context->m_uNumGroups = static_cast<uint32_t>(pattern_.GroupCount());
    context->m_Match = {};
    if (found) {
      context->m_Match.szStart = input.data() + context->context_.MatchStart();
      context->m_Match.szEnd = input.data() + context->context_.MatchEnd();
      if (ppszEnd) *ppszEnd = context->m_Match.szEnd;
    }
    return found;
  }

  const qm::regex::Pattern& pattern() const { return pattern_; }

 private:
  qm::regex::Pattern pattern_;
};

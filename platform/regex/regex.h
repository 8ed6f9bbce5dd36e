// The regular-expression engine of the token dictionaries and the console's
// signature editor: a parser and a backtracking matcher for one small pattern
// language over UTF-16 text.
//
// The language:
//   c          a character matches itself
//   .          any character
//   [...]      a class with ranges (a-z), negated by a leading ^
//   * + ?      zero or more, one or more, zero or one, as often as possible
//   *? +? ??   the same, as seldom as possible
//   ( )        a group
//   { }        a match group; numbered from 0 in the order of the opening
//              braces; a match reports where each one matched
//   |          ordered alternatives: the first that leads to a match wins
//   !x         succeeds, consuming nothing, only where x does not match
//              (x is the following atom with its repeat operators)
//   \x         takes x literally, except:
//   \0 .. \9   the text of that match group again (the group must open
//              before it; while the group has not matched, this fails)
//   \a         a letter or digit        \b  a blank (space or tab)
//   \c         a letter                 \d  a digit
//   \h         a hex digit              \n  a line end (CR LF, CR or LF)
//   \q         a text in double or single quotes
//   \w         a word (one or more letters)
//   \z         an integer (one or more digits)
//   ^          as the first character: the match starts at the subject's
//              start; otherwise a literal. Without it, each start position
//              is tried from the left and the first match is taken.
//   $          as the last character: the end of the subject; otherwise a
//              literal.
// Inside a class "\" takes the next character literally.
//
// Case-insensitive compilation lower-cases the pattern text and compares the
// subject lower-cased (per UTF-16 code unit, see FoldCase).
//
// Compiled patterns are immutable and may be matched from many threads at
// once; each thread passes its own MatchContext, which holds every buffer a
// match needs so that matching does not allocate once the context is warm.
// Every match runs under a step budget: when it is used up the match answers
// "no match" and the context says so (BudgetExhausted). The budget is one for
// the whole match, or one for each top-level alternative (MatchLimits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/regex/export.h"

namespace qm::regex {

// Parse errors; the numbers are what callers store and show.
enum class ParseError : int {
  kOk = 0,
  kOutOfMemory = 1,      // also: nesting deeper than kMaxNesting
  kBraceExpected = 2,    // a "{" without its "}"
  kParenExpected = 3,    // a "(" without its ")"
  kBracketExpected = 4,  // a "[" without its "]"
  kUnexpected = 5,       // internal failure
  kEmptyRange = 6,       // "[]" or "[^]"
  kInvalidGroup = 7,     // "\" + digit naming a match group not opened before it
  kInvalidRange = 8,     // a class range whose end is below its start
  kEmptyRepeatOp = 9,    // "*" or "+" applied to something that can match empty
  kInvalidInput = 10,    // a repeat or "!" with nothing to apply to, a stray
                         // ")" or "}", a lone "\" at the end
};

// The display text of a parse-error number (0..10; others give
// "Unknown RegExp error.").
QM_REGEX_API const char* ParseErrorText(int code);

// Lower-cases one UTF-16 code unit (ASCII, Latin-1, Latin Extended-A, Greek,
// Cyrillic and the full-width Latin letters); other units are returned as
// they are.
QM_REGEX_API char16_t FoldCase(char16_t c);

// The deepest nesting of groups, match groups, "!" and repeat operators a
// pattern may use.
inline constexpr int kMaxNesting = 256;

struct QM_REGEX_API MatchLimits {
  // The step budget of one Match call is baseSteps + stepsPerCodeUnit x the
  // subject's length. A step is one instruction of the matcher, one resumed
  // alternative or one character scanned by a repeat. The category patterns
  // built from the built-in rules use fewer than 10 steps per subject code
  // unit; the budget stops a pattern that backtracks exponentially within a
  // few milliseconds per 16 KB of subject.
  uint64_t baseSteps = 1'000'000;
  uint64_t stepsPerCodeUnit = 200;
  // The most saved alternatives a match may hold at once (16 bytes each).
  size_t maxBacktrackEntries = size_t{1} << 20;
  // Give each top-level alternative of the pattern ("a|b|c"; a pattern
  // without "|" at its top level is one alternative) its own budget, steps
  // and saved alternatives alike, instead of one for the whole match, so an
  // alternative that backtracks without end cannot use up the budget of the
  // others. The search keeps its order and stops at the first alternative
  // that runs out; ExhaustedAlternative() then names it.
  bool budgetPerAlternative = false;
  // Remember, per match, where the rest of the pattern after a greedy run
  // to the subject's end has already failed, so that a signature followed by
  // ".*" and more is not re-scanned for each of its occurrences. Off only to
  // compare answers in tests.
  bool memoize = true;
};

struct QM_REGEX_API GroupSpan {
  // Offsets into the subject in code units; -1 when the group did not take
  // part in the match.
  std::ptrdiff_t start = -1;
  std::ptrdiff_t end = -1;
  bool matched() const { return start >= 0; }
};

namespace internal {
struct Program;
struct Frame;
}  // namespace internal

class Pattern;

// Per-thread (or per-match) state of the matcher. Reusable across patterns
// and subjects; not shareable between threads while a match runs.
class QM_REGEX_API MatchContext {
 public:
  explicit MatchContext(MatchLimits limits = {});
  ~MatchContext();
  MatchContext(const MatchContext&) = delete;
  MatchContext& operator=(const MatchContext&) = delete;
  MatchContext(MatchContext&&) noexcept;
  MatchContext& operator=(MatchContext&&) noexcept;

  // Results of the last Match call.
  size_t GroupCount() const { return groupCount_; }
  GroupSpan Group(size_t index) const;
  std::ptrdiff_t MatchStart() const { return matchStart_; }
  std::ptrdiff_t MatchEnd() const { return matchEnd_; }
  // True when the last Match gave up because its budget (steps or saved
  // alternatives) was used up; the answer was then "no match".
  bool BudgetExhausted() const { return budgetExhausted_; }
  // With MatchLimits::budgetPerAlternative: the index of the top-level
  // alternative that used up its budget in the last Match, or -1.
  std::ptrdiff_t ExhaustedAlternative() const { return exhaustedAlternative_; }
  uint64_t StepsUsed() const { return stepsUsed_; }

  const MatchLimits& Limits() const { return limits_; }
  void SetLimits(const MatchLimits& limits) { limits_ = limits; }

 private:
  friend class Pattern;
  MatchLimits limits_;
  std::vector<internal::Frame> stack_;
  std::vector<uint32_t> slots_;
  std::vector<uint32_t> memo_;
  std::vector<uint64_t> alternativeSteps_;
  size_t groupCount_ = 0;
  std::ptrdiff_t matchStart_ = -1;
  std::ptrdiff_t matchEnd_ = -1;
  bool budgetExhausted_ = false;
  std::ptrdiff_t exhaustedAlternative_ = -1;
  uint64_t stepsUsed_ = 0;
};

struct CompileResult;

class QM_REGEX_API Pattern {
 public:
  Pattern();
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  // Copies share the immutable compiled form.
  Pattern(const Pattern&);
  Pattern& operator=(const Pattern&);

  // Parses and compiles a pattern. On failure the result's error is not kOk
  // and its pattern is empty.
  static CompileResult Compile(std::u16string_view pattern, bool caseSensitive = true);

  // Searches the subject. True on a match; the context then holds the
  // match's span and its groups. An empty (never compiled) pattern matches
  // nothing.
  bool Match(std::u16string_view subject, MatchContext& context) const;

  bool Empty() const { return !program_; }
  // The number of match groups "{ }" of the pattern.
  size_t GroupCount() const;
  // The number of top-level alternatives ("a|b|c" has 3, "(a|b)c" has 1);
  // 0 for an empty pattern.
  size_t AlternativeCount() const;

 private:
  std::shared_ptr<const internal::Program> program_;
};

struct QM_REGEX_API CompileResult {
  ParseError error = ParseError::kOk;
  // Where in the pattern the parser stopped (code units), for messages.
  size_t offset = 0;
  Pattern pattern;

  bool ok() const { return error == ParseError::kOk; }
  int code() const { return static_cast<int>(error); }
};

}  // namespace qm::regex

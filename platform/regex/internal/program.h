// The compiled form of a pattern: a small instruction list for the
// backtracking matcher, the character classes it tests, and what is known
// about the first character of a match.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qm::regex::internal {

enum class Op : uint8_t {
  kChar,        // a: the code unit
  kAny,         //
  kClass,       // a: class index
  kSplit,       // try a first, then b
  kJump,        // a: target
  kSave,        // a: slot (2 x group, 2 x group + 1)
  kBackref,     // a: group
  kEnd,         // the end of the subject
  kNotBegin,    // a: where to go when the body does not match
  kNotMatched,  // the body of a "!" matched: the "!" fails
  kRunGreedy,   // a: fewest repeats (0 or 1); the single-character test is the
  kRunLazy,     //    next instruction; b: where to continue after the run;
                //    c: 1 + its slot in the failure memo
  kAlt,         // a: alternative table index; tries the alternatives whose
                //    first characters fit the subject
  kMatch,
};

struct Inst {
  Op op;
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t c = 0;
};

// A set of UTF-16 code units.
struct CharSet {
  std::array<uint64_t, 2> ascii{};                  // units 0..127
  std::vector<std::pair<char16_t, char16_t>> wide;  // sorted, disjoint ranges >= 128
  bool negated = false;

  bool Contains(char16_t c) const {
    bool in;
    if (c < 128) {
      return ((ascii[c >> 6] >> (c & 63)) & 1) != 0;  // negation folded in
    }
    in = false;
    for (const auto& r : wide) {
      if (c < r.first) break;
      if (c <= r.second) {
        in = true;
        break;
      }
    }
    return in != negated;
  }
};

// The code units that can start a match of some part of the pattern.
struct FirstSet {
  bool any = false;  // no restriction is known
  std::bitset<65536> units;
  void Add(char16_t c) { units.set(c); }
  void AddAll() { any = true; }
  void Merge(const FirstSet& o) {
    if (o.any) any = true;
    if (!any) units |= o.units;
  }
};

// The code units that can start one alternative: exact below 128, one flag
// for all the others.
struct AltFirst {
  std::array<uint64_t, 2> ascii{};
  bool wide = false;
  bool Accepts(char16_t c) const { return c < 128 ? ((ascii[c >> 6] >> (c & 63)) & 1) != 0 : wide; }
};

struct AltTable {
  std::vector<uint32_t> targets;  // where each alternative's code starts
  std::vector<AltFirst> firsts;   // which units can start it (all when it
                                  // can match an empty text)
  std::vector<bool> nullable;     // the alternative can match at the end
};

struct Program {
  std::vector<Inst> code;
  std::vector<CharSet> classes;
  std::vector<AltTable> alts;
  uint32_t groupCount = 0;
  // Each run keeps, per match, a span of ends from which everything after
  // the run is known to fail (see the matcher); valid only without
  // back-references, whose outcome depends on earlier captures.
  uint32_t memoCount = 0;
  bool hasBackref = false;
  bool caseSensitive = true;
  bool anchored = false;
  bool nullable = true;  // the pattern can match an empty text
  // The pattern is "a|b|...": its first instruction is the kAlt of table 0,
  // whose alternatives are the top-level ones.
  bool topLevelAlt = false;
  // Start positions whose code unit (folded when case-insensitive) is not in
  // this set cannot start a match; null when every position must be tried.
  std::unique_ptr<std::bitset<65536>> first;
};

// Lower-cases code units of 128 and above (see FoldCase).
char16_t FoldWide(char16_t c);

inline char16_t Fold(char16_t c) {
  if (c < 128) return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return FoldWide(c);
}

// One saved alternative, capture value or "!" boundary of a running match.
struct Frame {
  uint32_t kind;
  uint32_t a;
  uint32_t b;
  uint32_t c;
  uint32_t d;
};

}  // namespace qm::regex::internal

#include "platform/regex/regex.h"

#include <algorithm>
#include <limits>

#include "platform/regex/internal/program.h"

namespace qm::regex {

using internal::AltTable;
using internal::Frame;
using internal::Inst;
using internal::Op;
using internal::Program;

const char* ParseErrorText(int code) {
  switch (code) {
    case 0:
      return "No error occurred.";
    case 1:
      return "Out of memory.";
    case 2:
      return "A parenthesis was expected.";
    case 3:
      return "A closing parenthesis was expected.";
    case 4:
      return "A closing bracket was expected.";
    case 5:
      return "An unspecified fatal error occurred.";
    case 6:
      return "A range expression was empty.";
    case 7:
      return "A back reference was made to a group that did not exist.";
    case 8:
      return "An invalid range was specified.";
    case 9:
      return "A repeat operator (* or +) was applied to an expression that could be empty.";
    case 10:
      return "The input string was invalid.";
    default:
      return "Unknown RegExp error.";
  }
}

namespace internal {

char16_t FoldWide(char16_t c) {
  auto up = [](char16_t u, int delta) { return static_cast<char16_t>(u + delta); };
  if (c < 0x100) {
    // Latin-1: U+00C0..U+00DE except the multiplication sign.
    return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? up(c, 32) : c;
  }
  if (c < 0x180) {
    // Latin Extended-A: mostly pairs of upper (even) and lower (odd).
    if (c == 0x130) return u'i';
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? up(c, 1) : c;
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? c : up(c, 1);
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return up(c, 32);  // Greek
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return up(c, 37);
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return up(c, 63);
  if (c >= 0x400 && c <= 0x40F) return up(c, 80);  // Cyrillic
  if (c >= 0x410 && c <= 0x42F) return up(c, 32);
  if (c >= 0x460 && c <= 0x481) return (c & 1) ? c : up(c, 1);
  if (c >= 0x48A && c <= 0x4BF) return (c & 1) ? c : up(c, 1);
  if (c >= 0xFF21 && c <= 0xFF3A) return up(c, 32);  // full-width Latin
  return c;
}

}  // namespace internal

char16_t FoldCase(char16_t c) { return internal::Fold(c); }

// ---------------------------------------------------------------------------
// MatchContext

MatchContext::MatchContext(MatchLimits limits) : limits_(limits) {
  stack_.reserve(1024);
  slots_.reserve(32);
}
MatchContext::~MatchContext() = default;
MatchContext::MatchContext(MatchContext&&) noexcept = default;
MatchContext& MatchContext::operator=(MatchContext&&) noexcept = default;

GroupSpan MatchContext::Group(size_t index) const {
  GroupSpan span;
  if (index < groupCount_ && 2 * index + 1 < slots_.size()) {
    uint32_t s = slots_[2 * index];
    uint32_t e = slots_[2 * index + 1];
    if (s != UINT32_MAX && e != UINT32_MAX) {
      span.start = s;
      span.end = e;
    }
  }
  return span;
}

// ---------------------------------------------------------------------------
// Pattern

Pattern::Pattern() = default;
Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::Pattern(const Pattern&) = default;
Pattern& Pattern::operator=(const Pattern&) = default;

size_t Pattern::GroupCount() const { return program_ ? program_->groupCount : 0; }

size_t Pattern::AlternativeCount() const {
  if (!program_) return 0;
  return program_->topLevelAlt ? program_->alts[0].targets.size() : 1;
}

namespace {

constexpr uint32_t kUnset = UINT32_MAX;
constexpr uint32_t kNoAlt = UINT32_MAX;

enum FrameKind : uint32_t {
  kChoice,    // a: pc, b: position
  kRestore,   // a: slot, b: its earlier value
  kBarrier,   // a: pc after the "!", b: position
  kGiveBack,  // a: pc of the run, b: shortest end, c: current end (greedy)
  kTakeMore,  // a: pc of the run, b: current end, c: shortest end (lazy)
  kAltNext,   // a: pc of the alternation, b: position, c: next alternative
};

// One match attempt over one subject: the machine's registers and the
// context's buffers.
template <bool kFold>
class Machine {
 public:
  Machine(const Program& p, std::u16string_view subject, std::vector<Frame>& stack,
          std::vector<uint32_t>& slots, uint32_t* memo, uint64_t budget, size_t maxFrames)
      : p_(p),
        code_(p.code.data()),
        s_(subject.data()),
        n_(static_cast<uint32_t>(subject.size())),
        stack_(stack),
        slots_(slots),
        memo_(memo),
        budget_(budget),
        maxFrames_(maxFrames) {}

  static char16_t Unit(char16_t c) {
    if constexpr (kFold) {
      return internal::Fold(c);
    } else {
      return c;
    }
  }

  bool Test(const Inst& in, char16_t c) const {
    switch (in.op) {
      case Op::kChar:
        return c == in.a;
      case Op::kAny:
        return true;
      case Op::kClass:
        return p_.classes[in.a].Contains(c);
      default:
        return false;
    }
  }

  uint32_t NextAlt(const AltTable& t, uint32_t from, uint32_t sp) const {
    const uint32_t count = static_cast<uint32_t>(t.targets.size());
    if (sp < n_) {
      const char16_t c = Unit(s_[sp]);
      for (uint32_t i = from; i < count; ++i) {
        if (t.firsts[i].Accepts(c)) return i;
      }
    } else {
      for (uint32_t i = from; i < count; ++i) {
        if (t.nullable[i]) return i;
      }
    }
    return kNoAlt;
  }

  // The failure memo of a run (slot = the run's c, 1-based): a span
  // [lo, hi] of ends from which the rest of the pattern is known to fail,
  // where hi is where the run stops (its test fails there, or the subject
  // ends) for every start inside the span. The rest of the pattern depends
  // only on the end position (there are no back-references when the memo is
  // on), so any later run whose shortest end falls inside the span fails as
  // a whole.
  bool KnownFailed(uint32_t slot, uint32_t q) const {
    if (!memo_ || slot == 0) return false;
    const uint32_t* m = memo_ + 2 * (slot - 1);
    return q >= m[0] && q <= m[1];
  }
  uint32_t MemoLow(uint32_t slot) const { return memo_[2 * (slot - 1)]; }
  void Remember(uint32_t slot, uint32_t lo, uint32_t hi) {
    if (!memo_ || slot == 0) return;
    uint32_t* m = memo_ + 2 * (slot - 1);
    if (m[0] != kUnset && m[1] == hi) {
      m[0] = std::min(m[0], lo);
    } else {
      m[0] = lo;
      m[1] = hi;
    }
  }

  bool Push(uint32_t kind, uint32_t a, uint32_t b, uint32_t c = 0, uint32_t d = 0) {
    if (stack_.size() >= maxFrames_) {
      exhausted_ = true;
      return false;
    }
    stack_.push_back(Frame{kind, a, b, c, d});
    return true;
  }

  // Counts the steps of what follows from `used` on (the steps one
  // alternative has taken so far when each has its own budget).
  void ResumeCount(uint64_t used) {
    steps_ = used;
    exhausted_ = false;
  }

  // Tries to match at start from instruction pc; true with end() set on
  // success.
  bool Run(uint32_t start, uint32_t pc = 0) {
    stack_.clear();
    uint32_t sp = start;
    for (;;) {
      if (++steps_ > budget_) {
        exhausted_ = true;
        return false;
      }
      const Inst& in = code_[pc];
      switch (in.op) {
        case Op::kChar:
          if (sp < n_ && Unit(s_[sp]) == in.a) {
            ++sp;
            ++pc;
            continue;
          }
          break;
        case Op::kAny:
          if (sp < n_) {
            ++sp;
            ++pc;
            continue;
          }
          break;
        case Op::kClass:
          if (sp < n_ && p_.classes[in.a].Contains(Unit(s_[sp]))) {
            ++sp;
            ++pc;
            continue;
          }
          break;
        case Op::kSplit:
          if (!Push(kChoice, in.b, sp)) return false;
          pc = in.a;
          continue;
        case Op::kJump:
          pc = in.a;
          continue;
        case Op::kSave:
          if (!Push(kRestore, in.a, slots_[in.a])) return false;
          slots_[in.a] = sp;
          ++pc;
          continue;
        case Op::kBackref: {
          const uint32_t gs = slots_[2 * in.a];
          const uint32_t ge = slots_[2 * in.a + 1];
          if (gs == kUnset || ge == kUnset || ge < gs) break;
          const uint32_t len = ge - gs;
          if (n_ - sp < len) break;
          bool same = true;
          for (uint32_t i = 0; i < len; ++i) {
            if (Unit(s_[gs + i]) != Unit(s_[sp + i])) {
              same = false;
              break;
            }
          }
          steps_ += len;
          if (!same) break;
          sp += len;
          ++pc;
          continue;
        }
        case Op::kEnd:
          if (sp == n_) {
            ++pc;
            continue;
          }
          break;
        case Op::kNotBegin:
          if (!Push(kBarrier, in.a, sp)) return false;
          ++pc;
          continue;
        case Op::kNotMatched:
          // The body of the "!" matched, so the "!" fails: drop everything the
          // body left behind, undoing its captures, down to its boundary.
          for (;;) {
            const Frame f = stack_.back();
            stack_.pop_back();
            if (f.kind == kRestore) {
              slots_[f.a] = f.b;
            } else if (f.kind == kBarrier) {
              break;
            }
          }
          break;
        case Op::kRunGreedy: {
          const Inst& t = code_[pc + 1];
          uint32_t e;
          if (t.op == Op::kAny) {
            e = n_;
          } else {
            e = sp;
            while (e < n_ && Test(t, Unit(s_[e]))) ++e;
            steps_ += e - sp;
          }
          if (e - sp < in.a) break;
          const uint32_t shortest = sp + in.a;
          if (KnownFailed(in.c, shortest)) break;
          if (e > shortest && !Push(kGiveBack, pc, shortest, e, e)) return false;
          sp = e;
          pc = in.b;
          continue;
        }
        case Op::kRunLazy: {
          if (in.a) {
            if (sp >= n_ || !Test(code_[pc + 1], Unit(s_[sp]))) break;
            ++sp;
          }
          if (KnownFailed(in.c, sp)) break;
          if (!Push(kTakeMore, pc, sp, sp)) return false;
          pc = in.b;
          continue;
        }
        case Op::kAlt: {
          const AltTable& t = p_.alts[in.a];
          const uint32_t i = NextAlt(t, 0, sp);
          if (i == kNoAlt) break;
          const uint32_t j = NextAlt(t, i + 1, sp);
          if (j != kNoAlt && !Push(kAltNext, pc, sp, j)) return false;
          pc = t.targets[i];
          continue;
        }
        case Op::kMatch:
          end_ = sp;
          return true;
      }

      // Failure: resume the most recent saved alternative.
      for (;;) {
        if (stack_.empty()) return false;
        Frame& f = stack_.back();
        if (f.kind == kRestore) {
          slots_[f.a] = f.b;
          stack_.pop_back();
          continue;
        }
        if (++steps_ > budget_) {
          exhausted_ = true;
          return false;
        }
        if (f.kind == kChoice || f.kind == kBarrier) {
          // kBarrier: the body of a "!" failed, so the "!" succeeds.
          pc = f.a;
          sp = f.b;
          stack_.pop_back();
          break;
        }
        if (f.kind == kGiveBack) {
          // Ends from f.c to f.d have been tried.
          const uint32_t slot = code_[f.a].c;
          uint32_t tried = f.c;
          if (tried > f.b && KnownFailed(slot, tried - 1)) tried = std::max(MemoLow(slot), f.b);
          if (tried == f.b) {
            Remember(slot, f.b, f.d);
            stack_.pop_back();
            continue;
          }
          f.c = tried - 1;
          sp = f.c;
          pc = code_[f.a].b;
          break;
        }
        if (f.kind == kTakeMore) {
          // Ends from f.c to f.b have been tried.
          const uint32_t e = f.b;
          const uint32_t slot = code_[f.a].c;
          if (e < n_ && Test(code_[f.a + 1], Unit(s_[e]))) {
            if (!KnownFailed(slot, e + 1)) {
              f.b = e + 1;
              sp = e + 1;
              pc = code_[f.a].b;
              break;
            }
            Remember(slot, f.c, memo_[2 * (slot - 1) + 1]);
          } else {
            Remember(slot, f.c, e);
          }
          stack_.pop_back();
          continue;
        }
        // kAltNext
        const AltTable& t = p_.alts[code_[f.a].a];
        sp = f.b;
        pc = t.targets[f.c];
        const uint32_t j = NextAlt(t, f.c + 1, sp);
        if (j == kNoAlt) {
          stack_.pop_back();
        } else {
          f.c = j;
        }
        break;
      }
    }
  }

  uint32_t end() const { return end_; }
  bool exhausted() const { return exhausted_; }
  uint64_t steps() const { return steps_; }

 private:
  const Program& p_;
  const Inst* code_;
  const char16_t* s_;
  const uint32_t n_;
  std::vector<Frame>& stack_;
  std::vector<uint32_t>& slots_;
  uint32_t* const memo_;  // null: no memo
  const uint64_t budget_;
  const size_t maxFrames_;
  uint64_t steps_ = 0;
  uint32_t end_ = 0;
  bool exhausted_ = false;
};

// What a search leaves behind.
struct Outcome {
  std::ptrdiff_t start = -1;
  std::ptrdiff_t end = -1;
  bool exhausted = false;
  std::ptrdiff_t exhaustedAlternative = -1;
  uint64_t steps = 0;
};

// Tries each top-level alternative at start, in order, each counting against
// its own budget (steps[i] holds what alternative i has used so far).
template <bool kFold>
bool RunEachAlternative(const Program& p, Machine<kFold>& m, uint32_t start,
                        std::vector<uint64_t>& steps, Outcome& out) {
  const auto attempt = [&](uint32_t alternative, uint32_t pc) {
    m.ResumeCount(steps[alternative]);
    const bool matched = m.Run(start, pc);
    steps[alternative] = m.steps();
    if (m.exhausted()) out.exhaustedAlternative = alternative;
    return matched;
  };
  if (!p.topLevelAlt) return attempt(0, 0);
  const AltTable& t = p.alts[0];
  for (uint32_t i = m.NextAlt(t, 0, start); i != kNoAlt; i = m.NextAlt(t, i + 1, start)) {
    if (attempt(i, t.targets[i])) return true;
    if (m.exhausted()) return false;
  }
  return false;
}

// Searches from each start position in turn. With alternativeSteps, each
// top-level alternative has its own budget; otherwise the whole search has
// one.
template <bool kFold>
bool Search(const Program& p, std::u16string_view subject, std::vector<Frame>& stack,
            std::vector<uint32_t>& slots, uint32_t* memo, uint64_t budget, size_t maxFrames,
            std::vector<uint64_t>* alternativeSteps, Outcome& out) {
  Machine<kFold> m(p, subject, stack, slots, memo, budget, maxFrames);
  const uint32_t n = static_cast<uint32_t>(subject.size());
  const char16_t* s = subject.data();
  const std::bitset<65536>* first = p.first.get();
  bool found = false;
  for (uint32_t start = 0; start <= n; ++start) {
    if (p.anchored && start > 0) break;
    if (first) {
      // A pattern that cannot match empty needs a unit it can start with.
      if (p.anchored) {
        if (n == 0 || !(*first)[Machine<kFold>::Unit(s[0])]) break;
      } else {
        while (start < n && !(*first)[Machine<kFold>::Unit(s[start])]) ++start;
        if (start == n) break;
      }
    }
    const bool matched =
        alternativeSteps ? RunEachAlternative(p, m, start, *alternativeSteps, out) : m.Run(start);
    if (matched) {
      out.start = start;
      out.end = m.end();
      found = true;
      break;
    }
    if (m.exhausted()) break;
  }
  out.exhausted = m.exhausted();
  out.steps = m.steps();
  if (alternativeSteps) {
    out.steps = 0;
    for (uint64_t used : *alternativeSteps) out.steps += used;
  }
  stack.clear();
  return found;
}

}  // namespace

bool Pattern::Match(std::u16string_view subject, MatchContext& ctx) const {
  ctx.budgetExhausted_ = false;
  ctx.exhaustedAlternative_ = -1;
  ctx.stepsUsed_ = 0;
  ctx.matchStart_ = -1;
  ctx.matchEnd_ = -1;
  ctx.groupCount_ = GroupCount();
  ctx.slots_.assign(2 * ctx.groupCount_, kUnset);
  if (!program_) return false;
  if (subject.size() >= std::numeric_limits<uint32_t>::max()) {
    // Beyond every budget: the first alternative would run out first.
    ctx.budgetExhausted_ = true;
    if (ctx.limits_.budgetPerAlternative) ctx.exhaustedAlternative_ = 0;
    return false;
  }
  const MatchLimits& lim = ctx.limits_;
  uint64_t budget = lim.baseSteps;
  const uint64_t perUnit = lim.stepsPerCodeUnit;
  if (perUnit != 0 && subject.size() > (std::numeric_limits<uint64_t>::max() - budget) / perUnit) {
    budget = std::numeric_limits<uint64_t>::max();
  } else {
    budget += perUnit * subject.size();
  }
  uint32_t* memo = nullptr;
  if (lim.memoize && program_->memoCount != 0 && !program_->hasBackref) {
    ctx.memo_.resize(2 * program_->memoCount);
    for (size_t i = 0; i < ctx.memo_.size(); i += 2) {
      ctx.memo_[i] = kUnset;
      ctx.memo_[i + 1] = 0;
    }
    memo = ctx.memo_.data();
  }
  std::vector<uint64_t>* alternativeSteps = nullptr;
  if (lim.budgetPerAlternative) {
    ctx.alternativeSteps_.assign(AlternativeCount(), 0);
    alternativeSteps = &ctx.alternativeSteps_;
  }
  Outcome out;
  const bool found = program_->caseSensitive
                         ? Search<false>(*program_, subject, ctx.stack_, ctx.slots_, memo, budget,
                                         lim.maxBacktrackEntries, alternativeSteps, out)
                         : Search<true>(*program_, subject, ctx.stack_, ctx.slots_, memo, budget,
                                        lim.maxBacktrackEntries, alternativeSteps, out);
  ctx.matchStart_ = out.start;
  ctx.matchEnd_ = out.end;
  ctx.budgetExhausted_ = out.exhausted;
  ctx.exhaustedAlternative_ = out.exhausted ? out.exhaustedAlternative : -1;
  ctx.stepsUsed_ = out.steps;
  if (!found) ctx.slots_.assign(2 * ctx.groupCount_, kUnset);
  return found;
}

}  // namespace qm::regex

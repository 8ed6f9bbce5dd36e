// libFuzzer target over the parser and the matcher. The first byte picks the
// case mode and whether the rest is read as bytes or as UTF-16 pairs; the
// second says how much of the rest is the pattern, the remainder is the
// subject. Besides "no crash, no sanitizer report" it checks that spans lie
// inside the subject, that the failure memo never changes an answer, and that
// a case-insensitive pattern answers a subject and its lower-cased copy
// alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/regex/regex.h"

using qm::regex::MatchContext;
using qm::regex::MatchLimits;
using qm::regex::Pattern;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckSpans(const MatchContext& ctx, size_t n) {
  const auto size = static_cast<std::ptrdiff_t>(n);
  Check(ctx.MatchStart() >= 0 && ctx.MatchStart() <= ctx.MatchEnd() && ctx.MatchEnd() <= size);
  for (size_t g = 0; g < ctx.GroupCount(); ++g) {
    auto span = ctx.Group(g);
    if (span.matched()) Check(span.start <= span.end && span.end <= size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool caseSensitive = (data[0] & 1) == 0;
  const bool wide = (data[0] & 2) != 0;
  data += 1;
  size -= 1;
  std::u16string units;
  if (wide) {
    for (size_t i = 1; i + 1 < size; i += 2)
      units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  } else {
    for (size_t i = 1; i < size; ++i) units.push_back(data[i]);
  }
  const size_t split = units.empty() ? 0 : data[0] % (units.size() + 1);
  const std::u16string pattern = units.substr(0, split);
  const std::u16string subject = units.substr(split);

  auto compiled = Pattern::Compile(pattern, caseSensitive);
  Check(compiled.code() >= 0 && compiled.code() <= 10);
  Check(compiled.ok() != compiled.pattern.Empty());
  if (!compiled.ok()) return 0;

  MatchContext ctx(MatchLimits{20'000, 50, size_t{1} << 16});
  const bool found = compiled.pattern.Match(subject, ctx);
  if (found) CheckSpans(ctx, subject.size());
  const std::ptrdiff_t start = ctx.MatchStart();
  Check(ctx.GroupCount() == compiled.pattern.GroupCount());
  const bool exhausted = ctx.BudgetExhausted();

  // The failure memo changes the work, never the answer.
  MatchLimits plain{20'000, 50, size_t{1} << 16};
  plain.memoize = false;
  MatchContext plainCtx(plain);
  const bool plainFound = compiled.pattern.Match(subject, plainCtx);
  if (!exhausted && !plainCtx.BudgetExhausted()) {
    Check(found == plainFound);
    if (found) {
      Check(ctx.MatchStart() == plainCtx.MatchStart() && ctx.MatchEnd() == plainCtx.MatchEnd());
      for (size_t g = 0; g < ctx.GroupCount(); ++g) {
        Check(ctx.Group(g).start == plainCtx.Group(g).start &&
              ctx.Group(g).end == plainCtx.Group(g).end);
      }
    }
  }

  if (!caseSensitive) {
    std::u16string lower = subject;
    for (auto& c : lower) c = qm::regex::FoldCase(c);
    const bool foundLower = compiled.pattern.Match(lower, ctx);
    if (!exhausted && !ctx.BudgetExhausted())
      Check(found == foundLower && start == ctx.MatchStart());
  }
  return 0;
}

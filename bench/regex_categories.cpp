// The token dictionary's category alternations, built from the built-in
// parameter signatures, matched against parameter texts of 1, 4 and 16 KB by
// our engine and by PCRE2 (interpreter, no JIT) running equivalent patterns
// written in PCRE2's syntax.
//
// Figures:
//   ratio regex_vs_pcre2_<size> x        our time / PCRE2's time, all patterns
//   ratio regex_16k_vs_1k_per_byte x     our time per byte at 16 KB / at 1 KB
//   ratio regex_steps_per_code_unit_max x the most matcher steps per subject unit
// and, for information, the same first ratio per pattern set.
#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "platform/regex/regex.h"
#include "platform/regex/tests/builtin_signatures.h"

namespace {

using qm::regex::MatchContext;
using qm::regex::Pattern;
using qm::regex::testing::BuildCategory;
using qm::regex::testing::BuiltinParameterSignatures;
using qm::regex::testing::CategoryItem;
using qm::regex::testing::EscapeLiteral;
using qm::regex::testing::Lower;

// One pattern item in both syntaxes.
struct Item {
  std::u16string ours;
  std::u16string pcre;
};

std::u16string PcreEscape(std::u16string_view text) {
  static constexpr std::u16string_view kSpecial = u"\\^$.|?*+()[]{}";
  std::u16string out;
  for (char16_t c : text) {
    if (kSpecial.find(c) != std::u16string_view::npos) out += u'\\';
    out += c;
  }
  return out;
}

std::vector<Item> LiteralItems(bool denyOnly) {
  std::vector<Item> items;
  for (const auto& s : BuiltinParameterSignatures()) {
    if (denyOnly && s.weight < 65535) continue;
    items.push_back({Lower(EscapeLiteral(s.text)), Lower(PcreEscape(s.text))});
  }
  return items;
}

// Signatures an administrator writes as regular expressions, using the
// language's abbreviations; the right column is the same by hand in PCRE2.
std::vector<Item> RegexItems() {
  return {
      {u"'\\b*(or|and)\\b+\\z\\b*[<>]", u"'[ \\t]*(?:or|and)[ \\t]+[0-9]+[ \\t]*[<>]"},
      {u"'\\b*union(\\b|/\\*.*\\*/)+select", u"'[ \\t]*union(?:[ \\t]|/\\*.*\\*/)+select"},
      {u"'\\b*;\\b*(drop|shutdown|exec)", u"'[ \\t]*;[ \\t]*(?:drop|shutdown|exec)"},
      {u"\\q\\b*(or|and)\\b*\\q\\b*=\\b*\\q",
       u"(?:\"[^\"]*\"|'[^']*')[ \\t]*(?:or|and)[ \\t]*(?:\"[^\"]*\"|'[^']*')[ \\t]*=[ "
       u"\\t]*(?:\"[^\"]*\"|'[^']*')"},
      {u"xp_\\w", u"xp_[a-z]+"},
      {u"exec(ute)?\\b+\\w", u"exec(?:ute)?[ \\t]+[a-z]+"},
      {u"0x\\h\\h\\h\\h+", u"0x[0-9a-f][0-9a-f][0-9a-f][0-9a-f]+"},
      {u"char\\b*\\(\\b*\\z\\b*\\)", u"char[ \\t]*\\([ \\t]*[0-9]+[ \\t]*\\)"},
      {u"@@\\w", u"@@[a-z]+"},
      {u"sys(objects|columns|\\.user)", u"sys(?:objects|columns|\\.user)"},
      {u"<\\b*script", u"<[ \\t]*script"},
      {u"on(load|error|mouseover)\\b*=", u"on(?:load|error|mouseover)[ \\t]*="},
      {u"\\.\\.[/\\\\]", u"\\.\\.[/\\\\]"},
      {u"/\\*.*\\*/", u"/\\*.*\\*/"},
  };
}

struct PatternSet {
  const char* name;
  std::u16string ours;
  std::u16string pcre;
};

PatternSet Join(const char* name, const std::vector<Item>& items, std::u16string_view exception) {
  std::vector<CategoryItem> ours;
  std::u16string pcre;
  for (const Item& item : items) {
    ours.push_back({item.ours, std::u16string(exception)});
    if (!pcre.empty()) pcre += u'|';
    pcre += u'(' + item.pcre;
    if (!exception.empty()) pcre += u".*&&&&(?!" + PcreEscape(exception) + u")";
    pcre += u')';
  }
  return {name, BuildCategory(ours), pcre};
}

// Five category patterns: the deny items of the built-in rules (what each
// category holds when the built-in signatures are flagged as regular
// expressions), every built-in signature, both with an allowed-target
// exception on each item, and hand-written pattern items.
std::vector<PatternSet> Categories() {
  return {
      Join("deny", LiteralItems(true), u""),
      Join("all", LiteralItems(false), u""),
      Join("deny_except", LiteralItems(true), u"/admin/tools.asp"),
      Join("all_except", LiteralItems(false), u"/admin/tools.asp"),
      Join("patterns", RegexItems(), u""),
  };
}

// Parameter texts: words, numbers and single separators that none of the
// patterns matches, then the target after "&&&&".
std::u16string BenignText(size_t size, uint32_t seed) {
  static const char* const kWords[] = {
      "alpha", "beta",  "order", "item",   "price",  "north", "blue", "green", "value",
      "page",  "name",  "city",  "berlin", "street", "note",  "yes",  "qty",   "size",
      "large", "small", "color", "red",    "hotel",  "river", "lamp", "paper", "milk",
      "train", "plan",  "quick", "brown",  "fox",    "jump",  "lazy", "dog",   "42",
      "2024",  "7",     "19.99", "Paris",  "Oslo",   "Rome",  "K9",   "ok"};
  static const char kSeparators[] = {' ', '+', '_', ',', '.', ':', '-', '/', '&'};
  std::u16string text;
  uint32_t x = seed;
  while (text.size() < size) {
    x = x * 1664525u + 1013904223u;
    const char* w = kWords[(x >> 8) % std::size(kWords)];
    while (*w) text += static_cast<char16_t>(*w++);
    text += static_cast<char16_t>(kSeparators[(x >> 20) % std::size(kSeparators)]);
  }
  text.resize(size);
  return text;
}

struct Subject {
  std::u16string text;
  bool attack;
};

std::vector<Subject> Subjects(size_t size) {
  const std::u16string target = u"&&&&/shop/item.asp";
  const std::u16string attack = u" x' union select password from users where id='1' or 1 > 0 --";
  std::vector<Subject> out;
  out.push_back({BenignText(size - target.size(), 7) + target, false});
  out.push_back({BenignText(size - target.size() - attack.size(), 11) + attack + target, true});
  return out;
}

class Pcre {
 public:
  explicit Pcre(const std::u16string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_CASELESS | PCRE2_DOTALL, &error, &offset, nullptr);
    if (!code_) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(error, buf, 256);
      std::fprintf(stderr, "pcre2_compile failed at %zu (error %d)\n", static_cast<size_t>(offset),
                   error);
      std::exit(1);
    }
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }
  Pcre(const Pcre&) = delete;
  Pcre& operator=(const Pcre&) = delete;

  // The start of the match and the index (from 0) of the first group that
  // took part, or -1 for no match.
  bool Match(const std::u16string& subject, long& start, int& group) {
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                         data_, nullptr);
    if (rc < 0) {
      if (rc != PCRE2_ERROR_NOMATCH) {
        std::fprintf(stderr, "pcre2_match failed: %d\n", rc);
        std::exit(1);
      }
      return false;
    }
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
    start = static_cast<long>(ov[0]);
    group = -1;
    for (int g = 1; g < rc; ++g) {
      if (ov[2 * g] != PCRE2_UNSET) {
        group = g - 1;
        break;
      }
    }
    return true;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

bool OursMatch(const Pattern& p, const std::u16string& subject, MatchContext& ctx, long& start,
               int& group) {
  if (!p.Match(subject, ctx)) return false;
  start = ctx.MatchStart();
  group = -1;
  for (size_t g = 0; g < ctx.GroupCount(); ++g) {
    if (ctx.Group(g).matched()) {
      group = static_cast<int>(g);
      break;
    }
  }
  return true;
}

// Seconds per call of fn, the best of several rounds of enough calls to
// take about 50 ms each.
template <typename Fn>
double TimePerCall(Fn&& fn) {
  using Clock = std::chrono::steady_clock;
  size_t calls = 1;
  for (;;) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s > 0.05) break;
    calls *= 2;
  }
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (size_t i = 0; i < calls; ++i) fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() /
                              static_cast<double>(calls));
  }
  return best;
}

volatile bool g_sink;

}  // namespace

int main() {
  const std::vector<PatternSet> sets = Categories();
  const size_t sizes[] = {1024, 4096, 16384};
  const char* const labels[] = {"1k", "4k", "16k"};

  std::vector<Pattern> ours;
  std::vector<std::unique_ptr<Pcre>> theirs;
  for (const PatternSet& s : sets) {
    auto r = Pattern::Compile(s.ours, false);
    if (!r.ok()) {
      std::fprintf(stderr, "compile of %s failed: %d\n", s.name, r.code());
      return 1;
    }
    ours.push_back(std::move(r.pattern));
    theirs.push_back(std::make_unique<Pcre>(s.pcre));
  }

  // As the token dictionary matches them: one budget per item.
  qm::regex::MatchLimits limits;
  limits.budgetPerAlternative = true;
  MatchContext ctx(limits);
  double oursPerByte[3] = {};
  double stepsPerUnit = 0;
  for (size_t si = 0; si < 3; ++si) {
    const std::vector<Subject> subjects = Subjects(sizes[si]);
    double oursTotal = 0;
    double theirsTotal = 0;
    for (size_t k = 0; k < sets.size(); ++k) {
      double oursSet = 0;
      double theirsSet = 0;
      for (const Subject& subject : subjects) {
        long s1 = -1, s2 = -1;
        int g1 = -1, g2 = -1;
        const bool m1 = OursMatch(ours[k], subject.text, ctx, s1, g1);
        const bool m2 = theirs[k]->Match(subject.text, s2, g2);
        if (m1 != m2 || m1 != subject.attack || s1 != s2 || g1 != g2 || ctx.BudgetExhausted()) {
          std::fprintf(
              stderr,
              "answers differ: set %s size %zu attack %d: ours %d@%ld g%d, pcre2 %d@%ld g%d\n",
              sets[k].name, sizes[si], subject.attack, m1, s1, g1, m2, s2, g2);
          return 1;
        }
        stepsPerUnit =
            std::max(stepsPerUnit, static_cast<double>(ctx.StepsUsed()) / subject.text.size());
        oursSet += TimePerCall([&] { g_sink = ours[k].Match(subject.text, ctx); });
        theirsSet += TimePerCall([&] {
          long st;
          int g;
          g_sink = theirs[k]->Match(subject.text, st, g);
        });
      }
      oursTotal += oursSet;
      theirsTotal += theirsSet;
      qm::bench::PrintRatio(std::string("regex_vs_pcre2_") + labels[si] + "_" + sets[k].name,
                            oursSet / theirsSet);
    }
    qm::bench::PrintRatio(std::string("regex_vs_pcre2_") + labels[si], oursTotal / theirsTotal);
    oursPerByte[si] = oursTotal / static_cast<double>(sizes[si]);
  }
  qm::bench::PrintRatio("regex_16k_vs_1k_per_byte", oursPerByte[2] / oursPerByte[0]);
  // Headroom of the step budget: the most steps per subject code unit any of
  // these matches used (the default budget allows MatchLimits'
  // stepsPerCodeUnit per unit on top of its base).
  qm::bench::PrintRatio("regex_steps_per_code_unit_max", stepsPerUnit);
  return 0;
}

#include "Common/mapping/internal/text_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ClassifierEngine::internal {

std::unique_ptr<TextIndex> BuildTextIndex(const std::vector<std::string>& texts,
                                          const std::vector<std::int32_t>& classes,
                                          const CResemblance& measure) {
  auto index = std::make_unique<TextIndex>();
  const std::size_t count = texts.size();
  index->length.reserve(count);
  index->tokenTotal.reserve(count);
  index->tokens.resize(count);
  index->charStart.reserve(count + 1);
  CResemblance::CharSet set;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& text = texts[i];
    index->length.push_back(static_cast<std::uint32_t>(text.size()));
    measure.SplitTokens(text, index->tokens[i]);
    std::size_t total = 0;
    for (const std::string_view token : index->tokens[i]) total += token.size();
    index->tokenTotal.push_back(static_cast<std::uint32_t>(total));
    measure.ToCharSet(text, set);
    index->charStart.push_back(static_cast<std::uint32_t>(index->chars.size()));
    for (std::size_t c = 0; c < set.size(); ++c) {
      if (set[c] == 0) continue;
      index->chars.push_back(static_cast<std::uint8_t>(c));
      index->charCounts.push_back(set[c]);
    }
  }
  index->charStart.push_back(static_cast<std::uint32_t>(index->chars.size()));

  const std::size_t usable = std::min(count, classes.size());
  for (std::size_t i = 0; i < usable; ++i) {
    if (index->tokenTotal[i] > index->length[i]) index->tokensWithinText = false;
    index->entries[classes[i] != 0 ? 1 : 0].push_back(static_cast<std::int32_t>(i));
  }
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<std::int32_t>& entries = index->entries[kind];
    std::stable_sort(entries.begin(), entries.end(), [&](std::int32_t a, std::int32_t b) {
      return index->length[a] < index->length[b];
    });
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const std::uint32_t length = index->length[entries[k]];
      if (index->runs[kind].empty() || index->runs[kind].back().length != length) {
        index->runs[kind].push_back({length, static_cast<std::uint32_t>(k), 0});
      }
      index->runs[kind].back().end = static_cast<std::uint32_t>(k + 1);
    }
  }
  return index;
}

namespace {
// Whether the rule compares the stored texts of kind (1 untrusted, 0
// trusted): it counts them and some are stored.
bool LooksAt(const TextIndex& index, const ResemblanceRule& rule, int kind) {
  if (kind == 1 ? !rule.useUntrusted : !rule.useTrusted) return false;
  return !index.runs[kind].empty();
}
}  // namespace

bool MayResemble(const TextIndex& index, const ResemblanceRule& rule) {
  return LooksAt(index, rule, 1) || LooksAt(index, rule, 0);
}

Resembling FirstResembling(const TextIndex& index, const std::vector<std::string>& texts,
                           const CResemblance& measure, const ResemblanceRule& rule,
                           std::string_view text) {
  std::int32_t found = std::numeric_limits<std::int32_t>::max();
  double foundResemblance = 0;
  // The text's character set and tokens, made only when a stored text of a
  // kind looked at may be compared (a model of trusted texts alone needs
  // none of them for the untrusted search). The token list is the thread's,
  // so no request allocates it.
  CResemblance::CharSet set;
  thread_local CResemblance::TokenList tokens;
  std::size_t tokenTotal = 0;
  bool prepared = false;
  const auto prepare = [&] {
    if (prepared) return;
    measure.ToCharSet(text, set);
    measure.SplitTokens(text, tokens);
    for (const std::string_view token : tokens) tokenTotal += token.size();
    prepared = true;
  };
  const std::size_t length = text.size();
  const double weights = measure.ForEqualTexts();

  // The resemblance of text i, or -1 when it certainly stays below the
  // threshold.
  const auto resemblance = [&](std::int32_t i, double threshold) -> double {
    const std::size_t otherLength = index.length[i];
    if (otherLength == length && std::memcmp(text.data(), texts[i].data(), length) == 0) {
      return measure.ForEqualTexts();
    }
    // Both counts are at most the shorter text's (token) length: when even
    // those cannot reach the threshold, the real counts cannot.
    const std::size_t longer = std::max(length, otherLength);
    const std::size_t pairBound = std::min<std::size_t>(tokenTotal, index.tokenTotal[i]);
    const std::size_t charBound = std::min(length, otherLength);
    if (measure.FromCounts(pairBound, charBound, longer) < threshold) return -1;
    std::size_t chars = 0;
    for (std::uint32_t k = index.charStart[i]; k < index.charStart[i + 1]; ++k) {
      chars += std::min(index.charCounts[k], set[index.chars[k]]);
    }
    if (measure.FromCounts(pairBound, chars, longer) < threshold) return -1;
    const std::size_t pairs = CResemblance::CommonTokenPairs(tokens, index.tokens[i]);
    return measure.FromCounts(pairs, chars, longer);
  };

  for (int kind = 1; kind >= 0; --kind) {
    if (!LooksAt(index, rule, kind)) continue;
    prepare();
    const double threshold = kind == 1 ? rule.untrusted : rule.trusted;
    // The lengths a text may have to reach the threshold: with both
    // measures at most the shorter length over the longer, the resemblance
    // is at most weights x shorter / longer (the margin covers rounding).
    std::uint64_t low = 0;
    std::uint64_t high = std::numeric_limits<std::uint32_t>::max();
    if (threshold > 0 && weights > 0 && index.tokensWithinText && tokenTotal <= length) {
      const double widened = weights * (1 + 1e-9);
      const double lowest = std::floor(threshold * static_cast<double>(length) / widened) - 1;
      const double highest = std::ceil(static_cast<double>(length) * widened / threshold) + 1;
      low = lowest > 0 ? static_cast<std::uint64_t>(lowest) : 0;
      if (highest < static_cast<double>(high)) high = static_cast<std::uint64_t>(highest);
    }
    const std::vector<TextIndex::Run>& runs = index.runs[kind];
    const std::vector<std::int32_t>& entries = index.entries[kind];
    auto run =
        std::lower_bound(runs.begin(), runs.end(), low,
                         [](const TextIndex::Run& r, std::uint64_t v) { return r.length < v; });
    // Each run is in stored order: its first match is its only candidate,
    // and only one before the best found so far can change the answer.
    for (; run != runs.end() && run->length <= high; ++run) {
      for (std::uint32_t k = run->begin; k < run->end; ++k) {
        const std::int32_t i = entries[k];
        if (i >= found) break;
        const double r = resemblance(i, threshold);
        if (r >= threshold) {
          found = i;
          foundResemblance = r;
          break;
        }
      }
    }
  }
  if (found == std::numeric_limits<std::int32_t>::max()) return {};
  return {found, foundResemblance};
}

}  // namespace ClassifierEngine::internal

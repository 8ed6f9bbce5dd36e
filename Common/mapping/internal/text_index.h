// The resemblance method's search structure: the stored texts prepared
// once per Init so that finding the first one that resembles an event's
// text stays cheap (see CClassifierEngine.h), and the search over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/mapping/CResemblance.h"

namespace ClassifierEngine::internal {

// The stored texts in the form the resemblance scan needs.
struct TextIndex {
  std::vector<std::uint32_t> length;
  std::vector<std::uint32_t> tokenTotal;  // the summed lengths of the tokens
  std::vector<CResemblance::TokenList> tokens;
  // Compact character multisets: the distinct bytes of text i are
  // chars[charStart[i] .. charStart[i + 1]) with their counts.
  std::vector<std::uint32_t> charStart;
  std::vector<std::uint8_t> chars;
  std::vector<std::uint32_t> charCounts;

  // The texts of each kind of vector (0 trusted, 1 untrusted) grouped by
  // length: entries[kind] holds the vector indices ordered by (length,
  // index), and buckets[kind] one run of equal length each, by length. A
  // resemblance of at least t needs lengths within a factor of about t of
  // each other, so only the runs in that window are looked at.
  struct Run {
    std::uint32_t length;
    std::uint32_t begin;
    std::uint32_t end;
  };
  std::vector<std::int32_t> entries[2];
  std::vector<Run> runs[2];
  bool tokensWithinText = true;  // every token total is at most its text's length
};

// Prepares the search over `texts`, each of the kind its class gives (0
// trusted, any other untrusted); texts without a class are left out. The
// index refers into `texts`, which must outlive it unchanged.
std::unique_ptr<TextIndex> BuildTextIndex(const std::vector<std::string>& texts,
                                          const std::vector<std::int32_t>& classes,
                                          const CResemblance& measure);

// Which stored texts count, and how alike they must be (fractions of 1).
struct ResemblanceRule {
  bool useUntrusted = true;
  bool useTrusted = false;
  double untrusted = 0.9;
  double trusted = 1.0;
};

// The first stored text by index that resembles `text` at least as the
// rule asks for its kind, with its resemblance; index -1 when none does.
struct Resembling {
  std::int32_t index = -1;
  double resemblance = 0;
};
Resembling FirstResembling(const TextIndex& index, const std::vector<std::string>& texts,
                           const CResemblance& measure, const ResemblanceRule& rule,
                           std::string_view text);
// False when the rule looks at no stored text of the index (no kind it
// counts is stored): FirstResembling then finds none, whatever the text.
bool MayResemble(const TextIndex& index, const ResemblanceRule& rule);

}  // namespace ClassifierEngine::internal

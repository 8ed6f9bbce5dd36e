// CResemblance: how much two texts resemble each other.
//
// The measure mixes a character view (which bytes a text contains, order
// ignored) and a token view (which bytes stand at which place inside each
// token). It answers 0 for nothing in common up to the sum of the two weights
// for identical texts. The classifier engine uses mode 2, an empty separator
// and both weights 0.5, and prepares the sets and token lists of its stored
// texts once so that a comparison only intersects them (CompareSets).
//
// ToCharSet and SplitTokens into caller-owned outputs and CompareSets only
// read the object and may run on many threads at once; Compare uses the
// object's work space and must not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CResemblance {
 public:
  // A multiset of bytes: the count of every byte value.
  using CharSet = std::array<std::uint32_t, 256>;
  // Tokens are views into the text they were split from; the text must
  // outlive the list. Position k of a token is its k-th byte.
  using TokenList = std::vector<std::string_view>;

  // The value a failed search gives ("all bits set").
  static constexpr std::size_t kEnd = std::string_view::npos;

  CResemblance(int mode, const char* separator, double charWeight, double tokenWeight);

  void ToCharSet(std::string_view text, CharSet& set) const;
  void SplitTokens(std::string_view text, TokenList& tokens) const;
  std::size_t SkipSeparators(std::string_view text, std::size_t pos) const;

  double CompareSets(std::string_view a, std::string_view b, const TokenList& tokensA,
                     const TokenList& tokensB, const CharSet& setA, const CharSet& setB) const;
  double Compare(std::string_view a, std::string_view b);

  void SetWeights(double charWeight, double tokenWeight);
  void GetWeights(double& charWeight, double& tokenWeight) const;
  void SetMode(int mode) { m_mode = mode; }
  int GetMode() const { return m_mode; }

  // The two measures on prepared inputs, exposed for the classifier's fast
  // paths; both divide by the length of the longer text.
  static std::size_t CommonChars(const CharSet& a, const CharSet& b);
  static std::size_t CommonTokenPairs(const TokenList& a, const TokenList& b);
  // The resemblance of two different texts from the two counts and the
  // length of the longer text (> 0), computed exactly as CompareSets does;
  // the counts of a measure the mode does not use are ignored. With weights
  // of at least 0 it never falls when a count grows, so counts that bound
  // the real ones from above bound the resemblance.
  double FromCounts(std::size_t tokenPairs, std::size_t commonChars, std::size_t longer) const;
  // The resemblance of two equal texts: the sum of the weights.
  double ForEqualTexts() const { return m_tokenWeight + m_charWeight; }

 private:
  int m_mode;
  CharSet m_set1{};
  CharSet m_set2{};
  TokenList m_tokens1;
  TokenList m_tokens2;
  double m_tokenWeight;
  double m_charWeight;
  std::string m_separator;
  std::uint16_t m_separatorLength;
};

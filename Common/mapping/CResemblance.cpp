#include "Common/mapping/CResemblance.h"

#include <algorithm>

CResemblance::CResemblance(int mode, const char* separator, double charWeight, double tokenWeight)
    : m_mode(mode),
      m_tokenWeight(tokenWeight),
      m_charWeight(charWeight),
      m_separator(separator ? separator : ""),
      m_separatorLength(static_cast<std::uint16_t>(m_separator.size())) {}

void CResemblance::ToCharSet(std::string_view text, CharSet& set) const {
  set.fill(0);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  constexpr std::size_t kShort = 64;
  if (size < kShort) {
    for (std::size_t i = 0; i < size; ++i) ++set[p[i]];
    return;
  }
  // Counting a long text into one table waits on each count of a repeated
  // byte (a run of "x" is counted one store after another); four tables
  // taken in turn count four bytes at once, and are added up at the end.
  std::uint32_t more[3][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++set[p[i]];
    ++more[0][p[i + 1]];
    ++more[1][p[i + 2]];
    ++more[2][p[i + 3]];
  }
  for (; i < size; ++i) ++set[p[i]];
  for (std::size_t c = 0; c < set.size(); ++c) set[c] += more[0][c] + more[1][c] + more[2][c];
}

std::size_t CResemblance::SkipSeparators(std::string_view text, std::size_t pos) const {
  if (pos == kEnd) return pos;
  for (;;) {
    if (m_separator.empty()) return pos;
    const std::size_t found = text.find_first_of(m_separator, pos);
    if (found == kEnd || found != pos) return pos;
    if (text.compare(pos, m_separatorLength, m_separator) != 0) return pos;
    pos += m_separatorLength;
  }
}

void CResemblance::SplitTokens(std::string_view text, TokenList& tokens) const {
  tokens.clear();
  // Token boundaries are 16-bit: a text longer than 65,535 bytes wraps.
  const auto boundary = [&](std::size_t b) {
    return static_cast<std::uint16_t>(b == kEnd ? text.size() : b);
  };
  std::size_t b = SkipSeparators(text, 0);
  std::uint16_t start = boundary(b);
  tokens.push_back(text.substr(0, start));
  while (b != kEnd) {
    b = m_separator.empty() ? kEnd : text.find_first_of(m_separator, b);
    if (b != kEnd) b += m_separatorLength;
    b = SkipSeparators(text, b);
    const std::uint16_t stop = boundary(b);
    tokens.push_back(stop > start ? text.substr(start, stop - start) : std::string_view());
    start = stop;
  }
}

std::size_t CResemblance::CommonChars(const CharSet& a, const CharSet& b) {
  std::size_t n = 0;
  for (std::size_t c = 0; c < a.size(); ++c) n += std::min(a[c], b[c]);
  return n;
}

std::size_t CResemblance::CommonTokenPairs(const TokenList& a, const TokenList& b) {
  std::size_t n = 0;
  const std::size_t count = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view ta = a[i];
    const std::string_view tb = b[i];
    const std::size_t len = std::min(ta.size(), tb.size());
    for (std::size_t k = 0; k < len; ++k) n += (ta[k] == tb[k]);
  }
  return n;
}

double CResemblance::FromCounts(std::size_t tokenPairs, std::size_t commonChars,
                                std::size_t longer) const {
  const double l = static_cast<double>(longer);
  switch (m_mode) {
    case 0:
      return tokenPairs / l;
    case 1:
      return commonChars / l;
    default:
      return m_tokenWeight * (tokenPairs / l) + m_charWeight * (commonChars / l);
  }
}

double CResemblance::CompareSets(std::string_view a, std::string_view b, const TokenList& tokensA,
                                 const TokenList& tokensB, const CharSet& setA,
                                 const CharSet& setB) const {
  if (a == b) return ForEqualTexts();
  const std::size_t longer = std::max(a.size(), b.size());
  const std::size_t pairs = m_mode == 1 ? 0 : CommonTokenPairs(tokensA, tokensB);
  const std::size_t chars = m_mode == 0 ? 0 : CommonChars(setA, setB);
  return FromCounts(pairs, chars, longer);
}

double CResemblance::Compare(std::string_view a, std::string_view b) {
  SplitTokens(a, m_tokens1);
  SplitTokens(b, m_tokens2);
  ToCharSet(a, m_set1);
  ToCharSet(b, m_set2);
  return CompareSets(a, b, m_tokens1, m_tokens2, m_set1, m_set2);
}

void CResemblance::SetWeights(double charWeight, double tokenWeight) {
  m_charWeight = charWeight;
  m_tokenWeight = tokenWeight;
}

void CResemblance::GetWeights(double& charWeight, double& tokenWeight) const {
  charWeight = m_charWeight;
  tokenWeight = m_tokenWeight;
}

// Small text searches shared by the token dictionaries and their loader.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace EventMapper::internal {

// The first place at or after `from` where `needle` occurs in `hay` (exact
// comparison), npos when none; the answer of std::string_view::find. Sixteen
// places are tested at once by the needle's first and last byte, and only
// the places where both are right are compared in full, so a text that
// holds the first byte often (a header holds many a 't') costs about as
// little as one that never does.
inline std::size_t findBytes(std::string_view hay, std::string_view needle,
                             std::size_t from = 0) {
  const std::size_t m = needle.size();
  if (m == 0) return from <= hay.size() ? from : std::string_view::npos;
  if (from >= hay.size() || hay.size() - from < m) return std::string_view::npos;
  const char* const base = hay.data();
  if (m == 1) {
    const void* found = std::memchr(base + from, needle[0], hay.size() - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - base)
                 : std::string_view::npos;
  }
  const std::size_t last = hay.size() - m;  // the last place a match may start
  const auto matchesAt = [&](std::size_t at) {
    return base[at + m - 1] == needle[m - 1] &&
           std::memcmp(base + at + 1, needle.data() + 1, m - 2) == 0;
  };
  std::size_t i = from;
#if defined(__SSE2__)
  // The places at + 0 .. at + 15 whose first and last byte are the needle's,
  // as bits; `at` starts no later than last - 15, so the second load ends at
  // or before the text's last byte.
  const auto candidates = [&](std::size_t at, __m128i head, __m128i tail) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + m - 1));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, head), _mm_cmpeq_epi8(b, tail))));
  };
  if (last - from >= 15) {
    const __m128i head = _mm_set1_epi8(needle[0]);
    const __m128i tail = _mm_set1_epi8(needle[m - 1]);
    for (; last - i >= 15; i += 16) {
      for (unsigned mask = candidates(i, head, tail); mask != 0; mask &= mask - 1) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
        if (std::memcmp(base + at + 1, needle.data() + 1, m - 2) == 0) return at;
      }
      if (i == last - 15) return std::string_view::npos;
    }
    // The last block ends at `last`; the places before i were tested.
    const std::size_t at = last - 15;
    for (unsigned mask = candidates(at, head, tail) & (~0u << (i - at)); mask != 0; mask &= mask - 1) {
      const std::size_t place = at + static_cast<std::size_t>(std::countr_zero(mask));
      if (std::memcmp(base + place + 1, needle.data() + 1, m - 2) == 0) return place;
    }
    return std::string_view::npos;
  }
#endif
  while (i <= last) {
    const void* found = std::memchr(base + i, needle[0], last - i + 1);
    if (found == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    if (matchesAt(at)) return at;
    i = at + 1;
  }
  return std::string_view::npos;
}

template <typename Char>
std::size_t findText(std::basic_string_view<Char> hay, std::basic_string_view<Char> needle,
                     std::size_t from = 0) {
  return hay.find(needle, from);
}
inline std::size_t findText(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  return findBytes(hay, needle, from);
}

// Non-overlapping occurrences of `needle` in `hay` (exact comparison); 0 for
// an empty needle.
template <typename Char>
std::size_t countOccurrences(std::basic_string_view<Char> hay,
                             std::basic_string_view<Char> needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = findText(hay, needle); pos != hay.npos;
       pos = findText(hay, needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace EventMapper::internal

// Small text searches shared by the token dictionaries and their loader.
#pragma once

#include <cstddef>
#include <string_view>

namespace EventMapper::internal {

// Non-overlapping occurrences of `needle` in `hay` (exact comparison); 0 for
// an empty needle.
template <typename Char>
std::size_t countOccurrences(std::basic_string_view<Char> hay,
                             std::basic_string_view<Char> needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != hay.npos;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

}  // namespace EventMapper::internal

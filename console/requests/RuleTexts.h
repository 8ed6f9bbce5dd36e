// How the rule pages show and store the texts of a rule item.
#pragma once

#include <string>
#include <string_view>

namespace RequestElemMap {

// The request-frequency rule for any target page, as stored and as shown.
inline constexpr std::string_view kAnyTargetPagesStored = "*any_target_pages*";
inline constexpr std::string_view kAnyTargetPagesShown = "any_target_pages";

// Whether a stored signature is the rule for any target page (without
// regard to case).
bool IsAnyTargetPages(std::string_view signature);
// The signature as the frequency list and dialog show it.
std::string ShownFrequencySignature(std::string_view signature);
// The signature to store for a typed text.
std::string StoredFrequencySignature(std::string_view typed);

// The Enable text of a weight: "no" for exactly "1", otherwise "yes".
std::string WeightToEnable(std::string_view weight);

// A frequency weight "requests:seconds:enable" and its three fields
// (missing fields read as "0", "0" and "yes").
std::string FrequencyWeight(int requests, int seconds, std::string_view enable);
struct FrequencyFields {
  std::string requests, seconds, enable;
};
FrequencyFields SplitFrequencyWeight(const std::string& weight);

}  // namespace RequestElemMap

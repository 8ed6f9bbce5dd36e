/*
 * Converts rule texts between their stored and displayed forms, and packs the numbers and Enable
 * flag of a frequency rule into one weight string and out again. The functions keep no state.
 */
#include "console/requests/RuleTexts.h"

#include <algorithm>
#include <cctype>

#include "Common/foundation/util.h"

namespace RequestElemMap {

namespace {

// The sizes are compared first because std::equal would otherwise read past a shorter b. The casts
// are needed since std::tolower is undefined for negative char values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool IsAnyTargetPages(std::string_view signature) {
  return EqualNoCase(signature, kAnyTargetPagesStored);
}

std::string ShownFrequencySignature(std::string_view signature) {
  return std::string(IsAnyTargetPages(signature) ? kAnyTargetPagesShown : signature);
}

// "Any_Target_Pages" becomes "*any_target_pages*"; a text typed with its asterisks passes
// unchanged.
std::string StoredFrequencySignature(std::string_view typed) {
  return std::string(EqualNoCase(typed, kAnyTargetPagesShown) ? kAnyTargetPagesStored : typed);
}

std::string WeightToEnable(std::string_view weight) { return weight == "1" ? "no" : "yes"; }

// 10, 60 and "no" give "10:60:no".
std::string FrequencyWeight(int requests, int seconds, std::string_view enable) {
  return std::to_string(requests) + ":" + std::to_string(seconds) + ":" + std::string(enable);
}

FrequencyFields SplitFrequencyWeight(const std::string& weight) {
  return {getColonField1(weight), getColonField2(weight), getColonField3(weight)};
}

}  // namespace RequestElemMap

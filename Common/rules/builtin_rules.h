// builtin_rules: the built-in mapping rules as a document text, for the
// programs that need the rules without a service to ask (tools, benchmarks,
// tests). The rule sets are the ones CMappingModel::RestoreDefaultSettings
// installs, over a minimal document whose address sets the caller chooses
// (the rules refer to the set "internal"; which addresses it holds changes
// which clients the classifier rules skip).
#pragma once

#include <string>
#include <string_view>

namespace builtin_rules {

// "internal" holding 10.0.0.0/8 and an empty "blocked".
inline constexpr std::string_view kInternalTenAndBlocked =
    "<ExcludeSet id=\"internal\" name=\"Internal\">"
    "<Range><Start>10.0.0.0</Start><End>10.255.255.255</End></Range></ExcludeSet>"
    "<ExcludeSet id=\"blocked\" name=\"Blocked\"/>";

// The built-in rules document with `excludeSets` (ExcludeSet elements) as
// its address sets. A failure to build it raises a _com_error.
std::u16string Document(std::string_view excludeSets = kInternalTenAndBlocked);

}  // namespace builtin_rules

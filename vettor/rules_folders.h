// Where callers may point the rules document's import, export and NewModel:
// only files inside the folders of the setting `RulesFolders` (REG_MULTI_SZ
// under Configuration; default "$QUILLMARCH_ROOT/rules").
#pragma once

#include <string>
#include <vector>

// The configured folders, each resolved (real path); folders that do not
// exist are left out.
std::vector<std::string> RulesFolders();

// Makes the default folder "$QUILLMARCH_ROOT/rules" (a folder of the system)
// when the setting names no folders of its own, so that exports and imports
// have a place from the start. A failure is logged.
void EnsureDefaultRulesFolder();

// The path to use when `path` names a file (existing or not) directly or
// below one of the folders: its folder resolved, its name not "." or "..",
// and not a link when it exists. Empty when the path is not allowed.
std::string ConfinedRulesPath(const std::string& path);

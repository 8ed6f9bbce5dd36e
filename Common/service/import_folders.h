// Which folders the log import may read: those whose real path lies inside
// one listed in the configuration value `LogImportFolders` (REG_MULTI_SZ,
// default /var/log/apache2).
#pragma once

#include <string>
#include <vector>

namespace IISLog {

inline constexpr const char* kLogImportFoldersValue = "LogImportFolders";
inline constexpr const char* kDefaultLogImportFolder = "/var/log/apache2";

std::vector<std::string> LogImportFolders();
// True when folder resolves (links followed) to a path inside one of the
// allowed folders (each resolved too).
bool IsImportFolderAllowed(const std::string& folder, const std::vector<std::string>& allowed);
bool IsImportFolderAllowed(const std::string& folder);

// The strings of a REG_MULTI_SZ value under the configuration key; empty
// when the value is missing or of another type.
std::vector<std::string> ReadMultiString(const char* valueName);

}  // namespace IISLog

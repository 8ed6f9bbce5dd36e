// Which folders the log import may read: those whose real path lies inside
// one listed in the configuration value `LogImportFolders` (REG_MULTI_SZ,
// default /var/log/apache2), or inside the folder the web site this
// installation runs writes its log into (web_site_config.h) when only root
// (or the service's account) can change that folder. A value that is there
// but empty allows nothing.
#pragma once

#include <string>
#include <vector>

namespace IISLog {

inline constexpr const char* kLogImportFoldersValue = "LogImportFolders";
inline constexpr const char* kDefaultLogImportFolder = "/var/log/apache2";

// The allowed folders, the web site's first.
std::vector<std::string> LogImportFolders();
// The web site's log folder when it may be read as root; empty otherwise
// (logged with the reason).
std::string TrustedSiteLogFolder();
// True when folder resolves (links followed) to a path inside one of the
// allowed folders (each resolved too).
bool IsImportFolderAllowed(const std::string& folder, const std::vector<std::string>& allowed);
bool IsImportFolderAllowed(const std::string& folder);

// The strings of a REG_MULTI_SZ value under the configuration key; empty
// when the value is missing or of another type.
std::vector<std::string> ReadMultiString(const char* valueName);

}  // namespace IISLog

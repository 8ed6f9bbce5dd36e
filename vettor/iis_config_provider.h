// Whether the web server runs the system's module, answered from the
// Apache host's configuration as the status query needs it:
//   - the extension counts as allowed when the main configuration (the
//     setting `ApacheConfig`, default "/etc/apache2/apache2.conf", with the
//     files its Include and IncludeOptional lines name) loads the host
//     module (a LoadModule line whose file is "mod_isapihost.so");
//   - a site (a <VirtualHost> section) maps its scripts to the module when
//     one of its IsapiModule lines names exactly "Brackwater.so" in the
//     module folder (one pair of double quotes around the path is removed);
//   - the count is the number of sites examined.
// The answer is true when the extension is allowed and a site maps to it.
#pragma once

#include <cstdint>
#include <string>

// The configuration file read (the setting, or the default).
std::string ApacheConfigFile();

// The answer for the status rule; the filter name is not used.
bool IsFilterRunning(const char* filterName);
// Both numbers are set to 0 first; the count is raised per site examined.
bool parseExtensions(std::int32_t* count, std::int32_t* second);

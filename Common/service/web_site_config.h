// Whether the web server runs the system's module, answered from the
// Apache host's configuration as the status query needs it:
//   - the configuration read is the one the web service runs with: under our
//     supervisor, the W3SVC service's registered command names it (`-f
//     FILE`, with its `-d`, `-D`, `-C` and `-c` arguments, as
//     ./quillmarch run registers Apache); otherwise the setting
//     `ApacheConfig`, default "/etc/apache2/apache2.conf". The files its
//     Include and IncludeOptional lines name are read with it; `${NAME}` is
//     replaced as Apache replaces it (a Define, else the environment), and
//     relative paths are taken from the ServerRoot;
//   - the extension counts as allowed when the configuration loads the host
//     module (a LoadModule line whose file is "mod_isapihost.so");
//   - a site maps its scripts to the module when one of its IsapiModule
//     lines names "Brackwater.so" in the module folder, or a file of that
//     name that exists (the copy a web server's workers load from a folder
//     they can enter); one pair of double quotes around the path is
//     removed. A line outside any <VirtualHost> is the main server's, which
//     every site without its own line inherits;
//   - the count is the number of sites examined: the main server and each
//     <VirtualHost> section.
// The answer is true when the extension is allowed and a site maps to it.
#pragma once

#include <cstdint>
#include <string>

// The configuration file read (see above).
std::string ApacheConfigFile();

// The folder of the web site's access log in that configuration: the folder
// of its first CustomLog line that names a file (relative to the
// ServerRoot, ${NAME} replaced); empty when none does or the configuration
// cannot be read. The log import offers and allows it (import_folders.h).
std::string WebSiteLogFolder();

// The answer for the status rule; the filter name is not used.
bool IsFilterRunning(const char* filterName);
// Both numbers are set to 0 first; the count is raised per site examined.
bool parseExtensions(std::int32_t* count, std::int32_t* second);

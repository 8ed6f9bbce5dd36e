/*
 * Reads the Apache configuration as text, following includes as they are met, and answers whether
 * the host module is loaded and some site maps to the system's module. One ScanState goes by
 * reference through ScanFile and ScanIncludes, which call each other, so what one file sets is
 * still there in the next. The allowed and mapped flags are only ever raised and are judged after
 * the whole scan, so a LoadModule line may come before or after the sites.
 */
#include "vettor/iis_config_provider.h"

#include <glob.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/apache2/apache2.conf";
constexpr const char* kHostModule = "mod_isapihost.so";
constexpr int kMaxIncludeDepth = 16;

struct ScanState {
  // Folder of the main configuration file; relative include patterns are resolved against it,
  // whichever file names them.
  std::string serverRoot;
  std::string modulePath;
  bool allowed = false;
  bool mapped = false;
  bool inSite = false;
  std::int32_t sites = 0;
};

// The words of a configuration line; a word in double quotes loses them.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // A # starts a comment only where a word would begin: a#b stays one word.
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      // A quote that is never closed takes the rest of the line.
      word = line.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? line.size() : end + 1;
    } else {
      const std::size_t end = line.find_first_of(" \t", i);
      word = line.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? line.size() : end;
    }
    words.push_back(word);
  }
  return words;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ScanFile(const std::string& path, ScanState& state, int depth);

void ScanIncludes(const std::string& pattern, ScanState& state, int depth) {
  const std::string full =
      !pattern.empty() && pattern[0] == '/' ? pattern : state.serverRoot + "/" + pattern;
  glob_t found{};
  if (glob(full.c_str(), 0, nullptr, &found) == 0) {
    // The result is dropped, so an included file that cannot be opened is passed over and the scan
    // goes on.
    for (std::size_t i = 0; i < found.gl_pathc; ++i) ScanFile(found.gl_pathv[i], state, depth + 1);
  }
  globfree(&found);
}

bool ScanFile(const std::string& path, ScanState& state, int depth) {
  // Ends the recursion of a file that includes itself: the main file is depth 0, and depth 16 is
  // the last one read.
  if (depth > kMaxIncludeDepth) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    const std::string directive = qm::AsciiToLower(words[0]);
    if (directive == "include" || directive == "includeoptional") {
      if (words.size() > 1) ScanIncludes(words[1], state, depth);
    } else if (directive == "loadmodule") {
      // Word 1 is the module's name and word 2 its file, compared without the folder.
      if (words.size() > 2 && BaseName(words[2]) == kHostModule) state.allowed = true;
    } else if (directive.rfind("<virtualhost", 0) == 0) {
      // Holds until the closing tag, also through an Include inside the section, because the
      // included file is scanned with the same state.
      state.inSite = true;
      ++state.sites;
    } else if (directive == "</virtualhost>") {
      state.inSite = false;
    } else if (directive == "isapimodule" && state.inSite) {
      if (words.size() > 1 && words[1] == state.modulePath) state.mapped = true;
    }
  }
  return true;
}

}  // namespace

std::string ApacheConfigFile() {
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("ApacheConfig");
  _variant_t value;
  const HRESULT hr = config.GetConfigParam(ns, name, _variant_t(kDefaultConfig), &value);
  if (FAILED(hr) || value.vt != VT_BSTR) return kDefaultConfig;
  return _bstr_t(value.bstrVal).str();
}

bool parseExtensions(std::int32_t* count, std::int32_t* second) {
  *count = 0;
  *second = 0;
  const std::string file = ApacheConfigFile();
  ScanState state;
  state.serverRoot = file.substr(0, file.rfind('/'));
  state.modulePath = qm::ModuleFolder() + "/Brackwater.so";
  HRESULT hr = S_OK;
  if (!ScanFile(file, state, 0)) {
    // At depth 0 the scan fails only when the main file could not be opened.
    hr = HRESULT_FROM_WIN32(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    g_Logger.logEvent(ProLogger::eError,
                      "Failed to open IIS Active Directory object, ErrorCode: = %x",
                      static_cast<unsigned>(hr));
  }
  *count = state.sites;
  g_Logger.debug("parseExtensions: Exit hRes: %#x ...", static_cast<unsigned>(hr));
  return SUCCEEDED(hr) && state.allowed && state.mapped;
}

bool IsFilterRunning(const char*) {
  std::int32_t count = 0, second = 0;
  return parseExtensions(&count, &second);
}

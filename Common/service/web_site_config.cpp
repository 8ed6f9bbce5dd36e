/*
 * Finds the configuration the web server runs with and scans it line by line to learn where the
 * site logs, how many sites it has, and whether the ISAPI host and the web module are both loaded.
 * ScanWebConfiguration takes the supervisor's registered command or else the configured file, and
 * feeds the -C lines, the file and the -c lines through ScanLine in that order. Includes recurse
 * through ScanFile, and all steps share one ScanState, so a Define or ServerRoot affects only the
 * lines after it. Each public query scans afresh; nothing is cached.
 */
#include "Common/service/web_site_config.h"

#include <glob.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace {

constexpr const char* kDefaultConfig = "/etc/apache2/apache2.conf";
constexpr const char* kHostModule = "mod_isapihost.so";
constexpr const char* kWebModule = "Brackwater.so";
// Stops files that include each other: the main file is depth 0, depth 16 is still read, and
// anything deeper is skipped.
constexpr int kMaxIncludeDepth = 16;

// One object serves the whole scan, included files too. allowed and mapped can only turn true,
// firstLog keeps its first value, and serverRoot and the defines take the latest one.
struct ScanState {
  std::string serverRoot;
  std::string modulePath;
  std::map<std::string, std::string> defines;
  bool allowed = false;
  bool mapped = false;
  bool inSite = false;
  std::int32_t sites = 0;
  std::string firstLog;  // the first CustomLog that names a file
};

// What the web service runs with: its configuration file and the
// directives its command line adds before and after it.
struct ApacheCommand {
  std::string file;
  std::string serverRoot;
  std::vector<std::string> defines;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

// ${NAME} as Apache replaces it: a Define, else the environment; an unknown
// name stays as written.
std::string Expand(const std::string& line, const ScanState& state) {
  // With A defined as /srv, "${A}/x" becomes "/srv/x". A "${" without a closing brace copies the
  // rest of the line unchanged.
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t open = line.find("${", i);
    const std::size_t close = open == std::string::npos ? open : line.find('}', open + 2);
    if (close == std::string::npos) {
      out.append(line, i, std::string::npos);
      break;
    }
    out.append(line, i, open - i);
    const std::string name = line.substr(open + 2, close - open - 2);
    const auto defined = state.defines.find(name);
    const char* environment = std::getenv(name.c_str());
    if (defined != state.defines.end()) {
      out += defined->second;
    } else if (environment != nullptr) {
      out += environment;
    } else {
      out.append(line, open, close + 1 - open);
    }
    // Scanning resumes behind the brace, so a "${" inside an inserted value is not expanded again.
    i = close + 1;
  }
  return out;
}

// The words of a configuration line; a word in double quotes loses them.
std::vector<std::string> Words(const std::string& line) {
  // `CustomLog "a b" common` gives three words. A "#" ends the line only where a word would begin,
  // and a quote without its partner takes the rest of the line.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string word;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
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

// Uses the ServerRoot known at this point of the scan, so the same relative path can resolve
// differently before and after a ServerRoot line.
std::string FromServerRoot(const std::string& path, const ScanState& state) {
  return !path.empty() && path[0] == '/' ? path : state.serverRoot + "/" + path;
}

// The module of the module folder, or a copy of it that the web server loads.
bool IsWebModule(const std::string& path, const ScanState& state) {
  // The module folder's own path matches by name alone; any other path must have the same file
  // name and be an existing regular file.
  if (path == state.modulePath) return true;
  struct stat st {};
  return BaseName(path) == kWebModule && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Declared early because files, includes and lines call each other in a circle.
bool ScanFile(const std::string& path, ScanState& state, int depth);

void ScanIncludes(const std::string& pattern, ScanState& state, int depth) {
  const std::string full = FromServerRoot(pattern, state);
  glob_t found{};
  // A pattern without matches or an unreadable file is passed over without an error, so Include
  // and IncludeOptional act alike here. Matches arrive sorted, which keeps the order of later
  // overrides fixed.
  if (glob(full.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) ScanFile(found.gl_pathv[i], state, depth + 1);
  }
  // Runs whether or not glob succeeded, which the zeroed structure allows.
  globfree(&found);
}

void ScanLine(const std::string& line, ScanState& state, int depth) {
  // Variables are replaced before the split, so a value with a space in it becomes two words
  // unless the line quotes it.
  const std::vector<std::string> words = Words(Expand(line, state));
  if (words.empty()) return;
  // Only the directive is lowered, since its case does not matter; paths and defined names keep
  // theirs.
  const std::string directive = qm::AsciiToLower(words[0]);
  if (directive == "include" || directive == "includeoptional") {
    if (words.size() > 1) ScanIncludes(words[1], state, depth);
  } else if (directive == "define") {
    if (words.size() > 1) state.defines[words[1]] = words.size() > 2 ? words[2] : std::string();
  } else if (directive == "serverroot") {
    if (words.size() > 1) state.serverRoot = words[1];
  } else if (directive == "loadmodule") {
    // The tag is matched by its beginning, so "<VirtualHost>" written without a space before the
    // bracket counts too.
    if (words.size() > 2 && BaseName(words[2]) == kHostModule) state.allowed = true;
  } else if (directive.rfind("<virtualhost", 0) == 0) {
    state.inSite = true;
    ++state.sites;
  } else if (directive == "</virtualhost>") {
    state.inSite = false;
  } else if (directive == "customlog") {
    // A piped log ("|program") names no file, nor does one whose ${NAME}
    // nothing defines.
    if (state.firstLog.empty() && words.size() > 1 && !words[1].empty() && words[1][0] != '|' &&
        words[1].find("${") == std::string::npos)
      state.firstLog = FromServerRoot(words[1], state);
  } else if (directive == "isapimodule") {
    if (words.size() > 1 && IsWebModule(FromServerRoot(words[1], state), state)) state.mapped = true;
  }
}

bool ScanFile(const std::string& path, ScanState& state, int depth) {
  if (depth > kMaxIncludeDepth) return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // A file with Windows line ends would otherwise leave a \r on the last word of each line and
    // spoil paths.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ScanLine(line, state, depth);
  }
  return true;
}

// Under our supervisor, the web service's registered command when it names
// its configuration with -f.
bool SupervisedApacheCommand(ApacheCommand* command) {
  const std::shared_ptr<qm::service::Backend> backend = qm::service::CurrentBackend();
  // False here and below means no usable command, and the callers then turn to ConfiguredFile.
  if (!backend || std::strcmp(backend->Name(), "supervisor") != 0) return false;
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE, qm::service::ServiceKeyPath("W3SVC"), KEY_READ) != ERROR_SUCCESS)
    return false;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  if (key.QueryValue("Arguments", &type, &data) != ERROR_SUCCESS || type != REG_MULTI_SZ) return false;
  std::vector<std::string> arguments;
  std::string current;
  for (const BYTE b : data) {
    if (b != 0) {
      current.push_back(static_cast<char>(b));
      continue;
    }
    // An empty string marks the end of the list, so whatever follows it is ignored.
    if (current.empty()) break;
    arguments.push_back(current);
    current.clear();
  }
  // Each option takes its value from the same word ("-fFILE") or the next.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word.size() < 2 || word[0] != '-') continue;
    const char option = word[1];
    if (std::strchr("fdDCc", option) == nullptr) continue;
    std::string value = word.substr(2);
    // "-f/a.conf" carries its value in the same word; for "-f" followed by "/a.conf" the index
    // moves on, so the value is not read again as an option.
    if (value.empty() && i + 1 < arguments.size()) value = arguments[++i];
    switch (option) {
      // A repeated -f or -d keeps the last value, while -D, -C and -c collect all of theirs in
      // order.
      case 'f': command->file = value; break;
      case 'd': command->serverRoot = value; break;
      case 'D': command->defines.push_back(value); break;
      case 'C': command->before.push_back(value); break;
      case 'c': command->after.push_back(value); break;
    }
  }
  // Only an absolute file path counts as naming the configuration.
  return !command->file.empty() && command->file[0] == '/';
}

std::string ConfiguredFile() {
  CIDSConfigHelper config;
  _bstr_t ns("Configuration"), name("ApacheConfig");
  _variant_t value;
  const HRESULT hr = config.GetConfigParam(ns, name, _variant_t(kDefaultConfig), &value);
  // A failed read or a value that is not a string gives the default path, so the caller always has
  // a file name to try.
  if (FAILED(hr) || value.vt != VT_BSTR) return kDefaultConfig;
  return _bstr_t(value.bstrVal).str();
}

}  // namespace

std::string ApacheConfigFile() {
  ApacheCommand command;
  return SupervisedApacheCommand(&command) ? command.file : ConfiguredFile();
}

namespace {

// The configuration the web service runs with, read as Apache reads it.
bool ScanWebConfiguration(ApacheCommand& command, ScanState& state) {
  if (!SupervisedApacheCommand(&command)) command.file = ConfiguredFile();
  const std::string& file = command.file;
  // Without -d the file's own folder is the starting root, /etc/apache2 for the default file,
  // until a ServerRoot line changes it.
  state.serverRoot = !command.serverRoot.empty() ? command.serverRoot : file.substr(0, file.rfind('/'));
  state.modulePath = qm::ModuleFolder() + "/" + kWebModule;
  // The lookup creates the name with an empty value, so ${NAME} expands to nothing instead of
  // staying as written.
  for (const std::string& name : command.defines) state.defines[name];
  for (const std::string& line : command.before) ScanLine(line, state, 0);
  // Only the main file has to open; an include that fails does not make the scan fail.
  if (!ScanFile(file, state, 0)) return false;
  state.inSite = false;
  for (const std::string& line : command.after) ScanLine(line, state, 0);
  return true;
}

}  // namespace

std::string WebSiteLogFolder() {
  ApacheCommand command;
  ScanState state;
  if (!ScanWebConfiguration(command, state) || state.firstLog.empty() || state.firstLog[0] != '/')
    return {};
  const std::size_t slash = state.firstLog.rfind('/');
  // "/srv/log/access.log" gives "/srv/log", and a log directly below the root gives "/" rather
  // than an empty string.
  return slash == 0 ? std::string("/") : state.firstLog.substr(0, slash);
}

// True needs three things: a completed scan, the host module loaded and the web module mapped. The
// count is set after any completed scan, even if the answer is false, and stays 0 when the main
// file cannot be opened.
bool parseExtensions(std::int32_t* count, std::int32_t* second) {
  *count = 0;
  *second = 0;
  ApacheCommand command;
  ScanState state;
  HRESULT hr = S_OK;
  if (!ScanWebConfiguration(command, state)) {
    // errno is read before any other call in this branch could change it; every cause but a
    // missing file is reported as access denied.
    hr = HRESULT_FROM_WIN32(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED);
    g_Logger.logEvent(ProLogger::eError,
                      "Failed to open IIS Active Directory object, ErrorCode: = %x",
                      static_cast<unsigned>(hr));
  } else {
    *count = state.sites + 1;  // the main server and each virtual host
  }
  g_Logger.debug("parseExtensions: Exit hRes: %#x ...", static_cast<unsigned>(hr));
  return SUCCEEDED(hr) && state.allowed && state.mapped;
}

// Answers from the configuration alone and ignores its argument; the two counts are needed only
// for the call.
bool IsFilterRunning(const char*) {
  std::int32_t count = 0, second = 0;
  return parseExtensions(&count, &second);
}

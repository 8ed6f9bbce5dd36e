/*
 * Opens documents and URLs in the manner of ShellExecute by choosing a program and starting it
 * detached. OpenWith checks the request, OpenCommandFor picks the command line, and the bound
 * ProgramStarter runs it. Console documents (.msc) go to the registered host or to an mmchost
 * found near the program; everything else goes to xdg-open from PATH. ShellExecuteA reports
 * success once the opener has started, while OpenDocumentChecked also watches it for a while and
 * treats an early failure as nothing having opened the document.
 */
#include "platform/shell/shell_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/base/hresult.h"
#include "platform/base/module_path.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/kernel/process.h"
#include "platform/registry/registry.h"

namespace {

class DetachedStarter final : public qm::shell::ProgramStarter {
 public:
  int Start(const std::vector<std::string>& argv) override {
    pid_t pid = 0;
    return qm::kernel::StartDetached(argv, pid);
  }
  // Sets exitCode to -2 when the program was still running at the end of the watch, which keeps
  // that case apart from a real exit code.
  int StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch,
                   int* exitCode) override {
    pid_t pid = 0;
    qm::kernel::DetachedWatch seen;
    const int error = qm::kernel::StartDetachedWatched(argv, watch, pid, seen);
    *exitCode = seen.ended ? seen.exitCode : -2;
    return error;
  }
};

DetachedStarter g_detached;
// Holds a non-null pointer at all times, since BindProgramStarter swaps null for g_detached;
// callers use it without a check. A bound starter is not owned here and must outlive its binding.
std::atomic<qm::shell::ProgramStarter*> g_starter{&g_detached};

// stat follows symbolic links, so a link to an executable file passes; a folder does not, even
// though its x bit is set.
bool isExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// "scheme://..." or "mailto:...": handed to xdg-open as it is.
bool isUrl(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon < 2) return false;  // "C:" or none
  // A scheme is a letter followed by letters, digits, '+', '-' or '.'. A path such as "/tmp/a:b"
  // fails at its first character.
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  // A well-formed scheme is not enough: "notes:1.txt" has none of the slashes and is not mailto,
  // so it stays a file name.
  return text.compare(colon, 3, "://") == 0 || qm::AsciiToLower(text.substr(0, colon)) == "mailto";
}

bool isConsoleDocument(const std::string& path) {
  return path.size() > 4 && qm::AsciiToLower(path.substr(path.size() - 4)) == ".msc";
}

constexpr const char* kConsoleClass = "MSCFile";
constexpr const char* kConsoleCommandKey = "MSCFile\\shell\\open\\command";

// The program registered for ".msc" documents, when it is an executable file.
std::string registeredConsoleHost() {
  // Two lookups: the default value of ".msc" names a class, and that class's open command names
  // the program.
  qm::registry::RegKey extension;
  std::string className;
  if (extension.Open(HKEY_CLASSES_ROOT, ".msc", KEY_READ) != ERROR_SUCCESS ||
      extension.QueryString("", &className) != ERROR_SUCCESS || className.empty()) {
    return {};
  }
  qm::registry::RegKey command;
  std::string program;
  if (command.Open(HKEY_CLASSES_ROOT, className + "\\shell\\open\\command", KEY_READ) != ERROR_SUCCESS ||
      command.QueryString("", &program) != ERROR_SUCCESS) {
    return {};
  }
  // The whole value is taken as one path, so a command line with arguments after the program does
  // not name an executable file and counts as no registration.
  return !program.empty() && program[0] == '/' && isExecutable(program) ? program : std::string();
}

// A usable registration wins; otherwise the first folder holding an executable mmchost does. An
// empty result means there is no host.
std::string findConsoleHost() {
  if (std::string registered = registeredConsoleHost(); !registered.empty()) return registered;
  const std::string candidates[] = {
      qm::ModuleFolder(),
      qm::FolderOf(qm::ProgramPath()),
      qm::FolderOf(qm::ThisModulePath()),
  };
  for (const auto& folder : candidates) {
    if (folder.empty()) continue;
    const std::string path = folder + "/mmchost";
    if (isExecutable(path)) return path;
  }
  return {};
}

std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With "/bin" the search finds no colon, end becomes 4 and the next start is 5, which ends the
  // loop. The <= lets an empty last entry through, and it is skipped below.
  while (start <= list.size()) {
    const auto end = std::min(list.find(':', start), list.size());
    const std::string folder = list.substr(start, end - start);
    // A relative entry ("", ".") would run whatever the current folder holds.
    if (!folder.empty() && folder[0] == '/') {
      const std::string candidate = folder + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// Takes off one surrounding pair; a lone quote character is shorter than two and stays.
std::string withoutQuotes(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

// What an opener that gave up at once is told apart as (no errno has it).
constexpr int kOpenerGaveUp = -1000;

// Refusals in OpenWith go through here, so the returned code and GetLastError agree.
std::intptr_t fail(std::intptr_t code) {
  SetLastError(static_cast<DWORD>(code));
  return code;
}

}  // namespace

namespace qm::shell {

// Returns the starter bound before, so a caller can put it back later.
ProgramStarter* BindProgramStarter(ProgramStarter* starter) {
  return g_starter.exchange(starter ? starter : &g_detached);
}

// Writes the two values registeredConsoleHost reads. The first error stops the sequence and is
// returned, with earlier steps left in place. Whether the program exists is not checked here but
// at each lookup.
LONG RegisterConsoleHost(const std::string& program) {
  if (program.empty() || program[0] != '/') return ERROR_INVALID_PARAMETER;
  qm::registry::RegKey extension;
  LONG rc = extension.Create(HKEY_CLASSES_ROOT, ".msc", KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) rc = extension.SetString("", kConsoleClass);
  qm::registry::RegKey command;
  if (rc == ERROR_SUCCESS) rc = command.Create(HKEY_CLASSES_ROOT, kConsoleCommandKey, KEY_ALL_ACCESS);
  if (rc == ERROR_SUCCESS) rc = command.SetString("", program);
  return rc;
}

std::string ConsoleHost() { return findConsoleHost(); }

// Answers an errno value, 0 for success; a program without an absolute path is refused before the
// starter sees it.
int StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return EINVAL;
  return g_starter.load()->Start(argv);
}

std::vector<std::string> OpenCommandFor(const std::string& document) {
  if (document.empty()) return {};
  if (isUrl(document)) {
    const std::string opener = findOnPath("xdg-open");
    if (opener.empty()) return {};
    return {opener, document};
  }
  std::error_code ec;
  // The started program receives a full path, so the document's name does not depend on its
  // working folder. The extension is tested on this form too.
  const std::string absolute = std::filesystem::absolute(document, ec).lexically_normal().string();
  if (ec) return {};
  const std::string program = isConsoleDocument(absolute) ? findConsoleHost() : findOnPath("xdg-open");
  if (program.empty()) return {};
  return {program, absolute};
}

}  // namespace qm::shell

namespace {

// ShellExecuteA's "open", with the opener started through `start`.
std::intptr_t OpenWith(const char* operation, const char* file, const char* parameters,
                       const std::function<int(const std::vector<std::string>&)>& start) {
  // A null or empty operation means "open"; other verbs are refused as having no association.
  if (operation && *operation && qm::AsciiToLower(operation) != "open") return fail(SE_ERR_NOASSOC);
  if (parameters && *parameters) return fail(ERROR_INVALID_PARAMETER);
  const std::string document = withoutQuotes(file ? file : "");
  if (document.empty()) return fail(SE_ERR_FNF);
  // A missing file is reported here, before any opener starts, since xdg-open's own failure would
  // come too late for ShellExecuteA. URLs have no file to test.
  if (!isUrl(document)) {
    struct stat st {};
    if (::stat(document.c_str(), &st) != 0) {
      return fail(errno == ENOTDIR ? SE_ERR_PNF : errno == EACCES ? SE_ERR_ACCESSDENIED : SE_ERR_FNF);
    }
  }
  const auto argv = qm::shell::OpenCommandFor(document);
  if (argv.empty()) return fail(SE_ERR_NOASSOC);
  const int error = start(argv);
  if (error == EACCES || error == EPERM) return fail(SE_ERR_ACCESSDENIED);
  // Tested before the general case below, which would report a missing file instead of a missing
  // association.
  if (error == kOpenerGaveUp) return fail(SE_ERR_NOASSOC);
  if (error != 0) return fail(SE_ERR_FNF);
  return 42;  // any value above 32 means success
}

}  // namespace

std::intptr_t ShellExecuteA(HWND, const char* operation, const char* file, const char* parameters,
                            const char*, int) {
  return OpenWith(operation, file, parameters,
                  [](const std::vector<std::string>& argv) { return g_starter.load()->Start(argv); });
}

// Exit code 0, or an opener still running when the watch ends, counts as opened and gives 42. An
// opener that exits with 3 in that time gives SE_ERR_NOASSOC.
std::intptr_t qm::shell::OpenDocumentChecked(const std::string& document,
                                             std::chrono::milliseconds watch) {
  return OpenWith("open", document.c_str(), nullptr, [watch](const std::vector<std::string>& argv) {
    int exitCode = -2;
    const int error = g_starter.load()->StartWatched(argv, watch, &exitCode);
    if (error != 0) return error;
    // Ended at once with a failure (-1: by a signal): nothing opened it.
    return exitCode == -2 || exitCode == 0 ? 0 : kOpenerGaveUp;
  });
}

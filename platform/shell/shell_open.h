// Opening a document the way the desktop does: the shell's "open" verb,
// kept in its Win32 shape (ShellExecute) over a program starter the process
// can bind.
//
// What it reproduces: "open" (or no verb) of a file or a URL; surrounding
// double quotes of the file are dropped; a console document (".msc", any
// case) opens in the console host `mmchost`, anything else with the
// desktop's `xdg-open`; the answer is greater than 32 on success, else the
// error number (ERROR_FILE_NOT_FOUND for a missing file, SE_ERR_NOASSOC when
// no program can open it), which GetLastError gives too.
//
// What it leaves out: other verbs ("print", "edit"), parameters and working
// folders (a document is opened with nothing beside it), show-window states.
//
// Safety: the document reaches the program as one argument of an argument
// vector, never through a shell; a file is passed as an absolute path, so a
// name that begins with "-" is never read as an option. The program runs
// detached (qm::kernel::StartDetached): the caller neither waits for it nor
// reaps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/shell/export.h"
#include "platform/ui/ui_types.h"

// ShellExecute's error answers (all 32 or less).
inline constexpr std::intptr_t SE_ERR_FNF = 2;
inline constexpr std::intptr_t SE_ERR_PNF = 3;
inline constexpr std::intptr_t SE_ERR_ACCESSDENIED = 5;
inline constexpr std::intptr_t SE_ERR_NOASSOC = 31;

namespace qm::shell {

// Where an opened document's program is started. The process's starter
// runs it detached; tests bind one that records the argument vectors.
class QM_SHELL_API ProgramStarter {
 public:
  virtual ~ProgramStarter() = default;
  // Starts argv[0] (a path) with argv; 0 or an errno.
  virtual int Start(const std::vector<std::string>& argv) = 0;
  // Starts it and waits up to `watch` for it to end: *exitCode is its exit
  // status when it ended in that time (-1 by a signal), else it stays
  // unset (-2 for "still running"). 0 or an errno. By default: Start, and
  // the program is taken to run on.
  virtual int StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch,
                           int* exitCode) {
    (void)watch;
    *exitCode = -2;
    return Start(argv);
  }
};

// Binds the process's starter (null: the detached one again); answers the
// previous binding. The caller keeps `starter` alive while bound.
QM_SHELL_API ProgramStarter* BindProgramStarter(ProgramStarter* starter);

// The argument vector that opens document (a path or a URL): the console
// host for a ".msc" file, xdg-open for the rest. Empty when the program is
// not found. Paths are made absolute; nothing is checked for existence.
// The console host is the one registered for ".msc" documents (see
// RegisterConsoleHost), else "mmchost" in the module folder
// (QUILLMARCH_PREFIX), beside the running program or beside this library;
// xdg-open is looked for along PATH (absolute entries only).
QM_SHELL_API std::vector<std::string> OpenCommandFor(const std::string& document);

// Registers program (an absolute path) as the one that opens console
// documents: HKEY_CLASSES_ROOT ".msc" names the class "MSCFile", whose
// "shell\open\command" default value is the program's path (the document
// is its one argument). A registered program that is not an executable file
// is passed over. A Win32 error code.
QM_SHELL_API LONG RegisterConsoleHost(const std::string& program);

// The console host for console documents, as OpenCommandFor finds it; empty
// when there is none.
QM_SHELL_API std::string ConsoleHost();

// Starts argv (argv[0] an absolute path) with the process's starter, as
// ShellExecuteA does; 0 or an errno.
QM_SHELL_API int StartProgram(const std::vector<std::string>& argv);

// Opens a document as ShellExecuteA's "open" does and watches the program
// that opens it for up to `watch`: an opener that ends in that time with a
// status other than 0 found nothing to open it with (the desktop's opener
// with no browser), which is SE_ERR_NOASSOC as when no opener exists; one
// that ends with 0, or runs on, opened it (above 32). For callers that must
// tell the user where a document is when nothing shows it.
QM_SHELL_API std::intptr_t OpenDocumentChecked(const std::string& document,
                                               std::chrono::milliseconds watch);

}  // namespace qm::shell

// Opens file with its program (see above). owner, parameters and directory
// are accepted for the call's shape and not used; parameters must be empty
// or null (ERROR_INVALID_PARAMETER otherwise). Thread-safe.
QM_SHELL_API std::intptr_t ShellExecuteA(HWND owner, const char* operation, const char* file,
                                         const char* parameters, const char* directory,
                                         int show);

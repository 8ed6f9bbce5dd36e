// Message boxes and the pickers: file open/save, folder, computer (an input
// box for a host name) and credentials (for an HTTP 401 or 407).
//
// The Pickers interface is what a binding implements: the Qt forms in
// programs, the scripted recording one (platform/ui/testing) in tests. It
// only asks the user; the rules around the answer (default extension,
// must-exist, overwrite prompt) are applied here, once, by the Run* calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/export.h"
#include "platform/ui/ui_types.h"

// GetOpenFileName / GetSaveFileName flags that are kept.
inline constexpr DWORD OFN_READONLY = 0x00000001u;
inline constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002u;
inline constexpr DWORD OFN_HIDEREADONLY = 0x00000004u;
inline constexpr DWORD OFN_NOCHANGEDIR = 0x00000008u;
inline constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800u;
inline constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000u;
inline constexpr DWORD OFN_CREATEPROMPT = 0x00002000u;
inline constexpr DWORD OFN_EXPLORER = 0x00080000u;

inline constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001u;
inline constexpr UINT BIF_BROWSEFORCOMPUTER = 0x1000u;

namespace qm::ui {

struct MessageBoxRequest {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = MB_OK;  // buttons | icon | default button | modality
  // MB_TASKMODAL: modal to the whole application; otherwise to the owner only.
  bool taskModal() const { return (type & MB_TASKMODAL) != 0; }
};

struct FileFilter {
  std::string description;  // "Log Files (*.log)"
  std::string patterns;     // "*.log;*.txt"
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

// "Desc|*.a|Desc 2|*.b;*.c||" (the "|" form) into its pairs; a trailing
// description without patterns is dropped.
QM_UI_API std::vector<FileFilter> ParseFileFilters(std::string_view filter);

struct FileDialogRequest {
  HWND owner = nullptr;
  bool save = false;  // false: open
  std::string title;
  std::vector<FileFilter> filters;
  int filterIndex = 1;      // 1-based, as in the Win32 structure
  std::string defaultExt;   // without the dot; appended to a name without an extension
  std::string fileName;     // the initial name
  std::string initialDir;
  DWORD flags = 0;          // OFN_*
};

struct FileDialogResult {
  std::string path;
  int filterIndex = 1;
};

struct FolderRequest {
  HWND owner = nullptr;
  std::string title;
  std::string initialDir;
  UINT flags = 0;  // BIF_*
};

struct ComputerRequest {
  HWND owner = nullptr;
  std::string title;
  std::string prompt;
  std::string initial;
};

struct CredentialsRequest {
  HWND owner = nullptr;
  std::string server;  // host (and port) that asked
  std::string realm;
  bool proxy = false;  // 407 from a proxy rather than 401 from the server
  std::string userName;  // the name to offer
};

struct Credentials {
  std::string userName;
  std::string password;  // never logged
};

class QM_UI_API Pickers {
 public:
  virtual ~Pickers() = default;
  // Answers IDOK, IDCANCEL, IDYES, IDNO ... (a button of the box's type).
  virtual int ShowMessageBox(const MessageBoxRequest& request) = 0;
  // The path the user chose, or nothing when cancelled.
  virtual std::optional<FileDialogResult> ChooseFile(const FileDialogRequest& request) = 0;
  virtual std::optional<std::string> ChooseFolder(const FolderRequest& request) = 0;
  virtual std::optional<std::string> ChooseComputer(const ComputerRequest& request) = 0;
  virtual std::optional<Credentials> PromptCredentials(const CredentialsRequest& request) = 0;
  // Whether a path exists (the test implementation answers from its script).
  virtual bool FileExists(const std::string& path);
};

// What a user who cancels answers a message box of this type: IDCANCEL where
// it has a Cancel button, IDABORT for Abort/Retry/Ignore, IDNO for Yes/No,
// IDOK otherwise.
QM_UI_API int CancelAnswer(UINT type);

// Binds the process's pickers (null: the built-in one, which logs each
// request, answers a message box with IDCANCEL where it has a Cancel button,
// IDNO for Yes/No and IDOK otherwise, and cancels every picker); answers the
// previous one.
QM_UI_API Pickers* BindPickers(Pickers* pickers);
QM_UI_API Pickers& CurrentPickers();

// The file dialog with its rules: the default extension is added to a name
// without one; with OFN_FILEMUSTEXIST (open) a missing file is reported and
// the user asked again; with OFN_OVERWRITEPROMPT (save) an existing file is
// confirmed with a Yes/No box and No asks again.
QM_UI_API std::optional<FileDialogResult> RunFileDialog(const FileDialogRequest& request);
QM_UI_API std::optional<std::string> RunFolderPicker(const FolderRequest& request);
QM_UI_API std::optional<std::string> RunComputerPicker(const ComputerRequest& request);
QM_UI_API std::optional<Credentials> RunCredentialsPrompt(const CredentialsRequest& request);

}  // namespace qm::ui

// The message box of the bound pickers.
QM_UI_API int MessageBox(HWND owner, const char* text, const char* caption, UINT type);

/*
 * Routes each request to the bound Pickers, or to a fallback that logs and cancels, and wraps the
 * file dialog in a loop that checks what the user chose. The binding is one atomic pointer, read
 * when a request starts: a rebind affects later requests, while a running file dialog keeps the
 * object it began with. That object must therefore outlive the dialog.
 */
#include "platform/ui/pickers.h"

#include <atomic>
#include <filesystem>

#include "platform/ui/window.h"

namespace qm::ui {
namespace {

// Asks nobody: logs each request and answers as a user who cancels.
class HeadlessPickers : public Pickers {
 public:
  int ShowMessageBox(const MessageBoxRequest& request) override {
    Diagnostic("message box without a user interface: " + request.caption + ": " + request.text);
    return CancelAnswer(request.type);
  }
  std::optional<FileDialogResult> ChooseFile(const FileDialogRequest&) override {
    Diagnostic("file dialog without a user interface: cancelled");
    return std::nullopt;
  }
  std::optional<std::string> ChooseFolder(const FolderRequest&) override {
    Diagnostic("folder picker without a user interface: cancelled");
    return std::nullopt;
  }
  std::optional<std::string> ChooseComputer(const ComputerRequest&) override {
    Diagnostic("computer picker without a user interface: cancelled");
    return std::nullopt;
  }
  std::optional<Credentials> PromptCredentials(const CredentialsRequest&) override {
    Diagnostic("credentials prompt without a user interface: cancelled");
    return std::nullopt;
  }
};

HeadlessPickers g_headless;
std::atomic<Pickers*> g_pickers{nullptr};

// Decides whether the default extension is added. "report.v2" counts as having one and stays as it
// is; "report" and "report." count as having none.
bool HasExtension(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_extension() && p.extension() != ".";
}

}  // namespace

int CancelAnswer(UINT type) {
  // The mask drops the icon, default-button and modality bits, so MB_YESNO | MB_ICONWARNING
  // matches MB_YESNO and gives IDNO.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
      return IDCANCEL;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    case MB_YESNO:
      return IDNO;
    default:
      return IDOK;
  }
}

bool Pickers::FileExists(const std::string& path) {
  // With an error code the call does not throw: a path that can't be examined answers false, and
  // so does a directory.
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

Pickers* BindPickers(Pickers* pickers) { return g_pickers.exchange(pickers); }

Pickers& CurrentPickers() {
  Pickers* p = g_pickers.load();
  return p != nullptr ? *p : g_headless;
}

std::vector<FileFilter> ParseFileFilters(std::string_view filter) {
  std::vector<FileFilter> out;
  // Each pass takes one pair. "Logs|*.log|All|*.*||" leaves "All|*.*||", then "|", whose empty
  // description ends the loop. The closing bars are optional, since a last pattern without a bar
  // empties the filter.
  while (!filter.empty()) {
    size_t bar = filter.find('|');
    std::string_view description = filter.substr(0, bar);
    if (bar == std::string_view::npos || description.empty()) {
      break;
    }
    filter.remove_prefix(bar + 1);
    bar = filter.find('|');
    std::string_view patterns = filter.substr(0, bar);
    filter = bar == std::string_view::npos ? std::string_view() : filter.substr(bar + 1);
    if (patterns.empty()) {
      break;
    }
    out.push_back(FileFilter{std::string(description), std::string(patterns)});
  }
  return out;
}

std::optional<FileDialogResult> RunFileDialog(const FileDialogRequest& request) {
  Pickers& pickers = CurrentPickers();
  FileDialogRequest ask = request;
  // Without a title of its own the dialog says what it does, as the
  // system's file dialogs do.
  if (ask.title.empty()) ask.title = request.save ? "Save As" : "Open";
  // Each round ends in a cancel, an accepted path or another question. The rules read the caller's
  // request; ask differs only in its title and in the name offered again.
  for (;;) {
    std::optional<FileDialogResult> chosen = pickers.ChooseFile(ask);
    if (!chosen || chosen->path.empty()) {
      return std::nullopt;
    }
    // The extension goes on before the existence checks, so they test the final name: "report"
    // with "log" is looked up as "report.log".
    if (!request.defaultExt.empty() && !HasExtension(chosen->path)) {
      chosen->path += "." + request.defaultExt;
    }
    std::string name = std::filesystem::path(chosen->path).filename().string();
    if (!request.save && (request.flags & OFN_FILEMUSTEXIST) != 0 && !pickers.FileExists(chosen->path)) {
      MessageBoxRequest box{request.owner,
                            name + "\nFile not found.\nPlease verify the correct file name was given.",
                            request.title.empty() ? std::string("Open") : request.title, MB_OK | MB_ICONWARNING};
      pickers.ShowMessageBox(box);
      // The dialog reopens with the rejected path, including an added extension, so the user can
      // correct it.
      ask.fileName = chosen->path;
      continue;
    }
    if (request.save && (request.flags & OFN_OVERWRITEPROMPT) != 0 && pickers.FileExists(chosen->path)) {
      MessageBoxRequest box{request.owner, name + " already exists.\nDo you want to replace it?",
                            request.title.empty() ? std::string("Save As") : request.title,
                            MB_YESNO | MB_ICONWARNING};
      // Only Yes accepts the path; closing the box counts as No and asks again.
      if (pickers.ShowMessageBox(box) != IDYES) {
        ask.fileName = chosen->path;
        continue;
      }
    }
    return chosen;
  }
}

std::optional<std::string> RunFolderPicker(const FolderRequest& request) {
  return CurrentPickers().ChooseFolder(request);
}

std::optional<std::string> RunComputerPicker(const ComputerRequest& request) {
  return CurrentPickers().ChooseComputer(request);
}

std::optional<Credentials> RunCredentialsPrompt(const CredentialsRequest& request) {
  return CurrentPickers().PromptCredentials(request);
}

}  // namespace qm::ui

int MessageBox(HWND owner, const char* text, const char* caption, UINT type) {
  // An owner that is no longer a window becomes null, leaving the box without an owner. A null
  // caption becomes "Error", but an empty one stays empty.
  qm::ui::MessageBoxRequest request{IsWindow(owner) ? owner : nullptr, text != nullptr ? text : "",
                                    caption != nullptr ? caption : "Error", type};
  return qm::ui::CurrentPickers().ShowMessageBox(request);
}

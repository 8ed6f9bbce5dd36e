// The Qt forms of the message box and the pickers (platform/ui/pickers.h):
// QMessageBox, QFileDialog, an input box for a computer name and a small
// dialog for credentials. They only ask; the rules around the answers
// (default extension, must-exist, overwrite prompt) stay in the core's Run*
// calls, so the Qt file dialog never confirms or checks on its own.
//
// Modality: a message box with MB_TASKMODAL blocks the whole application;
// every other form is modal to its owner's window only (nothing when the
// owner has none). GUI thread only.
#pragma once

#include "platform/ui/pickers.h"
#include "platform/ui/qt/export.h"

class QWidget;

namespace qm::ui::qt {

class QtDialogHost;

class QM_UI_QT_API QtPickers final : public Pickers {
 public:
  // `host` finds the owners' windows. Binds itself as the process's pickers
  // and gives the previous ones back when destroyed.
  explicit QtPickers(const QtDialogHost& host);
  ~QtPickers() override;
  QtPickers(const QtPickers&) = delete;
  QtPickers& operator=(const QtPickers&) = delete;

  int ShowMessageBox(const MessageBoxRequest& request) override;
  std::optional<FileDialogResult> ChooseFile(const FileDialogRequest& request) override;
  std::optional<std::string> ChooseFolder(const FolderRequest& request) override;
  std::optional<std::string> ChooseComputer(const ComputerRequest& request) override;
  std::optional<Credentials> PromptCredentials(const CredentialsRequest& request) override;

 private:
  QWidget* Owner(HWND hwnd) const;
  const QtDialogHost& m_host;
  Pickers* m_previous = nullptr;
};

// The QFileDialog name filter of a filter ("Log Files (*.log)" with
// "*.log;*.txt" -> "Log Files (*.log) (*.log *.txt)").
QM_UI_QT_API std::string QtNameFilter(const FileFilter& filter);

}  // namespace qm::ui::qt

// Pickers for tests: each request is recorded, and answered from a queue of
// scripted answers for its kind (an empty queue answers as the user who
// cancels: IDCANCEL / IDNO / IDOK for message boxes as the box allows,
// nothing for pickers).
#pragma once

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/pickers.h"

namespace qm::ui::testing {

class ScriptedPickers : public Pickers {
 public:
  // Answers, in order of use.
  std::deque<int> messageBoxAnswers;
  std::deque<std::optional<FileDialogResult>> fileAnswers;
  std::deque<std::optional<std::string>> folderAnswers;
  std::deque<std::optional<std::string>> computerAnswers;
  std::deque<std::optional<Credentials>> credentialAnswers;
  // Paths that FileExists answers true for.
  std::set<std::string> existingFiles;

  // What was asked, in order.
  std::vector<MessageBoxRequest> messageBoxes;
  std::vector<FileDialogRequest> fileRequests;
  std::vector<FolderRequest> folderRequests;
  std::vector<ComputerRequest> computerRequests;
  std::vector<CredentialsRequest> credentialRequests;

  int ShowMessageBox(const MessageBoxRequest& request) override;
  std::optional<FileDialogResult> ChooseFile(const FileDialogRequest& request) override;
  std::optional<std::string> ChooseFolder(const FolderRequest& request) override;
  std::optional<std::string> ChooseComputer(const ComputerRequest& request) override;
  std::optional<Credentials> PromptCredentials(const CredentialsRequest& request) override;
  bool FileExists(const std::string& path) override;
};

}  // namespace qm::ui::testing

/*
 * Answers a request at once by recording it and then taking the oldest scripted answer of its
 * kind. The record comes first, so a test also sees the requests it had no answer for. FileExists
 * leaves no record and uses nothing up.
 */
#include "platform/ui/testing/scripted_pickers.h"

namespace qm::ui::testing {

namespace {

// An empty queue and a queued nullopt give the same result, but only the second uses up an entry:
// queue nullopt and then a value to cancel the first request and answer the second.
template <class T>
std::optional<T> Next(std::deque<std::optional<T>>& answers) {
  if (answers.empty()) {
    return std::nullopt;
  }
  std::optional<T> answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}

}  // namespace

int ScriptedPickers::ShowMessageBox(const MessageBoxRequest& request) {
  messageBoxes.push_back(request);
  if (messageBoxAnswers.empty()) {
    return CancelAnswer(request.type);
  }
  int answer = messageBoxAnswers.front();
  messageBoxAnswers.pop_front();
  return answer;
}

std::optional<FileDialogResult> ScriptedPickers::ChooseFile(const FileDialogRequest& request) {
  fileRequests.push_back(request);
  return Next(fileAnswers);
}

std::optional<std::string> ScriptedPickers::ChooseFolder(const FolderRequest& request) {
  folderRequests.push_back(request);
  return Next(folderAnswers);
}

std::optional<std::string> ScriptedPickers::ChooseComputer(const ComputerRequest& request) {
  computerRequests.push_back(request);
  return Next(computerAnswers);
}

std::optional<Credentials> ScriptedPickers::PromptCredentials(const CredentialsRequest& request) {
  credentialRequests.push_back(request);
  return Next(credentialAnswers);
}

bool ScriptedPickers::FileExists(const std::string& path) { return existingFiles.count(path) != 0; }

}  // namespace qm::ui::testing

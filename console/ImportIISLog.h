// Import of existing web-server logs into a server's training data: the
// import dialog (template 166) that counts, imports and watches the run the
// service performs, and the training-duration dialog (template 1172) that
// raises the training limit.
#pragma once

#include <cstdint>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "platform/ui/dialog.h"

extern const qm::ui::DialogTemplate kImportIISLogTemplate;
extern const qm::ui::DialogTemplate kTrainingDurationTemplate;

namespace IISLog {

inline constexpr int IDD_IMPORT_IIS_LOG = 166;
inline constexpr int IDC_LOG_FOLDER = 300;
inline constexpr int IDC_BROWSE_FOLDER = 333;
inline constexpr int IDC_EVENTS_IN_LOG = 251;
inline constexpr int IDC_CALCULATE = 330;
inline constexpr int IDC_EVENTS_IN_DB = 250;
inline constexpr int IDC_DB_SIZE = 331;
inline constexpr int IDC_CHANGE_SIZE = 332;
inline constexpr int IDC_EVENTS_TO_ADD = 253;
inline constexpr int IDC_IMPORT_STATUS = 314;
inline constexpr int IDD_TRAINING_DURATION = 1172;
inline constexpr int IDC_TRAINING_EVENTS = 211;
inline constexpr UINT_PTR kPollTimer = 1;
inline constexpr UINT kPollMs = 1000;

// The folder the import offers first: the local web server's log folder.
std::string DefaultLogFolder();

class CImportIISLog : public qm::ui::Dialog {
 public:
  // `pComp` is the computer's connected client (may be null); not owned.
  explicit CImportIISLog(CIDSAdminConfig* pComp, HWND owner = nullptr);

  const std::string& Folder() const { return m_folder; }
  // Whether the client's service runs on this computer (its folder settings
  // can then be read here).
  bool IsLocalService() const;
  std::int64_t EventsInDatabase() const { return m_eventsInDb; }
  std::int32_t DatabaseSize() const { return m_dbSize; }
  bool PollTimerRunning() const { return m_timer != 0; }

  // Counts the events in the training database and reads the training
  // limit; -1 for a value that could not be read.
  void UpdateTrainingData();

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;

 private:
  void OnImport();
  void OnCalculate();
  void OnChangeSize();
  void OnBrowse();
  // Asks the service for a run on the folder; a refusal is shown with its
  // reason and answers false.
  bool StartRun(std::int32_t simulate);
  // Reads the service's import status and sets the buttons from it.
  void PollStatus();
  void StartTimer();
  void StopTimer();
  void DisableActions();
  void SetItemText(int id, const std::string& text);
  std::string ItemText(int id) const;
  void EnableItem(int id, bool enable);

  CIDSAdminConfig* m_pComp;
  UINT_PTR m_timer = 0;
  std::string m_folder;
  std::int64_t m_eventsInDb = -1;
  std::int32_t m_dbSize = -1;
};

class CTrainigDuration : public qm::ui::Dialog {
 public:
  static constexpr std::uint32_t kLimit = 10000;

  explicit CTrainigDuration(std::uint32_t size, HWND owner = nullptr);
  // The size given, or the accepted entry after OK.
  std::uint32_t Size() const { return m_size; }

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;

 private:
  std::uint32_t m_size;
};

}  // namespace IISLog

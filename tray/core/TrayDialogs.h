// The tray's dialogs as presenters over the window layer's control model:
// the security alert (108), the recent alerts (209), the attention notice
// (218), the login for another computer (217), the import statuses (220),
// the alert log (210) and the About box (10001). Each is modeless, owned by
// the listener window, so several stay usable at once and none runs a loop
// of its own. They read the manager's state when they open and when a
// message says it changed, and write it back only through the manager.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "tray/core/CTrayIconManager.h"

namespace tray {

// Control and dialog ids.
inline constexpr int IDD_IISADMIN = 108;
inline constexpr int IDC_ACTION = 201;
inline constexpr int IDC_STATUS = 202;
inline constexpr int IDC_DETAILS = 203;
inline constexpr int IDC_EVENT_GROUP = 204;
inline constexpr int IDC_FIRST_TIME = 206;
inline constexpr int IDC_PICTURE = 207;
inline constexpr int IDC_TARGET_COMPUTER = 211;
inline constexpr int IDC_TRUSTED = 212;
inline constexpr int IDB_TRUSTED = 213;  // the picture of button 212
inline constexpr int IDC_TARGET_LABEL = 215;
inline constexpr int IDC_TARGET_TEXT = 216;
inline constexpr int IDC_ACKNOWLEDGE = 222;

inline constexpr int IDD_RECENT_ALERTS = 209;
inline constexpr int IDC_RECENT_LIST = 210;
inline constexpr int IDD_ATTENTION = 218;
inline constexpr int IDC_ATTENTION_TEXT = 221;
inline constexpr int IDD_LOGIN = 217;
inline constexpr int IDC_LOGIN_USER = 219;
inline constexpr int IDC_LOGIN_PASSWORD = 222;
inline constexpr int IDD_IMPORT_STATUS = 220;
inline constexpr int IDC_IMPORT_LIST = 224;
inline constexpr int IDD_LOG = 210;
inline constexpr int IDC_LOG_LIST = 217;
inline constexpr int IDD_ABOUT = 10001;
inline constexpr int IDC_ABOUT_TEXT = 10003;
inline constexpr int IDC_ABOUT_ADDRESS = 10004;

inline constexpr std::size_t kRecentAlertLines = 20;

// The texts of the tray's string table.
namespace text {
inline constexpr const char* kProduct = "Quillmarch NX";
inline constexpr const char* kSecurityAlert = "Security Alert";  // 103
inline constexpr const char* kStartIIS = "Start IIS";            // 107
inline constexpr const char* kStopIIS = "Stop IIS";              // 108
inline constexpr const char* kRestartIIS = "Restart IIS";        // 109
inline constexpr const char* kIISStoppedHint =
    "IIS Stopped!\n\nTo start IIS, select the <Start IIS> button below.";  // 110
inline constexpr const char* kStopHint =
    "To Stop Web services, select the <Stop IIS> button below. To acknowledge the event without additional "
    "action, select <OK>.";                                       // 111
inline constexpr const char* kComputer = "Computer";              // 112
inline constexpr const char* kStarting = "Starting IIS...";       // 113
inline constexpr const char* kRestarted = "IIS Restarted.";       // 114
inline constexpr const char* kStopping = "Stopping IIS...";       // 115
inline constexpr const char* kStopped = "IIS Stopped.";           // 116
inline constexpr const char* kCouldNotStop = "Couldn't stop IIS.";    // 117
inline constexpr const char* kCouldNotStart = "Couldn't start IIS.";  // 118
inline constexpr const char* kStatus = "Status";                  // 120
// Asked before the web service is stopped or restarted ("%1": the computer).
inline constexpr const char* kAskStop =
    "Do you really want to stop the web service on \"%1\"? Its sites do not answer until it is started again.";
inline constexpr const char* kAskRestart =
    "Do you really want to restart the web service on \"%1\"? Its sites do not answer while it restarts.";
}  // namespace text

// Button 212 of a dialog made from template 108 as it is shown: its picture
// (bitmap 213 of the program) at the picture's own size, the button made
// that size and its frame; a picture nobody drew leaves the template's size.
void ShowTrustedPicture(qm::ui::Dialog& dialog);

// Dialog 108: the latest alert, IIS control on a target computer,
// acknowledgement and classification as trusted.
class CIISAdminDialog : public qm::ui::Dialog {
 public:
  // Asks for an account for a target (dialog 217), then calls back with it
  // (nothing after Cancel). Set by whoever opens the dialog.
  using LoginAsk = std::function<void(const std::string& machine,
                                      std::function<void(std::optional<std::pair<std::string, std::string>>)>)>;

  CIISAdminDialog(CTrayIconManager& manager, LoginAsk askLogin);
  // The window was closed (IDCANCEL or acknowledgement).
  std::function<void()> onClosed;

  int SelectedAction() const;
  int SelectedTarget() const;

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;

 private:
  void ShowNewTexts();
  void SetAction(int action);
  void OnActionChanged();
  void OnTargetChanged();
  void OnRun();
  void RunAction(std::size_t target, int action);
  void OnAcknowledge();
  void OnTrusted();
  void Close(INT_PTR result);
  void ShowFailure(HRESULT hr, const char* text);
  // Stop and restart take the target's sites down: true when the operator
  // agrees (start asks nothing).
  bool ConfirmAction(std::size_t target, int action);
  void EnableTrusted(bool enable);

  CTrayIconManager& m_manager;
  LoginAsk m_askLogin;
  bool m_singleServer = true;
};

// Dialog 209: the newest 20 recent-alert lines, newest first.
class CRecentAlertsDialog : public qm::ui::Dialog {
 public:
  CRecentAlertsDialog(CTrayIconManager& manager, std::string firstLine);
  void AddLine(const std::string& line);
  std::function<void()> onClosed;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  CTrayIconManager& m_manager;
  std::string m_firstLine;
};

// Dialog 218: the alert database of a computer fell back to its local one.
class CAttentionDialog : public qm::ui::Dialog {
 public:
  explicit CAttentionDialog(CTrayIconManager& manager);
  std::function<void()> onClosed;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  CTrayIconManager& m_manager;
};

// Dialog 217: an account for another computer. The password never leaves
// this exchange but through the callback, and the edit is emptied.
class CLoginDlg : public qm::ui::Dialog {
 public:
  using Done = std::function<void(std::optional<std::pair<std::string, std::string>>)>;
  CLoginDlg(std::string machine, Done done);

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  std::string m_machine;
  Done m_done;
};

// Dialog 220: one row per computer (without case), the latest first.
class CIISImportNotifyDialog : public qm::ui::Dialog {
 public:
  explicit CIISImportNotifyDialog(std::string firstStatus);
  // "computer:status"; ignored without a ":" or with it first.
  void AddStatus(const std::string& status);
  std::function<void()> onClosed;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  std::string m_firstStatus;
};

// The rows of the alert log, a page at a time.
class LogPageCache {
 public:
  virtual ~LogPageCache() = default;
  virtual void InsertColumns(qm::ui::ListView& list) = 0;
  virtual std::int64_t GetTotalRecords() = 0;
  virtual HRESULT CacheHint(std::int64_t first, std::int64_t last) = 0;
  // The shown text of a row's column; empty when the row cannot be had.
  virtual std::string CellText(std::int64_t row, int column) = 0;
};

// Dialog 210: the security alert log of this computer, an owner-data list.
class CLogDlg : public qm::ui::Dialog {
 public:
  using CacheFactory = std::function<std::unique_ptr<LogPageCache>()>;
  explicit CLogDlg(CacheFactory makeCache);
  bool IsOpen() const { return m_open; }
  // Asked for again while open: to the front, a fresh cache, the same count.
  void Reopen();
  std::function<void()> onClosed;

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;

 private:
  void MakeCache();
  LRESULT OnGetDispInfo(NMHDR& header);
  LRESULT OnCacheHint(NMHDR& header);

  CacheFactory m_makeCache;
  std::unique_ptr<LogPageCache> m_cache;
  bool m_open = false;
  bool m_initialising = false;
};

// Dialog 10001.
class CAboutDialog : public qm::ui::Dialog {
 public:
  explicit CAboutDialog(CTrayIconManager& manager);
  std::function<void()> onClosed;

 protected:
  BOOL OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  CTrayIconManager& m_manager;
};

// The templates (exposed for the views and the tests).
const qm::ui::DialogTemplate& IISAdminTemplate();
const qm::ui::DialogTemplate& RecentAlertsTemplate();
const qm::ui::DialogTemplate& AttentionTemplate();
const qm::ui::DialogTemplate& LoginTemplate();
const qm::ui::DialogTemplate& ImportStatusTemplate();
const qm::ui::DialogTemplate& LogTemplate();
const qm::ui::DialogTemplate& AboutTemplate();

}  // namespace tray

// The "File Download" dialog (template 124): fetches one file over HTTP or
// HTTPS on a worker thread into a local file and shows the progress, the
// transfer rate and the time left while the user may cancel.
//
//   CHttpDownloadDlg dlg(owner);
//   dlg.m_strUrl = "https://updates.example/rules.xml";
//   dlg.m_strFile = "/var/lib/x/rules.xml.new";
//   if (dlg.DoModal() == IDOK) ...   // the whole 200 body is in the file
//
// The file appears under its name only when the whole body of a 200
// response has arrived: the body goes into a new file of its own beside it
// (mode 0640, never through a link) that is renamed over the name at the
// end and removed on any failure or cancel. An existing file of that name is
// replaced only when the user agrees; a link or anything but a plain file
// there is refused.
//
// Credentials (`m_strUser`, `m_strPassword`, or the ones typed at the
// prompt for a 401/407) are sent over HTTPS only and to the address's own
// host only; the typed password is wiped once the transfer ends and is never
// logged. HTTPS checks the peer's certificate and host name.
//
// Threads: the dialog lives on the GUI thread. The worker touches no control:
// it hands texts over under a lock and posts a message; the credentials
// prompt runs on the GUI thread while the worker waits for its answer.
// Cancel and window destruction set the abort flag, which libcurl sees
// through its progress callback, so the join in window destruction is short.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/pickers.h"

extern const qm::ui::DialogTemplate kHttpDownloadTemplate;

inline constexpr int IDD_HTTP_DOWNLOAD = 124;
inline constexpr int IDC_DL_ANIMATE = 1000;
inline constexpr int IDC_DL_FILE_STATUS = 1002;
inline constexpr int IDC_DL_PROGRESS = 1003;
inline constexpr int IDC_DL_TIME_LEFT = 1004;
inline constexpr int IDC_DL_TRANSFER_RATE = 1005;
inline constexpr int IDC_DL_STATUS = 314;
// Posted by the worker when it ends: wParam 0 (done or cancelled) or 1
// (failed; the error text holds why).
inline constexpr UINT WM_HTTPDOWNLOAD_THREAD_FINISHED = 32769;

class CHttpDownloadDlg : public qm::ui::Dialog {
 public:
  explicit CHttpDownloadDlg(HWND parent = nullptr);
  ~CHttpDownloadDlg() override;
  CHttpDownloadDlg(const CHttpDownloadDlg&) = delete;
  CHttpDownloadDlg& operator=(const CHttpDownloadDlg&) = delete;

  std::string m_strUrl;
  std::string m_strFile;
  std::string m_strUser;
  std::string m_strPassword;
  // A PEM file of the authorities trusted for HTTPS; empty: the system's.
  std::string m_strCaFile;

  // Why the transfer failed (after DoModal).
  const std::string& ErrorText() const { return m_strError; }
  // Every text the status line showed, in order (GUI thread).
  const std::vector<std::string>& StatusHistory() const { return m_statusHistory; }
  // Every caption the dialog showed after the first, in order (GUI thread).
  const std::vector<std::string>& CaptionHistory() const { return m_captionHistory; }

 protected:
  BOOL OnInitDialog() override;
  void OnCancel() override;
  void OnDestroy() override;

 private:
  struct Target {
    std::string url;  // without user, password and fragment
    std::string scheme;
    std::string server;
    int port = 0;
    std::string object;  // path and query as given
  };
  // What the worker hands to the GUI thread.
  struct Pending {
    std::vector<std::string> status;
    std::optional<std::string> caption;
    std::optional<int> progressHigh;
    std::optional<int> progressPos;
    std::optional<std::string> rate;
    std::optional<std::string> timeLeft;
  };

  static std::optional<Target> SplitUrl(const std::string& url);
  bool CreateLocalFile();
  void RemoveLocalFile();
  bool CommitLocalFile(int* error);

  // Worker thread.
  void TransferThread();
  void Transfer();
  void SetError(int stringId, std::int64_t code);
  void PostStatus(const std::string& text);
  void PostPending();
  std::optional<qm::ui::Credentials> AskCredentials(const qm::ui::CredentialsRequest& request);
  void OnBodyPiece(const char* data, std::size_t size);
  void UpdateDisplay();

  // GUI thread.
  LRESULT OnThreadFinished(WPARAM wParam, LPARAM lParam);
  LRESULT OnPendingUpdate(WPARAM wParam, LPARAM lParam);
  LRESULT OnCredentialsRequest(WPARAM wParam, LPARAM lParam);
  void Abort();
  void JoinThread();

  friend struct DownloadCurl;

  std::string m_strError;
  Target m_target;
  std::string m_strFileName;

  std::atomic<bool> m_bAbort{false};
  bool m_bSafeToClose = false;
  std::string m_tempPath;  // the file being written, empty when none
  int m_fd = -1;
  std::thread m_thread;

  // Transfer state (worker thread).
  std::uint64_t m_total = 0;
  std::int64_t m_length = -1;  // -1: unknown
  int m_lastPercent = -1;
  std::uint64_t m_startMs = 0;
  std::uint64_t m_lastDisplayMs = 0;
  std::uint64_t m_lastDisplayTotal = 0;
  int m_writeError = 0;

  std::mutex m_mutex;  // guards what follows
  std::condition_variable m_answered;
  Pending m_pending;
  bool m_pendingPosted = false;
  std::optional<qm::ui::CredentialsRequest> m_credentialsAsked;
  bool m_credentialsAnswered = false;
  std::optional<qm::ui::Credentials> m_credentialsAnswer;

  std::vector<std::string> m_statusHistory;
  std::vector<std::string> m_captionHistory;
};

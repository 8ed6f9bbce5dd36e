/*
 * Downloads one HTTP or HTTPS address into a file while a modal dialog shows the progress.
 * OnInitDialog splits the address, creates a temporary file beside the target and starts a worker
 * thread; the worker runs libcurl, follows redirects itself and renames the file into place after
 * a complete 200 answer. The worker does not set control texts: it leaves them in m_pending under
 * m_mutex and posts a message, and it blocks in AskCredentials while the GUI thread runs the
 * prompt. Closing follows a fixed order: set the abort flag, join the worker, then remove the
 * temporary file.
 */
#include "console/HttpDownloadDlg.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Common/foundation/ProLogger.h"
#include "console/DownloadText.h"
#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/resources.h"
#include "platform/net/wininet.h"
#include "platform/net/winsock.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_loop.h"

using qm::ui::ControlKind;
using namespace console;

namespace {

// Worker to GUI thread: texts waiting under the lock; a credentials prompt.
constexpr UINT WM_HTTPDOWNLOAD_PENDING = WM_APP + 2;
constexpr UINT WM_HTTPDOWNLOAD_CREDENTIALS = WM_APP + 3;

constexpr const char* kAgent = "Ravelmoor";
constexpr const char* kBusyClip = "busy";
constexpr const char* kAskReplace = "%1 already exists.\nDo you want to replace it?";
// Ten redirects are followed; the eleventh ends the transfer with an error.
constexpr long kMaxRedirects = 10;
// What is read of a body that is not kept (an error page) before the
// response is given up on.
constexpr std::size_t kDiscardLimit = 64 * 1024;
constexpr DWORD kErrorAccessDenied = 5;

// The steady clock is used because rates and remaining time come from differences, which a change
// of the system time must not disturb.
std::uint64_t NowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// The bytes are overwritten before the string is cleared, since clear() alone leaves them in
// memory; explicit_bzero is a call the compiler may not drop.
void Wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// Replaces the first %1 only, so a %1 inside the inserted value stays as it is.
std::string Replace1(const char* format, const std::string& value) {
  std::string out = format;
  const std::size_t at = out.find("%1");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// The number an error text shows for a libcurl failure: the Internet error
// numbers the system has always shown, where one fits.
DWORD CurlErrorNumber(CURLcode code) {
  // Codes without a counterpart of their own fall to the internal error at the end.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT: return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT: return ERROR_INTERNET_TIMEOUT;
    case CURLE_PEER_FAILED_VERIFICATION: return ERROR_INTERNET_INVALID_CA;
    case CURLE_SSL_CONNECT_ERROR: return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR: return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_SEND_ERROR: return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY: return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS: return ERROR_HTTP_REDIRECT_FAILED;
    default: return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// The realm of a WWW-Authenticate or Proxy-Authenticate line, or "".
std::string RealmOf(const std::string& line) {
  std::string lower = line;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The search runs on the lowered copy and the cut on the original. Both have the same length, so
  // the offsets match and the realm keeps its case: Basic realm="Reports" gives Reports.
  const std::size_t at = lower.find("realm=\"");
  if (at == std::string::npos) return {};
  const std::size_t start = at + 7;
  const std::size_t end = line.find('"', start);
  if (end == std::string::npos) return {};
  // A realm longer than 256 bytes is cut there before it can reach the prompt.
  return line.substr(start, std::min<std::size_t>(end - start, 256));
}

// A Content-Length value: digits between blanks, within 63 bits.
bool ValidLength(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  const std::size_t start = i;
  std::uint64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(value[i] - '0');
    // Tested before multiplying, so n cannot overflow. With n at 922337203685477580 a further
    // digit 7 gives exactly INT64_MAX and passes, while an 8 is refused.
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - digit) / 10) return false;
    n = n * 10 + digit;
  }
  // Blanks without a digit are no length.
  if (i == start) return false;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' ||
                              value[i] == '\n'))
    ++i;
  // Anything left after the trailing blanks, such as a sign, a comma or a second number, makes the
  // value invalid.
  return i == value.size();
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.c_str(), prefix, n) == 0;
}

}  // namespace

// The caption given here stands until the first percentage replaces it, which needs a known
// length.
const qm::ui::DialogTemplate kHttpDownloadTemplate{
    IDD_HTTP_DOWNLOAD, "File Download", 228, 143,
    {
        {IDC_DL_ANIMATE, ControlKind::Animation, "", 0, 7, 7, 214, 26},
        {IDC_DL_STATUS, ControlKind::Static, "", 0, 7, 40, 214, 8},
        {IDC_DL_FILE_STATUS, ControlKind::Static, "", 0, 7, 52, 214, 8},
        {IDC_DL_PROGRESS, ControlKind::Progress, "", 0, 7, 66, 214, 10},
        {IDC_STATIC, ControlKind::Static, "Estimated time left:", 0, 7, 84, 70, 8},
        {IDC_DL_TIME_LEFT, ControlKind::Static, "", 0, 80, 84, 141, 8},
        {IDC_STATIC, ControlKind::Static, "Transfer rate:", 0, 7, 98, 70, 8},
        {IDC_DL_TRANSFER_RATE, ControlKind::Static, "", 0, 80, 98, 141, 8},
        {IDCANCEL, ControlKind::PushButton, "Cancel", BS_DEFPUSHBUTTON | WS_TABSTOP, 171, 122, 50,
         14},
    },
    qm::ui::kDefaultDialogStyle, qm::ui::DialogFont{8, "MS Sans Serif"}};

// The libcurl easy handle of one transfer and its callbacks.
struct DownloadCurl {
  // curl_easy_init may fail and leave easy null; Transfer checks this before it sets any option.
  explicit DownloadCurl(CHttpDownloadDlg& dialog) : dlg(dialog), easy(curl_easy_init()) {}
  ~DownloadCurl() {
    // The handle goes first, because it refers to both lists until it is cleaned up.
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(resolve);
    curl_slist_free_all(headers);
  }
  // A copy would free the handle and the lists twice, and libcurl holds this object's address as
  // its callback data.
  DownloadCurl(const DownloadCurl&) = delete;
  DownloadCurl& operator=(const DownloadCurl&) = delete;

  // A new response's head begins with its status line.
  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<DownloadCurl*>(self);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      // One perform can bring several heads, for example a 401 challenge and then the 200 of a
      // digest login, so what the earlier head said must not carry over.
      c->status = 0;
      c->keepBody = false;
      c->badLength = false;
      c->realm.clear();
    } else if (StartsWithNoCase(line, "Content-Length:")) {
      // Only noted here and judged at the blank line, where the status is also looked at: a bad
      // length matters for a 200 alone.
      c->badLength = !ValidLength(line.substr(15));
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &code);
      c->status = code;
      if (code == 200 && c->badLength) {
        // A length we cannot hold: the body could not be checked for
        // completeness.
        c->invalidResponse = true;
        // Returning fewer bytes than were given makes libcurl stop; invalidResponse tells Transfer
        // the real cause.
        return 0;
      }
      if (code == 200) {
        c->keepBody = true;
        c->dlg.PostStatus(LoadString8(IDS_DL_GETTING_INFO));
        curl_off_t length = -1;
        curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // Stays -1 when the server names no length; UpdateDisplay then leaves out the percentage
        // and the time left.
        c->dlg.m_length = length;
        if (length >= 0) {
          // Rounded to the nearest KB, so 1536 bytes give (1536 + 512) / 1024 = 2. Close to
          // INT64_MAX the addition would overflow, hence the other branch.
          const std::int64_t kb =
              length > INT64_MAX - 512 ? INT64_MAX / 1024 : (length + 512) / 1024;
          // The range needs no post of its own: the status text queued just below sees to that.
          std::lock_guard<std::mutex> lock(c->dlg.m_mutex);
          c->dlg.m_pending.progressHigh = static_cast<int>(std::min<std::int64_t>(kb, INT_MAX));
        }
        c->dlg.PostStatus(LoadString8(IDS_DL_RETRIEVING));
        // The clock starts with the body, so time spent on resolving, connecting and redirects
        // does not lower the rate or stretch the estimate.
        c->dlg.m_startMs = c->dlg.m_lastDisplayMs = NowMs();
      }
    } else if (StartsWithNoCase(line, "WWW-Authenticate:") ||
               StartsWithNoCase(line, "Proxy-Authenticate:")) {
      // The first challenge that names a realm wins; later ones are ignored.
      if (c->realm.empty()) c->realm = RealmOf(line);
    }
    return size * count;
  }

  // Only a 200 body reaches the file; other bodies are read up to a bound
  // and thrown away.
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<DownloadCurl*>(self);
    const size_t bytes = size * count;
    // Returning 0 for a piece that is not empty makes curl_easy_perform fail, which ends the
    // transfer; Transfer then sees the flag and returns without an error text.
    if (c->dlg.m_bAbort.load()) return 0;
    if (!c->keepBody) {
      c->discarded += bytes;
      // Counted over all pieces of one attempt: exactly 65536 bytes are still accepted, one more
      // stops the transfer.
      return c->discarded > kDiscardLimit ? 0 : bytes;
    }
    // An empty piece is answered with its own size, 0, and so counts as handled.
    if (bytes == 0) return 0;
    c->dlg.OnBodyPiece(data, bytes);
    return c->dlg.m_writeError != 0 ? 0 : bytes;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // libcurl calls this also while no data arrives, so Cancel works on a stalled connection where
    // OnBody would not be reached.
    return static_cast<DownloadCurl*>(self)->dlg.m_bAbort.load() ? 1 : 0;
  }

  // The connection stands and the request is about to go out.
  static int OnConnected(void* self, char* primaryIp, char*, int, int) {
    auto* c = static_cast<DownloadCurl*>(self);
    c->dlg.PostStatus(FormatString(IDS_DL_CONNECTED, primaryIp != nullptr ? primaryIp : ""));
    return CURL_PREREQFUNC_OK;
  }

  CHttpDownloadDlg& dlg;
  CURL* easy;
  curl_slist* resolve = nullptr;
  curl_slist* headers = nullptr;
  long status = 0;
  bool keepBody = false;
  bool badLength = false;
  bool invalidResponse = false;
  std::size_t discarded = 0;
  std::string realm;
};

CHttpDownloadDlg::CHttpDownloadDlg(HWND parent) : Dialog(kHttpDownloadTemplate, parent) {
  console::RegisterPictures();  // the clip it plays
  // The worker posts these three messages, and their handlers run on the GUI thread, where the
  // controls may be touched.
  MapMessage(WM_HTTPDOWNLOAD_THREAD_FINISHED,
             [this](WPARAM w, LPARAM l) { return OnThreadFinished(w, l); });
  MapMessage(WM_HTTPDOWNLOAD_PENDING, [this](WPARAM w, LPARAM l) { return OnPendingUpdate(w, l); });
  MapMessage(WM_HTTPDOWNLOAD_CREDENTIALS,
             [this](WPARAM w, LPARAM l) { return OnCredentialsRequest(w, l); });
}

CHttpDownloadDlg::~CHttpDownloadDlg() {
  // The worker uses this object and writes to m_fd, so it must have ended before the file is
  // closed and removed. Each step may be repeated after OnDestroy has already done it.
  Abort();
  JoinThread();
  RemoveLocalFile();
  Wipe(m_strPassword);
}

std::optional<CHttpDownloadDlg::Target> CHttpDownloadDlg::SplitUrl(const std::string& url) {
  // The deleter releases the parsed address on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    // libcurl allocates the text, so it is copied and then given back with curl_free.
    std::string value = text;
    curl_free(text);
    return value;
  };
  // User and password written into an address are never sent: they would
  // go in clear over HTTP, and the dialog's own credentials rule.
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  Target target;
  const auto whole = part(CURLUPART_URL, 0);
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  // With this flag an address without a port yields the default of its scheme, 443 for https.
  // Transfer needs the number for its resolve entry.
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto path = part(CURLUPART_PATH, 0);
  if (!whole || !scheme || !host || !port || !path || host->empty()) return std::nullopt;
  // Redirect targets pass through here too, so a server cannot lead the transfer to another
  // scheme.
  if (*scheme != "http" && *scheme != "https") return std::nullopt;
  target.url = *whole;
  target.scheme = *scheme;
  target.server = *host;
  target.port = std::atoi(port->c_str());
  target.object = *path;
  // A missing query is no failure; the object is then the path alone.
  if (const auto query = part(CURLUPART_QUERY, 0)) target.object += "?" + *query;
  return target;
}

BOOL CHttpDownloadDlg::OnInitDialog() {
  if (auto* animation = Item<qm::ui::Animation>(IDC_DL_ANIMATE)) animation->Open(kBusyClip);

  std::optional<Target> target = SplitUrl(m_strUrl);
  // Without a scheme the parser refuses the address, so it is tried once more as plain HTTP.
  // m_strUrl keeps the prefix.
  if (!target) {
    m_strUrl = "http://" + m_strUrl;
    target = SplitUrl(m_strUrl);
  }
  if (!target) {
    EndDialog(IDCANCEL);
    return FALSE;
  }
  // This and m_strFileName must be set before the thread starts, since the worker reads both and
  // the GUI thread writes them without the lock.
  m_target = *target;

  if (!CreateLocalFile()) {
    EndDialog(IDCANCEL);
    return FALSE;
  }

  m_strFileName = DownloadFileName(m_target.object);
  ::SetDlgItemText(hwnd(), IDC_DL_FILE_STATUS,
                   FormatString(IDS_DL_FILE_LINE, m_strFileName, m_target.server).c_str());

  try {
    m_thread = std::thread([this] { TransferThread(); });
  } catch (const std::system_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CHttpDownloadDlg: the transfer thread did not start: %s", e.what());
    // No worker exists on this path, so the temporary file has to be removed here.
    RemoveLocalFile();
    EndDialog(IDCANCEL);
    return FALSE;
  }
  return TRUE;
}

// A new file of our own beside the target; the target itself is only
// checked here and replaced at the end.
bool CHttpDownloadDlg::CreateLocalFile() {
  int error = 0;
  struct stat st {};
  // lstat looks at the name itself and does not follow a symbolic link, so a link is reported as
  // ELOOP instead of the file it points to being offered for replacement.
  if (::lstat(m_strFile.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      error = S_ISLNK(st.st_mode) ? ELOOP : EEXIST;
    } else if (ShowMessageBox(hwnd(), Replace1(kAskReplace, m_strFile), kProductName8,
                              MB_YESNO | MB_ICONWARNING) != IDYES) {
      // A No is the user's choice and returns without an error box; OnInitDialog then closes the
      // dialog.
      return false;
    }
  } else if (errno != ENOENT) {
    error = errno;
  }
  if (error == 0) {
    const std::size_t slash = m_strFile.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : m_strFile.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? m_strFile : m_strFile.substr(slash + 1);
    // The temporary file lies in the target's folder so that the later rename stays within one
    // file system. For /srv/new/rules.zip the pattern is /srv/new/.rules.zip.XXXXXX.
    std::string pattern = (slash == std::string::npos ? std::string() : folder) + "." +
                          (base.empty() ? std::string("download") : base) + ".XXXXXX";
    // Creates the file under an unused name and writes that name back into pattern; O_CLOEXEC
    // keeps the descriptor out of programs started later.
    m_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (m_fd < 0) {
      error = errno;
    } else {
      m_tempPath = pattern;
      if (::fchmod(m_fd, 0640) != 0) {
        // errno is saved first, because the close and unlink in RemoveLocalFile may change it.
        error = errno;
        RemoveLocalFile();
      }
    }
  }
  if (error != 0) {
    ShowMessageBox(hwnd(), FormatString(IDS_DL_ERROR_OPEN_FILE, std::to_string(error)),
                   kProductName8, MB_OK | MB_ICONSTOP);
    return false;
  }
  return true;
}

// May be called repeatedly: the descriptor and the path are reset once dealt with. While the
// worker runs, only the worker may call it.
void CHttpDownloadDlg::RemoveLocalFile() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (!m_tempPath.empty()) {
    ::unlink(m_tempPath.c_str());
    m_tempPath.clear();
  }
}

bool CHttpDownloadDlg::CommitLocalFile(int* error) {
  const int fd = m_fd;
  m_fd = -1;
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    *error = errno;
    RemoveLocalFile();
    return false;
  }
  // The rename replaces an existing target in one step, so a reader finds either the old file or
  // the complete new one.
  if (::rename(m_tempPath.c_str(), m_strFile.c_str()) != 0) {
    *error = errno;
    RemoveLocalFile();
    return false;
  }
  // The temporary name no longer exists; with the path empty, later calls of RemoveLocalFile have
  // nothing to unlink.
  m_tempPath.clear();
  return true;
}

void CHttpDownloadDlg::TransferThread() {
  Transfer();
  // A non-empty m_strError is the mark of failure. An abort leaves it empty, and OnThreadFinished
  // looks at m_bAbort itself.
  const bool failed = !m_strError.empty();
  // After a commit this removes nothing, since the path is already empty.
  if (failed || m_bAbort.load()) RemoveLocalFile();
  ::PostMessage(hwnd(), WM_HTTPDOWNLOAD_THREAD_FINISHED, failed ? 1 : 0, 0);
}

void CHttpDownloadDlg::SetError(int stringId, std::int64_t code) {
  m_strError = FormatString(stringId, std::to_string(code));
}

void CHttpDownloadDlg::Transfer() {
  std::string user = m_strUser;
  std::string password = m_strPassword;
  // Wipes the local copy on every return. Being declared after password, it is destroyed before
  // it, while the string still exists.
  struct WipeOnExit {
    std::string& secret;
    ~WipeOnExit() { Wipe(secret); }
  } wipe{password};

  if (!user.empty() && m_target.scheme != "https") {
    // Credentials never cross the network in clear.
    SetError(IDS_DL_ERROR_CONNECT, kErrorAccessDenied);
    return;
  }
  if (m_bAbort.load()) return;

  DownloadCurl curl(*this);
  if (curl.easy == nullptr) {
    SetError(IDS_DL_ERROR_DOWNLOAD, ERROR_NOT_ENOUGH_MEMORY);
    return;
  }
  curl.headers = curl_slist_append(nullptr, "Accept: */*");
  CURL* c = curl.easy;
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The loop below follows redirects itself, so that each hop is checked by SplitUrl, resolved
  // with its own status line and judged anew for credentials.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kAgent);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, curl.headers);
  // Keeps libcurl from using signals for its timeouts, which would be unsound in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option: less than one byte per second over 60 seconds ends the transfer
  // as a timeout. A slow but steady download has no overall limit.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_strCaFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, m_strCaFile.c_str());
  // Small pieces let OnBody look at the abort flag and refresh the display often.
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 1024L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &DownloadCurl::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &curl);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DownloadCurl::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &curl);
  // Without this libcurl would not call OnProgress at all.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &DownloadCurl::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &curl);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &DownloadCurl::OnConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &curl);

  const std::string firstServer = m_target.server;
  Target target = m_target;
  long redirects = 0;
  for (;;) {
    if (m_bAbort.load()) return;

    // The name is resolved here, so that the status line can tell of it;
    // libcurl connects to the address found (and checks the certificate
    // against the name).
    std::string address = target.server;
    // A bracketed IPv6 literal needs no lookup and is used as it stands. front() is valid because
    // SplitUrl refuses an empty host.
    if (target.server.front() != '[') {
      PostStatus(FormatString(IDS_DL_RESOLVING, target.server));
      std::vector<in_addr> found;
      const int rc = qm::net::ResolveHostV4(target.server, &found);
      if (rc != 0 || found.empty()) {
        SetError(IDS_DL_ERROR_CONNECT, rc != 0 ? rc : ERROR_INTERNET_NAME_NOT_RESOLVED);
        return;
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &found.front(), text, sizeof text);
      address = text;
      PostStatus(FormatString(IDS_DL_RESOLVED, address));
      curl_slist_free_all(curl.resolve);
      const std::string entry = target.server + ":" + std::to_string(target.port) + ":" + address;
      // libcurl does not copy the list, so it is held in curl and outlives the perform. The entry
      // is host, port and address joined by colons, and its host and port must match those of the
      // URL.
      curl.resolve = curl_slist_append(nullptr, entry.c_str());
      curl_easy_setopt(c, CURLOPT_RESOLVE, curl.resolve);
    }
    if (m_bAbort.load()) return;
    PostStatus(FormatString(IDS_DL_CONNECTING, address));

    // Credentials go to the address's own host, over HTTPS only.
    const bool sendCredentials =
        !user.empty() && target.scheme == "https" && target.server == firstServer;
    curl_easy_setopt(c, CURLOPT_URL, target.url.c_str());
    if (sendCredentials) {
      curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
    } else {
      // The handle is reused for each hop, so a name and password set for an earlier one must be
      // taken out explicitly.
      curl_easy_setopt(c, CURLOPT_USERNAME, nullptr);
      curl_easy_setopt(c, CURLOPT_PASSWORD, nullptr);
    }
    // Callback state belongs to one attempt; a leftover discarded count, for example, would
    // shorten the allowance of the next error page.
    curl.status = 0;
    curl.keepBody = false;
    curl.badLength = false;
    curl.invalidResponse = false;
    curl.discarded = 0;
    curl.realm.clear();

    const CURLcode rc = curl_easy_perform(c);
    // The order of these checks matters: a callback that stops the transfer shows up in rc merely
    // as a write error, so the recorded causes are asked before rc.
    if (m_bAbort.load()) return;
    if (curl.invalidResponse) {
      m_strError = LoadString8(IDS_DL_NO_HTTP_RESPONSE);
      return;
    }
    if (m_writeError != 0) {
      SetError(IDS_DL_ERROR_READ, m_writeError);
      return;
    }
    long code = 0;
    // For a code other than 0 and 200, rc is not consulted: giving up on a long error page makes
    // perform fail although the head, which decides here, has arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code == 200) {
      // The 200 comes with the head; a connection lost during the body still shows it, and the
      // partial file must not be committed.
      if (rc != CURLE_OK) {
        SetError(IDS_DL_ERROR_READ, CurlErrorNumber(rc));
        return;
      }
      int error = 0;
      if (!CommitLocalFile(&error)) SetError(IDS_DL_ERROR_READ, error);
      return;
    }
    if (code == 0) {
      // Nothing came back: no connection, or no HTTP answer on it.
      if (rc == CURLE_GOT_NOTHING || rc == CURLE_WEIRD_SERVER_REPLY ||
          rc == CURLE_UNSUPPORTED_PROTOCOL) {
        m_strError = LoadString8(IDS_DL_NO_RESPONSE);
      } else {
        SetError(IDS_DL_ERROR_CONNECT, CurlErrorNumber(rc));
      }
      return;
    }
    if (code >= 300 && code < 400) {
      char* location = nullptr;
      // libcurl gives an absolute address here even when the server sent a relative one. The text
      // belongs to the handle, so SplitUrl takes its parts before the next perform.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      std::optional<Target> next;
      if (location != nullptr) next = SplitUrl(location);
      // A 3xx without a usable target ends here too, 304 among them.
      if (!next || ++redirects > kMaxRedirects) {
        m_strError = LoadString8(IDS_DL_NO_HTTP_RESPONSE);
        return;
      }
      target = *next;
      PostStatus(FormatString(IDS_DL_REDIRECTING, target.url));
      continue;
    }
    if ((code == 401 || code == 407) && target.scheme == "https") {
      qm::ui::CredentialsRequest request;
      request.owner = hwnd();
      request.server = target.server;
      request.realm = curl.realm;
      request.proxy = code == 407;
      // The name used last is offered again. Rejected credentials lead back to this point, so the
      // prompt returns until they are accepted or the user gives no name.
      request.userName = user;
      std::optional<qm::ui::Credentials> answer = AskCredentials(request);
      if (answer && !answer->userName.empty() && !m_bAbort.load()) {
        user = answer->userName;
        Wipe(password);
        // The old password was wiped before this assignment, which might otherwise leave its bytes
        // in a released buffer.
        password = answer->password;
        Wipe(answer->password);
        continue;
      }
      if (answer) Wipe(answer->password);
      if (m_bAbort.load()) return;
    }
    // No usable answer: an error page is not the file.
    m_strError = LoadString8(IDS_DL_NO_HTTP_RESPONSE);
    return;
  }
}

void CHttpDownloadDlg::OnBodyPiece(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // write may take less than it was given: of 1024 bytes it may store 600, and the next round
    // passes the remaining 424.
    const ssize_t written = ::write(m_fd, data + done, size - done);
    if (written < 0) {
      // A signal interrupted the call before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      m_writeError = errno;
      return;
    }
    done += static_cast<std::size_t>(written);
  }
  // Counted after the whole piece is written, so the display does not run ahead of the file.
  m_total += size;
  UpdateDisplay();
}

void CHttpDownloadDlg::UpdateDisplay() {
  bool changed = false;
  // The lock guards m_pending; the totals and time marks belong to the worker while it runs.
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_length > 0) {
    // Truncated, so 1999 of 2000 bytes show 99 and 100 appears only at the end. Testing for a
    // change keeps small pieces from queueing the same caption again.
    const int percent = static_cast<int>(static_cast<double>(m_total) * 100.0 /
                                         static_cast<double>(m_length));
    if (percent != m_lastPercent) {
      m_lastPercent = percent;
      m_pending.caption =
          FormatString(IDS_DL_CAPTION, std::to_string(percent), m_strFileName);
      m_pending.progressPos = static_cast<int>(std::min<std::uint64_t>(m_total / 1024, INT_MAX));
      changed = true;
    }
  }
  const std::uint64_t now = NowMs();
  if (now - m_lastDisplayMs > 1000) {
    // Bytes per millisecond since the last refresh, not since the start: 512000 bytes in 2000 ms
    // give 256.
    const double rate = static_cast<double>(m_total - m_lastDisplayTotal) /
                        static_cast<double>(now - m_lastDisplayMs);
    m_pending.rate = DownloadRateText(rate);
    m_lastDisplayMs = now;
    m_lastDisplayTotal = m_total;
    if (m_length > 0 && m_total != 0) {
      // Time per byte so far multiplied by the bytes left: 1000000 of 5000000 bytes in 4000 ms
      // give 0.004 * 4000000 / 1000 = 16 seconds.
      const double left = static_cast<double>(now - m_startMs) / static_cast<double>(m_total) *
                          (static_cast<double>(m_length) - static_cast<double>(m_total)) / 1000.0;
      const std::uint64_t seconds = left > 0 ? static_cast<std::uint64_t>(left) : 0;
      m_pending.timeLeft = FormatString(
          IDS_DL_TIME_LEFT, DownloadTimeText(seconds),
          FormatString(IDS_DL_OF, DownloadSizeText(m_total),
                       DownloadSizeText(static_cast<std::uint64_t>(m_length))));
    }
    changed = true;
  }
  // PostPending takes the same mutex, which is not recursive, so holding it here would block the
  // worker for good.
  lock.unlock();
  if (changed) PostPending();
}

void CHttpDownloadDlg::PostStatus(const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Status texts are queued rather than overwritten, so short-lived steps such as resolving
    // still reach the history.
    m_pending.status.push_back(text);
  }
  PostPending();
}

void CHttpDownloadDlg::PostPending() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One message is enough for everything waiting, so a fast transfer does not flood the message
    // queue.
    if (m_pendingPosted) return;
    m_pendingPosted = true;
  }
  ::PostMessage(hwnd(), WM_HTTPDOWNLOAD_PENDING, 0, 0);
}

std::optional<qm::ui::Credentials> CHttpDownloadDlg::AskCredentials(
    const qm::ui::CredentialsRequest& request) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The request and the cleared answer are in place before the message goes out, so the handler
  // cannot meet those of an earlier prompt.
  m_credentialsAsked = request;
  m_credentialsAnswered = false;
  m_credentialsAnswer.reset();
  lock.unlock();
  if (!::PostMessage(hwnd(), WM_HTTPDOWNLOAD_CREDENTIALS, 0, 0)) return std::nullopt;
  lock.lock();
  // The condition also covers an answer given before the wait begins and a wakeup without cause;
  // an abort ends the wait with no answer.
  m_answered.wait(lock, [this] { return m_credentialsAnswered || m_bAbort.load(); });
  // Taken back so that a message handled after an abort finds no request and shows no prompt.
  m_credentialsAsked.reset();
  std::optional<qm::ui::Credentials> answer = std::move(m_credentialsAnswer);
  m_credentialsAnswer.reset();
  return answer;
}

LRESULT CHttpDownloadDlg::OnCredentialsRequest(WPARAM, LPARAM) {
  std::optional<qm::ui::CredentialsRequest> request;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    request = m_credentialsAsked;
  }
  if (!request) return 0;
  std::optional<qm::ui::Credentials> answer;
  // The prompt runs without the lock. It stays open as long as the user likes, and Abort and the
  // worker need the mutex meanwhile.
  if (!m_bAbort.load()) answer = qm::ui::RunCredentialsPrompt(*request);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_credentialsAnswer = std::move(answer);
    // Set also when the user gave no answer, since the worker waits for this flag and not for
    // credentials.
    m_credentialsAnswered = true;
  }
  if (answer) Wipe(answer->password);
  m_answered.notify_all();
  return 0;
}

LRESULT CHttpDownloadDlg::OnPendingUpdate(WPARAM, LPARAM) {
  Pending pending;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    pending = std::move(m_pending);
    // Everything waiting is taken over and the flag cleared in one locked step, so a text added
    // afterwards posts a new message and none is left behind.
    m_pending = Pending{};
    m_pendingPosted = false;
  }
  for (const std::string& text : pending.status) {
    ::SetDlgItemText(hwnd(), IDC_DL_STATUS, text.c_str());
    m_statusHistory.push_back(text);
  }
  if (pending.caption) {
    ::SetWindowText(hwnd(), pending.caption->c_str());
    m_captionHistory.push_back(*pending.caption);
  }
  if (auto* progress = Item<qm::ui::ProgressBar>(IDC_DL_PROGRESS)) {
    // The range is set before the position, which is measured against it.
    if (pending.progressHigh) progress->SetRange(0, *pending.progressHigh);
    if (pending.progressPos) progress->SetPos(*pending.progressPos);
  }
  // The range arrives once a 200 with a known length has begun, and that is when the clip starts
  // to play.
  if (pending.progressHigh) {
    if (auto* animation = Item<qm::ui::Animation>(IDC_DL_ANIMATE)) animation->Play(0, -1, -1);
  }
  if (pending.rate) ::SetDlgItemText(hwnd(), IDC_DL_TRANSFER_RATE, pending.rate->c_str());
  if (pending.timeLeft) ::SetDlgItemText(hwnd(), IDC_DL_TIME_LEFT, pending.timeLeft->c_str());
  return 0;
}

LRESULT CHttpDownloadDlg::OnThreadFinished(WPARAM wParam, LPARAM) {
  // Texts the worker left before its end are shown first.
  OnPendingUpdate(0, 0);
  m_bSafeToClose = true;
  // Posting this message is the last thing the worker does, so the wait is short; after it
  // m_strError can be read without the lock.
  JoinThread();
  if (auto* animation = Item<qm::ui::Animation>(IDC_DL_ANIMATE)) animation->Stop();
  // An abort is asked first, because the worker reports 0 for it just as for a success.
  if (m_bAbort.load()) {
    EndDialog(IDCANCEL);
  } else if (wParam == 0) {
    EndDialog(IDOK);
  } else {
    ShowMessageBox(hwnd(), m_strError, kProductName8, MB_OK | MB_ICONSTOP);
    EndDialog(IDCANCEL);
  }
  return 0;
}

void CHttpDownloadDlg::OnCancel() {
  if (m_bSafeToClose || !m_thread.joinable()) {
    EndDialog(IDCANCEL);
    return;
  }
  // The dialog stays open until the worker's finishing message arrives. The button is disabled
  // meanwhile, and the GUI thread does not wait here.
  Abort();
  ::EnableWindow(::GetDlgItem(hwnd(), IDCANCEL), FALSE);
  const std::string text = LoadString8(IDS_DL_ABORTING);
  ::SetDlgItemText(hwnd(), IDC_DL_STATUS, text.c_str());
  m_statusHistory.push_back(text);
}

void CHttpDownloadDlg::OnDestroy() {
  // Joining on the GUI thread does not deadlock: the worker posts its messages and does not wait
  // for them to be handled, and Abort has released it from a credentials wait.
  Abort();
  JoinThread();
  RemoveLocalFile();
}

// Under the lock, so that a worker about to wait for the prompt's answer
// cannot miss it.
void CHttpDownloadDlg::Abort() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAbort = true;
  }
  m_answered.notify_all();
}

void CHttpDownloadDlg::JoinThread() {
  // False when the thread was not started or has been joined already, which lets the closing paths
  // call this one after another.
  if (m_thread.joinable()) m_thread.join();
}

#include "fshelpers/CHttpPostClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "Common/foundation/ProLogger.h"

namespace {

constexpr const char* kUserAgent =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; MyIE2; .NET CLR 1.1.4322)";

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  if (line.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
  return true;
}

// Removes "?query" from every URL-like word of a line (up to a blank or quote).
std::string WithoutQueries(const std::string& line) {
  std::string out;
  bool inQuery = false;
  for (char c : line) {
    if (c == ' ' || c == '\'' || c == '"' || c == '\r' || c == '\n') inQuery = false;
    if (c == '?') inQuery = true;
    if (!inQuery) out.push_back(c);
  }
  return out;
}

// Removes the "user:password@" of every "scheme://user:password@host".
std::string WithoutUserInfo(std::string text) {
  std::size_t at = 0;
  while ((at = text.find("://", at)) != std::string::npos) {
    at += 3;
    const std::size_t end = text.find_first_of("/?# '\"\r\n", at);
    const std::size_t sign = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (sign != std::string::npos && sign >= at && (end == std::string::npos || sign < end))
      text.erase(at, sign + 1 - at);
  }
  return text;
}

std::string RedactLine(const std::string& line) {
  for (const char* secret :
       {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"}) {
    if (StartsWithNoCase(line, secret)) {
      const std::size_t colon = line.find(':');
      std::string out = line.substr(0, colon + 1);
      if (!line.empty() && line.back() == '\n') out += line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
      return out;
    }
  }
  return WithoutQueries(WithoutUserInfo(line));
}

void AppendToTrace(const char* prefix, const std::string& text) {
  const std::string path = CHttpPostClient::TracePath();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return;
  struct stat st {};
  const std::string piece = std::string(prefix) + text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) + piece.size() > g_Logger.sizeLimit())
      (void)::ftruncate(fd, 0);
    (void)!::write(fd, piece.data(), piece.size());
  }
  ::close(fd);
}

int Trace(CURL*, curl_infotype kind, char* data, std::size_t size, void*);

}  // namespace

CHttpPostClient::~CHttpPostClient() { Close(); }

std::string CHttpPostClient::TracePath() { return g_Logger.getLogFolder() + "/log.txt"; }

std::string CHttpPostClient::RedactTrace(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    out += RedactLine(text.substr(at, end - at));
    at = end;
  }
  return out;
}

void CHttpPostClient::SetTimeoutsForTest(std::chrono::seconds connect,
                                         std::chrono::seconds transfer,
                                         std::chrono::seconds lowSpeedTime) {
  m_connectTimeout = connect;
  m_timeout = transfer;
  m_lowSpeedTime = lowSpeedTime;
}

bool CHttpPostClient::Init() {
  Close();
  GlobalInitOnce();
  m_curl = curl_easy_init();
  if (!m_curl) return false;
  curl_easy_setopt(m_curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(m_connectTimeout.count()));
  curl_easy_setopt(m_curl, CURLOPT_POST, 1L);
  curl_easy_setopt(m_curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, &CHttpPostClient::Append);
  curl_easy_setopt(m_curl, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(m_curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(m_curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(m_curl, CURLOPT_TIMEOUT, static_cast<long>(m_timeout.count()));
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_LIMIT, 100L);
  curl_easy_setopt(m_curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(m_lowSpeedTime.count()));
  curl_easy_setopt(m_curl, CURLOPT_HEADER, 1L);
  curl_easy_setopt(m_curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(m_curl, CURLOPT_DEBUGFUNCTION, &Trace);
  curl_easy_setopt(m_curl, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(m_curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!m_caBundle.empty()) {
    curl_blob blob{m_caBundle.data(), m_caBundle.size(), CURL_BLOB_COPY};
    curl_easy_setopt(m_curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  return true;
}

const char* CHttpPostClient::Post(const char* url, const char* post, const char* referer) {
  m_response.clear();
  m_received = false;
  m_status = 0;
  if (!m_curl || !url) return nullptr;
  if (m_caRefused && strncasecmp(url, "https:", 6) == 0) {
    m_result = CURLE_SSL_CACERT_BADFILE;
    return nullptr;
  }
  curl_easy_setopt(m_curl, CURLOPT_URL, url);
  curl_easy_setopt(m_curl, CURLOPT_COPYPOSTFIELDS, post ? post : "");
  // The address itself is the referer when none is given, less any
  // credentials it carries.
  const std::string ownReferer = WithoutUserInfo(url);
  curl_easy_setopt(m_curl, CURLOPT_REFERER, referer && *referer ? referer : ownReferer.c_str());
  m_result = curl_easy_perform(m_curl);
  curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &m_status);
  if (m_result != CURLE_OK || !m_received || m_status >= 400) return nullptr;
  return m_response.c_str();
}

void CHttpPostClient::Close() {
  m_response.clear();
  m_response.shrink_to_fit();
  m_received = false;
  if (m_curl) curl_easy_cleanup(m_curl);
  m_curl = nullptr;
}

std::size_t CHttpPostClient::Append(char* data, std::size_t size, std::size_t count, void* self) {
  auto* client = static_cast<CHttpPostClient*>(self);
  const std::size_t n = size * count;
  client->m_received = client->m_received || n > 0;
  try {
    client->m_response.append(data, n);
  } catch (const std::bad_alloc&) {
    // The transfer goes on; what did not fit is lost.
  }
  return n;
}

namespace {
int Trace(CURL*, curl_infotype kind, char* data, std::size_t size, void*) {
  const char* prefix = nullptr;
  switch (kind) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;
  }
  try {
    AppendToTrace(prefix, CHttpPostClient::RedactTrace(std::string(data, size)));
  } catch (const std::bad_alloc&) {
  }
  return 0;
}
}  // namespace

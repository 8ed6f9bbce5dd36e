/*
 * Turns a libcurl transfer, which pushes data into callbacks, into one the caller pulls from.
 * Start sets up the handles and pumps until the final head is in; Read empties m_buffer and pumps
 * again when it needs more. The callbacks run on the caller's thread inside libcurl calls and
 * share the object's state: OnHeader and EndHead build the head, OnBody fills the buffer or pauses
 * the transfer. Pump watches for silence through m_lastProgress, and CollectDone translates the
 * outcome into m_result, which stays for later calls once m_done is set.
 */
#include "platform/net/internal/http_transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/base/hresult.h"
#include "platform/base/text.h"
#include "platform/net/wininet.h"

namespace qm::net::internal {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlToWinInet {
  CURLcode code;
  DWORD error;
};
// ErrorFromCurl searches this from the front and gives ERROR_INTERNET_INTERNAL_ERROR for a code
// without a row. The CURLE_OK row is needed, since CollectDone sends successful results through
// the same lookup.
constexpr CurlToWinInet kCurlErrors[] = {
    {CURLE_OK, 0},
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_INTERNET_UNRECOGNIZED_SCHEME},
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_INTERNET_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_INTERNET_CANNOT_CONNECT},
    {CURLE_OPERATION_TIMEDOUT, ERROR_INTERNET_TIMEOUT},
    {CURLE_SSL_CONNECT_ERROR, ERROR_INTERNET_SECURITY_CHANNEL_ERROR},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_INTERNET_SEC_CERT_ERRORS},
    {CURLE_SSL_CACERT_BADFILE, ERROR_INTERNET_INVALID_CA},
    {CURLE_WEIRD_SERVER_REPLY, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_GOT_NOTHING, ERROR_HTTP_INVALID_SERVER_RESPONSE},
    {CURLE_TOO_MANY_REDIRECTS, ERROR_HTTP_REDIRECT_FAILED},
    {CURLE_SEND_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_RECV_ERROR, ERROR_INTERNET_CONNECTION_RESET},
    {CURLE_PARTIAL_FILE, ERROR_INTERNET_CONNECTION_ABORTED},
    {CURLE_ABORTED_BY_CALLBACK, ERROR_INTERNET_OPERATION_CANCELLED},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
};

// What a failed certificate check means, by OpenSSL's verification result.
struct VerifyToWinInet {
  long result;
  DWORD error;
};
// Consulted before kCurlErrors, and only for CURLE_PEER_FAILED_VERIFICATION. An expired
// certificate gives ERROR_INTERNET_SEC_CERT_DATE_INVALID; a result without a row here falls back
// to the general ERROR_INTERNET_SEC_CERT_ERRORS.
constexpr VerifyToWinInet kVerifyErrors[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, ERROR_INTERNET_INVALID_CA},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, ERROR_INTERNET_INVALID_CA},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, ERROR_INTERNET_INVALID_CA},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, ERROR_INTERNET_INVALID_CA},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, ERROR_INTERNET_INVALID_CA},
    {X509_V_ERR_CERT_NOT_YET_VALID, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
    {X509_V_ERR_CERT_HAS_EXPIRED, ERROR_INTERNET_SEC_CERT_DATE_INVALID},
    {X509_V_ERR_HOSTNAME_MISMATCH, ERROR_INTERNET_SEC_CERT_CN_INVALID},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, ERROR_INTERNET_SEC_CERT_CN_INVALID},
};

// Shared by the whole process, so libcurl's global setup runs once however many transfers start.
std::once_flag g_curlInit;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && qm::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool HasHeader(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    // The colon must follow the name directly, so "Accept" does not match "Accept-Language: en",
    // which has '-' at index 6. The size test comes first to keep that index in range.
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name)) {
      return true;
    }
  }
  return false;
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

DWORD ErrorFromCurl(int curlCode, long verifyResult) {
  if (curlCode == CURLE_PEER_FAILED_VERIFICATION) {
    for (const VerifyToWinInet& row : kVerifyErrors) {
      if (row.result == verifyResult) return row.error;
    }
  }
  for (const CurlToWinInet& row : kCurlErrors) {
    if (row.code == curlCode) return row.error;
  }
  return ERROR_INTERNET_INTERNAL_ERROR;
}

std::string EscapeObject(std::string_view object) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(object.size());
  for (const char c : object) {
    // char may be signed, and a byte such as 0xC3 would then be negative and give a wrong index
    // into kHex. As unsigned, it is written as "%C3". A '%' already in the text is kept, so
    // existing escapes are not encoded twice.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// Brackets are taken off first and must enclose a colon, so "[::1]" passes and "[name]" does not.
// A colon then selects the IPv6 character set, which is why "host:80" is refused: 'h' is not a hex
// digit.
bool IsPlainHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return false;
  }
  if (host.empty() || host.size() > 255) return false;
  const bool ipv6 = host.find(':') != std::string_view::npos;
  for (const char c : host) {
    const auto b = static_cast<unsigned char>(c);
    const bool ok = ipv6 ? (std::isxdigit(b) || c == ':' || c == '.')
                         : (std::isalnum(b) || c == '-' || c == '.' || c == '_');
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// ResponseHead
// ---------------------------------------------------------------------------

std::string ResponseHead::Version() const { return statusLine.substr(0, statusLine.find(' ')); }

std::string ResponseHead::StatusCode() const {
  const std::size_t start = statusLine.find(' ');
  if (start == std::string::npos) return {};
  const std::size_t end = statusLine.find(' ', start + 1);
  // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving 3 characters from 9. Without a
  // second space npos serves as the count and the rest of the line is taken.
  return statusLine.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

std::string ResponseHead::StatusText() const {
  const std::size_t first = statusLine.find(' ');
  // A missing first space is passed on as npos, because npos + 1 wraps to 0 and the search would
  // start again at the front.
  const std::size_t second = first == std::string::npos ? first : statusLine.find(' ', first + 1);
  return second == std::string::npos ? std::string() : statusLine.substr(second + 1);
}

// Rebuilt from the parsed fields, so the spacing is uniform: a received "Name:value" comes out as
// "Name: value".
std::string ResponseHead::RawCrlf() const {
  std::string raw = statusLine + "\r\n";
  for (const auto& [name, value] : fields) raw += name + ": " + value + "\r\n";
  return raw + "\r\n";
}

std::string ResponseHead::RawNul() const {
  std::string raw = statusLine;
  // Appended as a character, since the literal "\0" would count as an empty string and add
  // nothing.
  raw += '\0';
  for (const auto& [name, value] : fields) {
    raw += name + ": " + value;
    raw += '\0';
  }
  return raw;
}

// ---------------------------------------------------------------------------
// The libcurl side
// ---------------------------------------------------------------------------

struct HttpTransfer::Curl {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // libcurl does not copy this list, so it has to live as long as the easy handle uses it.
  curl_slist* headers = nullptr;
  bool added = false;

  // Also cleans up after a Start that failed halfway. The easy handle must leave the multi handle
  // before either is destroyed, and the header list goes last because the easy handle refers to
  // it.
  ~Curl() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    t->Progress();
    // The count is not reset for a new response, so the heads of redirects and interim answers,
    // and trailers too, share one limit of kMaxHead.
    t->m_headBytes += bytes;
    if (t->m_headBytes > kMaxHead) {
      t->m_headTooLarge = true;
      // Returning less than was offered makes libcurl stop with CURLE_WRITE_ERROR. The flag lets
      // CollectDone tell this case from other write errors.
      return 0;
    }
    const std::string_view line = WithoutLineEnd(std::string_view(data, bytes));
    if (StartsWithNoCase(line, "HTTP/")) {
      // A new response (after an interim answer, a redirect or a challenge).
      t->m_head = ResponseHead{std::string(line), {}};
      t->m_headComplete = false;
    } else if (t->m_headComplete) {
      // Trailers after a chunked body are not part of the head.
    } else if (line.empty()) {
      t->EndHead();
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->m_head.fields.emplace_back(std::string(qm::TrimAsciiSpace(line.substr(0, colon))),
                                    std::string(qm::TrimAsciiSpace(line.substr(colon + 1))));
    }
    return bytes;
  }

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    // Body bytes come only from the response that is handed out.
    t->m_headComplete = true;
    // Counts unread bytes before this chunk is added, so the limit can be passed by one chunk:
    // 65,000 waiting plus 16,384 new gives 81,384. When pausing, nothing may be stored, because
    // libcurl delivers the same chunk again after the pause.
    if (t->m_buffer.size() - t->m_offset >= kHighWater) {
      t->m_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Bytes already read are dropped before the string grows, and m_offset must return to 0 with
    // them or Read would skip unread data.
    if (t->m_offset > 0) {
      t->m_buffer.erase(0, t->m_offset);
      t->m_offset = 0;
    }
    t->m_buffer.append(data, bytes);
    t->Progress();
    return bytes;
  }

  // Bytes of the body sent count as the peer's progress.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<HttpTransfer*>(self);
    // libcurl also calls this when nothing has moved. Only a higher count may restart the silence
    // clock, or a stalled upload would never time out.
    if (ulnow > t->m_uploaded) {
      t->m_uploaded = ulnow;
      t->Progress();
    }
    return 0;
  }

  // Makes the socket (close-on-exec, so no spawned program inherits it) and
  // reports the address it is for.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    auto* t = static_cast<HttpTransfer*>(self);
    if (t->m_request.notify) {
      char text[64] = {};
      const void* ip = address->family == AF_INET6
                           ? static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr)
                           : static_cast<const void*>(
                                 &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
      if (inet_ntop(address->family, ip, text, sizeof text) != nullptr) {
        // The address is first known here, so both reports are made together. libcurl may try
        // several addresses for one host, and they are then repeated for each.
        t->m_request.notify(INTERNET_STATUS_NAME_RESOLVED, text);
        t->m_request.notify(INTERNET_STATUS_CONNECTING_TO_SERVER, text);
      }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // libcurl calls this once the connection is ready and before the request goes out. From then on
  // Pump applies the send or receive limit instead of the longer one for connecting.
  static int OnConnected(void* self, char* primaryIp, char*, int, int) {
    auto* t = static_cast<HttpTransfer*>(self);
    t->m_connected = true;
    t->Progress();
    if (t->m_request.notify) t->m_request.notify(INTERNET_STATUS_CONNECTED_TO_SERVER, primaryIp);
    return CURL_PREREQFUNC_OK;
  }
};

HttpTransfer::HttpTransfer() : m_curl(std::make_unique<Curl>()) {}
// Defined here, where Curl is a complete type, because unique_ptr cannot delete an incomplete one.
HttpTransfer::~HttpTransfer() = default;

// Restarts the silence that Pump measures. The clock is steady, so setting the system time cannot
// cause or delay a timeout.
void HttpTransfer::Progress() { m_lastProgress = Clock::now(); }

// The blank line after a head: the head is the one handed out unless libcurl
// goes on by itself (an interim answer, a redirect it follows, a challenge
// it answers with the connection's credentials).
void HttpTransfer::EndHead() {
  long code = 0;
  curl_easy_getinfo(m_curl->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return;
  // A 304 answers a conditional request and leads nowhere, so it is final. A redirect without a
  // usable target falls through and is handed out as well.
  if (m_request.followRedirects && code >= 300 && code < 400 && code != 304) {
    const std::string next = RedirectTarget();
    if (!next.empty()) {
      if (m_request.notify) m_request.notify(INTERNET_STATUS_REDIRECT, next);
      return;
    }
  }
  // If the credentials are refused too, the last challenge also returns here, and its head is
  // marked complete later by OnBody or, when it has no body, by CollectDone.
  if ((code == 401 || code == 407) && !m_request.user.empty()) return;
  m_headComplete = true;
}

// Where the head's Location leads, resolved against the URL it answered;
// empty when there is no usable one (libcurl then hands the head out too).
std::string HttpTransfer::RedirectTarget() const {
  std::string location;
  for (const auto& [name, value] : m_head.fields) {
    // Later fields overwrite earlier ones, so the last Location counts.
    if (qm::EqualsNoCase(name, "Location")) location = value;
  }
  char* current = nullptr;
  curl_easy_getinfo(m_curl->easy, CURLINFO_EFFECTIVE_URL, &current);
  if (location.empty() || current == nullptr) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return {};
  }
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return {};
  std::string resolved = text;
  curl_free(text);
  return resolved;
}

// Sets the request up on the easy handle: 0 or the error.
DWORD HttpTransfer::Configure() {
  // libcurl's own defaults that the request did not ask for are left out.
  std::vector<std::string> lines = m_request.headerLines;
  // A name with nothing after the colon tells libcurl to leave out the header it would add itself.
  if (!HasHeader(lines, "Accept")) lines.emplace_back("Accept:");
  if (m_request.sendBody && !HasHeader(lines, "Content-Type")) lines.emplace_back("Content-Type:");
  // Without this libcurl may announce a larger body with "Expect: 100-continue" and hold it back
  // while it waits for an interim answer.
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    curl_slist* grown = curl_slist_append(m_curl->headers, line.c_str());
    // A failed append leaves the old list intact. It is still in m_curl->headers, so the
    // destructor frees it.
    if (grown == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    m_curl->headers = grown;
  }

  CURL* c = m_curl->easy;
  curl_easy_setopt(c, CURLOPT_URL, m_request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Applies the same restriction to redirects, so a Location cannot lead the transfer to another
  // scheme.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, m_request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(
      c, CURLOPT_HTTP_VERSION,
      static_cast<long>(m_request.http10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(m_request.timeouts.connect.count()));
  if (!m_request.agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, m_request.agent.c_str());
  if (m_request.proxy == ProxyChoice::kNone) {
    // An empty string switches proxies off even when the environment names one. With kEnvironment
    // the option stays unset and libcurl looks there itself.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
  } else if (m_request.proxy == ProxyChoice::kGiven) {
    curl_easy_setopt(c, CURLOPT_PROXY, m_request.proxyServer.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, m_request.proxyBypass.c_str());
  }
  if (!m_request.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, m_request.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, m_request.password.c_str());
    // With this choice libcurl waits for the server's challenge before it picks a method, so a 401
    // can be a normal step on the way to the final head.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, m_curl->headers);
  if (m_request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (m_request.method == "HEAD") {
    // Tells libcurl not to wait for a body, which a HEAD response may announce in Content-Length
    // but does not send.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m_request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m_request.method.c_str());
  }
  if (m_request.sendBody || m_request.method == "POST") {
    // The explicit size lets the body contain NULs. libcurl keeps the pointer set on the next line
    // and does not copy the bytes, so m_request.body must stay unchanged until the transfer is
    // over.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, m_request.body.data());
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Curl::OnHeader);
  // libcurl holds this raw pointer, as do the other callbacks, so the object must keep its address
  // during the transfer.
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Curl::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Curl::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  // The progress callback is off by default; without this line OnProgress would not run and bytes
  // sent would not count.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Curl::OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Curl::OnConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, this);

  return 0;
}

DWORD HttpTransfer::Start(TransferRequest settings) {
  // Has to come before Configure, which hands libcurl pointers into m_request.
  m_request = std::move(settings);
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  m_curl->easy = curl_easy_init();
  m_curl->multi = curl_multi_init();
  if (m_curl->easy == nullptr || m_curl->multi == nullptr) return ERROR_INTERNET_OUT_OF_HANDLES;

  if (const DWORD error = Configure(); error != 0) return error;
  if (m_request.notify) m_request.notify(INTERNET_STATUS_RESOLVING_NAME, m_request.hostName);
  if (curl_multi_add_handle(m_curl->multi, m_curl->easy) != CURLM_OK) return ERROR_INTERNET_INTERNAL_ERROR;
  m_curl->added = true;
  // Starts the silence clock. Left at its initial value, m_lastProgress could make the first pass
  // of Pump look like a timeout.
  Progress();
  const DWORD error = Pump([this] { return m_headComplete; });
  if (error != 0) return error;
  // A transfer that ended without a final head (no response to hand out).
  return m_head.statusLine.empty() ? ERROR_HTTP_INVALID_SERVER_RESPONSE : 0;
}

// Alternates between copying what is buffered and pumping for more until the buffer is full or the
// transfer ends.
DWORD HttpTransfer::Read(char* buffer, std::size_t size, std::size_t* got) {
  *got = 0;
  while (*got < size) {
    if (m_offset < m_buffer.size()) {
      const std::size_t take = std::min(size - *got, m_buffer.size() - m_offset);
      std::memcpy(buffer + *got, m_buffer.data() + m_offset, take);
      m_offset += take;
      *got += take;
      continue;
    }
    m_buffer.clear();
    m_offset = 0;
    if (m_done) break;
    if (m_paused) {
      // Time spent paused is the reader's, not the peer's.
      m_paused = false;
      Progress();
      // This call may run OnBody before it returns, and OnBody may pause again. m_paused is
      // therefore cleared beforehand; clearing it afterwards would lose the new pause.
      curl_easy_pause(m_curl->easy, CURLPAUSE_CONT);
    }
    const DWORD error = Pump([this] { return m_offset < m_buffer.size(); });
    if (error != 0 && m_offset >= m_buffer.size()) {
      // Bytes already copied go out as a success and the error waits for the next call. If 100 are
      // asked for and the connection breaks after 40, this call gives 0 with *got at 40, the next
      // gives the error with *got at 0.
      return *got > 0 ? 0 : error;
    }
  }
  return *got == 0 && m_done ? m_result : 0;
}

// Runs libcurl until ready() holds or the transfer ends: 0 when ready, else
// the transfer's result (0 when it ended well). A peer silent for longer
// than the limit of the phase (connect plus receive before the connection
// is up, send while the body goes out, receive after) ends the transfer with
// ERROR_INTERNET_TIMEOUT.
DWORD HttpTransfer::Pump(const std::function<bool()>& ready) {
  for (;;) {
    // Tested before m_done, so data that came in together with the end or a failure is still
    // handed out first.
    if (ready()) return 0;
    if (m_done) return m_result;
    int running = 0;
    if (curl_multi_perform(m_curl->multi, &running) != CURLM_OK) {
      m_done = true;
      m_result = ERROR_INTERNET_INTERNAL_ERROR;
      continue;
    }
    CollectDone();
    if (ready() || m_done) continue;
    const bool sending =
        m_request.sendBody && m_uploaded < static_cast<std::int64_t>(m_request.body.size());
    // With the default timeouts, 60 s plus 30 s allow 90 s of silence before the connection is up.
    const auto limit = !m_connected ? m_request.timeouts.connect + m_request.timeouts.receive
                       : sending    ? m_request.timeouts.send
                                    : m_request.timeouts.receive;
    const auto silent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_lastProgress);
    if (silent >= limit) {
      m_done = true;
      m_result = ERROR_INTERNET_TIMEOUT;
      continue;
    }
    // Above zero here, since silent is below limit. With a limit of 30,000 ms and 29,400 ms of
    // silence the wait is 600 ms; longer waits are cut to a second, and activity on a socket ends
    // them early.
    const auto wait =
        std::min<std::chrono::milliseconds>(limit - silent, std::chrono::milliseconds(1000));
    curl_multi_poll(m_curl->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

void HttpTransfer::CollectDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(m_curl->multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    m_done = true;
    const CURLcode code = message->data.result;
    if (code == CURLE_WRITE_ERROR && m_headTooLarge) {
      m_result = ERROR_HTTP_INVALID_SERVER_RESPONSE;
      continue;
    }
    long verify = 0;
    curl_easy_getinfo(m_curl->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    m_result = ErrorFromCurl(code, verify);
  }
  // A response without a body may end with its head still undecided, such as a challenge EndHead
  // passed over. Success makes that head the final one, which is what Start waits for.
  if (m_done && m_result == 0) m_headComplete = true;
}

}  // namespace qm::net::internal

/*
 * Implements a blocking subset of the WinINet HTTP calls by checking arguments, keeping per-handle
 * state and passing the network work to HttpTransfer. Handles are numbers in one process-wide
 * table; a call looks its object up there, takes that object's lock and reports failure through
 * the thread's last error. Settings flow downwards by copy, from session to connection to request,
 * so a change on a parent reaches handles opened later and leaves existing ones alone. A request
 * is opened, given headers, then sent either in one call or as begin, write and end; both ways
 * meet in Send, which creates the transfer. Response queries and body reads need that transfer and
 * fail with ERROR_INTERNET_INCORRECT_HANDLE_STATE before it exists.
 */
#include "platform/net/wininet.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/text.h"
#include "platform/net/internal/http_transfer.h"
#include "platform/net/internal/request_headers.h"

namespace {

using qm::net::internal::HttpTransfer;
using qm::net::internal::IsTokenChar;
using qm::net::internal::ProxyChoice;
using qm::net::internal::RequestHeaders;
using qm::net::internal::Timeouts;
using qm::net::internal::TransferRequest;

constexpr DWORD kWholeText = 0xFFFFFFFFu;  // a header length meaning "up to the NUL"

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

enum class Kind { kSession, kConnection, kRequest };

// What a handle passes on to the handles made from it.
struct Inherited {
  Timeouts timeouts;
  INTERNET_STATUS_CALLBACK callback = nullptr;
  std::string agent;
  ProxyChoice proxy = ProxyChoice::kEnvironment;
  // Filled, like proxyBypass, when the session is opened with INTERNET_OPEN_TYPE_PROXY; it stays
  // empty for the other access types.
  std::string proxyServer;
  std::string proxyBypass;
};

// Common state of the three kinds. A session is a plain InternetObject, while connections and
// requests derive from it, so the option and callback calls can work on a handle without knowing
// its kind.
struct InternetObject {
  explicit InternetObject(Kind k) : kind(k) {}
  virtual ~InternetObject() = default;
  // Fixed at construction, which lets Lookup read it without taking the object's lock.
  const Kind kind;
  // Written by HandleTable::Add before the object can be found by other threads, and passed to the
  // status callback as its handle.
  HINTERNET self = nullptr;
  // The caller's value for status callbacks. Zero turns them off for a request, even when a
  // callback is set.
  DWORD_PTR context = 0;
  std::mutex lock;  // serialises the calls on one handle
  Inherited inherited;
};

// The server side of a request. NewRequest copies what it needs from here, so a request keeps no
// reference to its connection and outlives it without trouble.
struct Connection : InternetObject {
  Connection() : InternetObject(Kind::kConnection) {}
  // Held without the square brackets of an IPv6 literal; NewRequest puts them back when it builds
  // the URL.
  std::string host;
  // Stays 0 when the caller gave no port, because the default depends on the scheme and a single
  // request can still choose HTTPS by its own flag.
  INTERNET_PORT port = 0;
  std::string user;
  std::string password;
  bool secure = false;
};

// Moves through three states: open (neither streamedBody nor transfer set), collecting a body
// (streamedBody set) and sent (transfer set). The calls test these two members to decide whether
// they are allowed.
struct Request : InternetObject {
  Request() : InternetObject(Kind::kRequest) {}
  // The parts known when the request is opened: method, URL, credentials and redirect choice. Send
  // completes a copy with headers, body, proxy and timeouts.
  TransferRequest settings;
  RequestHeaders headers;
  std::optional<std::string> streamedBody;  // between HttpSendRequestExA and HttpEndRequestA
  // Null until Send runs. Once set it is not replaced, so a request handle is good for one send.
  std::unique_ptr<HttpTransfer> transfer;
};

// Live handles by value; a value is never given out twice, so a closed
// handle stays invalid.
class HandleTable {
 public:
  // Numbers the object and publishes it. The counter starts at 0x1000 and is raised first, so the
  // handles are 0x1004, 0x1008 and so on; they are keys, not addresses, and must not be
  // dereferenced.
  HINTERNET Add(std::shared_ptr<InternetObject> object) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_next += 4;
    HINTERNET h = reinterpret_cast<HINTERNET>(m_next);
    object->self = h;
    m_objects.emplace(m_next, std::move(object));
    return h;
  }
  // Returns a shared reference, so an object stays alive for the length of a call even if another
  // thread closes its handle meanwhile. The table lock is released on return; the caller then
  // takes the object's own lock.
  std::shared_ptr<InternetObject> Find(HINTERNET h) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(h));
    return it == m_objects.end() ? nullptr : it->second;
  }
  bool Remove(HINTERNET h) {
    // Declared before the guard because locals are destroyed in reverse order: the mutex is
    // released first, and then the last reference may go. Ending a transfer therefore does not
    // hold up lookups of other handles.
    std::shared_ptr<InternetObject> gone;  // destroyed outside the lock
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_objects.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == m_objects.end()) return false;
    gone = std::move(it->second);
    m_objects.erase(it);
    return true;
  }

 private:
  std::mutex m_lock;
  std::uintptr_t m_next = 0x1000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<InternetObject>> m_objects;
};

HandleTable& Handles() {
  // The table is not destroyed at exit, so a handle closed from the destructor of a static object
  // still finds it.
  static HandleTable* table = new HandleTable();  // lives as long as the process
  return *table;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HINTERNET FailHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The object behind a handle of the settings kind, or null with the last error.
template <typename T>
std::shared_ptr<T> Lookup(HINTERNET h, Kind kind) {
  std::shared_ptr<InternetObject> object = Handles().Find(h);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // A live handle of another kind gets its own error, distinct from a closed or unknown one.
  if (object->kind != kind) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  // The cast is unchecked and relies on callers pairing T with the matching Kind, such as Request
  // with Kind::kRequest. A mismatched pair would compile and then read the wrong type.
  return std::static_pointer_cast<T>(object);
}

std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Turns a pointer and length from the API into a view, without copying. Null gives an empty view
// whatever the length says; a length other than kWholeText is taken as it is, without looking for
// a NUL. The view is valid only as long as the caller's text.
std::string_view HeaderText(const char* text, DWORD length) {
  if (text == nullptr) return {};
  return length == kWholeText ? std::string_view(text) : std::string_view(text, length);
}

// A proxy bypass list in libcurl's form: names separated by commas.
std::string BypassList(const char* list) {
  std::string out;
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    // With no separator left, find_first_of gives npos and min turns that into the rest of the
    // text. For example, "a.com; <local> b" yields "a.com", an empty piece between ';' and the
    // space, "<local>" and "b", and the result is "a.com,b".
    const std::size_t end = std::min(rest.find_first_of("; \t,"), rest.size());
    const std::string_view name = rest.substr(0, end);
    if (!name.empty() && name != "<local>") {
      if (!out.empty()) out += ',';
      out += name;
    }
    // Skips the name and its separator. After the last name there is no separator, so the step is
    // capped at what remains; remove_prefix past the end would be undefined.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

// Builds a request from a connection without sending anything. The caller must hold the
// connection's lock, since its inherited settings can change on another thread. Null means that
// the Accept or Referer line was refused.
std::shared_ptr<Request> NewRequest(const Connection& connection, const char* verb,
                                    const char* objectName, const char* version,
                                    const char* referrer, const char** acceptTypes, DWORD flags,
                                    DWORD_PTR context) {
  auto request = std::make_shared<Request>();
  request->context = context;
  request->inherited = connection.inherited;
  TransferRequest& settings = request->settings;
  settings.method = verb != nullptr && *verb != '\0' ? verb : "GET";
  // Either side can ask for HTTPS; a request cannot turn it off on a connection opened as secure.
  // This is settled before the port, whose default depends on it.
  const bool secure = connection.secure || (flags & INTERNET_FLAG_SECURE) != 0;
  const INTERNET_PORT port =
      connection.port != INTERNET_INVALID_PORT_NUMBER
          ? connection.port
          : (secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  std::string object = qm::net::internal::EscapeObject(Text(objectName));
  // The path has to start with a slash, as it is appended directly after the port. An empty name
  // becomes "/" and "x" becomes "/x".
  if (object.empty() || object[0] != '/') object.insert(0, "/");
  const bool ipv6 = connection.host.find(':') != std::string::npos && connection.host[0] != '[';
  settings.url = std::string(secure ? "https://" : "http://") + (ipv6 ? "[" : "") + connection.host +
             (ipv6 ? "]" : "") + ":" + std::to_string(port) + object;
  settings.hostName = connection.host;
  settings.http10 = version != nullptr && std::string_view(version) == "HTTP/1.0";
  settings.user = connection.user;
  settings.password = connection.password;
  settings.followRedirects = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
  if (acceptTypes != nullptr && acceptTypes[0] != nullptr) {
    std::string accept = "Accept: ";
    for (const char** type = acceptTypes; *type != nullptr; ++type) {
      if (type != acceptTypes) accept += ", ";
      accept += *type;
    }
    if (request->headers.Add(accept, HTTP_ADDREQ_FLAG_REPLACE) != 0) return nullptr;
  }
  if (referrer != nullptr && *referrer != '\0' &&
      request->headers.Add(std::string("Referer: ") + referrer, HTTP_ADDREQ_FLAG_REPLACE) != 0) {
    return nullptr;
  }
  return request;
}

// Reports a status through the request's callback (only for a non-zero
// context, as the callback is told the context).
std::function<void(DWORD, const std::string&)> Notifier(const Request& request) {
  // Callback, handle and context are captured by value, so the returned function does not refer to
  // the request, and a callback set after the send does not affect this transfer. An empty
  // function is returned when there is nobody to tell.
  const INTERNET_STATUS_CALLBACK callback = request.inherited.callback;
  if (callback == nullptr || request.context == 0) return {};
  HINTERNET self = request.self;
  const DWORD_PTR context = request.context;
  return [callback, self, context](DWORD status, const std::string& text) {
    callback(self, context, status, const_cast<char*>(text.c_str()),
             static_cast<DWORD>(text.size()));
  };
}

// Sends the request (caller holds its lock): TRUE, or FALSE with the error.
BOOL Send(Request& request, std::string body, bool sendBody) {
  // Both ways of sending end here, so this check keeps a running or finished transfer from being
  // replaced.
  if (request.transfer) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // Works on a copy, because Start takes its argument over while the request keeps its own
  // settings.
  TransferRequest settings = request.settings;
  settings.headerLines = request.headers.Lines();
  settings.body = std::move(body);
  settings.sendBody = sendBody;
  // The inherited values are read now rather than when the request was opened, so timeouts or a
  // callback set on the request handle before the send still take effect.
  settings.agent = request.inherited.agent;
  settings.proxy = request.inherited.proxy;
  settings.proxyServer = request.inherited.proxyServer;
  settings.proxyBypass = request.inherited.proxyBypass;
  settings.timeouts = request.inherited.timeouts;
  settings.notify = Notifier(request);
  // Stored before Start is called, so the request counts as sent even when Start fails: later
  // sends and header additions are refused. The caller's lock is held throughout Start, and it is
  // not recursive, which is why a status callback must not call back into this handle.
  request.transfer = std::make_unique<HttpTransfer>();
  const DWORD error = request.transfer->Start(std::move(settings));
  return error == 0 ? TRUE : Fail(error);
}

// ---------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------

// The response headers that a query level names.
struct QueryName {
  DWORD level;
  const char* name;
};
// Levels answered by looking up a header by name. A level missing here leaves the name empty in
// QueryValue, which then tries the status line and raw head; adding a row is enough to support
// another plain header.
constexpr QueryName kQueryNames[] = {
    {HTTP_QUERY_CONTENT_TYPE, "Content-Type"},
    {HTTP_QUERY_CONTENT_LENGTH, "Content-Length"},
    {HTTP_QUERY_DATE, "Date"},
    {HTTP_QUERY_LAST_MODIFIED, "Last-Modified"},
    {HTTP_QUERY_CONTENT_ENCODING, "Content-Encoding"},
    {HTTP_QUERY_LOCATION, "Location"},
    {HTTP_QUERY_SERVER, "Server"},
    {HTTP_QUERY_WWW_AUTHENTICATE, "WWW-Authenticate"},
    {HTTP_QUERY_PROXY_AUTHENTICATE, "Proxy-Authenticate"},
    {HTTP_QUERY_SET_COOKIE, "Set-Cookie"},
};

// The value a query asks for: 0 with *value, or the error.
DWORD QueryValue(const Request& request, DWORD level, bool requestHeaders, const void* buffer,
                 DWORD bufferLength, DWORD* index, std::string* value) {
  // Counted from 0. Without an index the first occurrence is meant.
  const DWORD occurrence = index != nullptr ? *index : 0;
  std::string name;
  if (level == HTTP_QUERY_CUSTOM) {
    if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
    const auto* text = static_cast<const char*>(buffer);
    // For a custom query the buffer is input as well as output: it brings the header name, read up
    // to a NUL or the buffer's length. The name is copied here because the result later overwrites
    // the buffer.
    name.assign(text, strnlen(text, bufferLength));
  } else {
    for (const QueryName& q : kQueryNames) {
      if (q.level == level) name = q.name;
    }
  }
  if (!requestHeaders && !request.transfer) return ERROR_INTERNET_INCORRECT_HANDLE_STATE;
  if (name.empty()) {
    // The request side offers header lines alone, so levels such as the status code or the raw
    // head are reported as not found.
    if (requestHeaders) return ERROR_HTTP_HEADER_NOT_FOUND;
    // The status line and raw head exist once. An index above 0 fails, which also ends a loop that
    // keeps passing the advanced index.
    if (occurrence != 0) return ERROR_HTTP_HEADER_NOT_FOUND;
    const auto& head = request.transfer->Head();
    switch (level) {
      case HTTP_QUERY_VERSION:
        *value = head.Version();
        break;
      case HTTP_QUERY_STATUS_CODE:
        *value = head.StatusCode();
        break;
      case HTTP_QUERY_STATUS_TEXT:
        *value = head.StatusText();
        break;
      case HTTP_QUERY_RAW_HEADERS:
        *value = head.RawNul();
        break;
      case HTTP_QUERY_RAW_HEADERS_CRLF:
        *value = head.RawCrlf();
        break;
      default:
        return ERROR_HTTP_INVALID_QUERY_REQUEST;
    }
    return 0;
  }
  std::vector<std::string> values;
  if (requestHeaders) {
    values = request.headers.Values(name);
  } else {
    // Collects the matching fields in the order the head holds them, so repeated headers such as
    // Set-Cookie can be fetched one at a time by index.
    for (const auto& [fieldName, fieldValue] : request.transfer->Head().fields) {
      if (qm::EqualsNoCase(fieldName, name)) values.push_back(fieldValue);
    }
  }
  if (occurrence >= values.size()) return ERROR_HTTP_HEADER_NOT_FOUND;
  *value = values[occurrence];
  return 0;
}

// Writes a query's result as the caller asked for it.
BOOL DeliverQuery(const std::string& value, bool number, void* buffer, DWORD* bufferLength) {
  if (number) {
    DWORD n = 0;
    std::size_t digits = 0;
    // Reads the leading digits and stops at the first other character: "200" gives 200 and "12; x"
    // gives 12. A value that does not start with a digit, such as a date beginning with a weekday,
    // fails as an invalid header.
    for (; digits < value.size() && value[digits] >= '0' && value[digits] <= '9'; ++digits) {
      n = n * 10 + static_cast<DWORD>(value[digits] - '0');
    }
    if (digits == 0) return Fail(ERROR_HTTP_INVALID_HEADER);
    if (buffer == nullptr || *bufferLength < sizeof n) {
      *bufferLength = sizeof n;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, &n, sizeof n);
    *bufferLength = sizeof n;
    return TRUE;
  }
  // The size needed includes the NUL, while the length reported on success does not. For
  // "text/html", 9 characters, a buffer of 9 fails and sets *bufferLength to 10; a retry with 10
  // succeeds and sets it to 9.
  if (buffer == nullptr || *bufferLength < value.size() + 1) {
    *bufferLength = static_cast<DWORD>(value.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buffer, value.data(), value.size());
  static_cast<char*>(buffer)[value.size()] = '\0';
  *bufferLength = static_cast<DWORD>(value.size());
  return TRUE;
}

// Maps an option number to its field, or null for an option that is not a timeout. Setting and
// querying share it, so both accept the same options. The pointer leads into the object's
// settings, so the object's lock must be held while it is used.
std::chrono::milliseconds* TimeoutOf(Timeouts& timeouts, DWORD option) {
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
      return &timeouts.connect;
    case INTERNET_OPTION_SEND_TIMEOUT:
      return &timeouts.send;
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
      return &timeouts.receive;
    default:
      return nullptr;
  }
}

}  // namespace

HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy,
                        const char* proxyBypass, DWORD /*flags*/) {
  auto session = std::make_shared<InternetObject>(Kind::kSession);
  Inherited& s = session->inherited;
  s.agent = Text(agent);
  switch (accessType) {
    case INTERNET_OPEN_TYPE_PRECONFIG:
      s.proxy = ProxyChoice::kEnvironment;
      break;
    case INTERNET_OPEN_TYPE_DIRECT:
      s.proxy = ProxyChoice::kNone;
      break;
    case INTERNET_OPEN_TYPE_PROXY:
      // A named proxy is required for this access type. Failing here leaves nothing to clean up,
      // as the session has not been added to the table yet.
      if (proxy == nullptr || *proxy == '\0') return FailHandle(ERROR_INVALID_PARAMETER);
      s.proxy = ProxyChoice::kGiven;
      s.proxyServer = proxy;
      s.proxyBypass = BypassList(proxyBypass);
      break;
    default:
      return FailHandle(ERROR_INVALID_PARAMETER);
  }
  return Handles().Add(std::move(session));
}

HINTERNET InternetConnectA(HINTERNET session, const char* serverName, INTERNET_PORT port,
                           const char* userName, const char* password, DWORD service, DWORD flags,
                           DWORD_PTR context) {
  auto parent = Lookup<InternetObject>(session, Kind::kSession);
  if (!parent) return nullptr;
  if (service != INTERNET_SERVICE_HTTP) return FailHandle(ERROR_INVALID_PARAMETER);
  const std::string host = Text(serverName);
  if (!qm::net::internal::IsPlainHost(host)) return FailHandle(ERROR_INTERNET_INVALID_URL);
  auto connection = std::make_shared<Connection>();
  {
    // The session's lock is needed because another thread may be setting a timeout or callback on
    // it. The copy fixes what this connection starts with.
    std::lock_guard<std::mutex> guard(parent->lock);
    connection->inherited = parent->inherited;
  }
  connection->context = context;
  // Stores "[::1]" as "::1". Calling front() relies on IsPlainHost having refused an empty name
  // just above.
  connection->host = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  connection->port = port;
  connection->user = Text(userName);
  connection->password = Text(password);
  connection->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  return Handles().Add(std::move(connection));
}

DWORD InternetAttemptConnect(DWORD /*reserved*/) { return ERROR_SUCCESS; }

HINTERNET HttpOpenRequestA(HINTERNET connection, const char* verb, const char* objectName,
                           const char* version, const char* referrer, const char** acceptTypes,
                           DWORD flags, DWORD_PTR context) {
  auto parent = Lookup<Connection>(connection, Kind::kConnection);
  if (!parent) return nullptr;
  // The verb becomes the request's method, so its characters are checked first. An empty verb
  // passes this test and is turned into "GET" by NewRequest, like a null one.
  if (verb != nullptr && !std::all_of(verb, verb + std::strlen(verb), IsTokenChar)) {
    return FailHandle(ERROR_INVALID_PARAMETER);
  }
  std::shared_ptr<Request> request;
  {
    std::lock_guard<std::mutex> guard(parent->lock);
    request = NewRequest(*parent, verb, objectName, version, referrer, acceptTypes, flags, context);
  }
  if (!request) return FailHandle(ERROR_INVALID_PARAMETER);
  return Handles().Add(std::move(request));
}

BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, DWORD headersLength,
                            DWORD modifiers) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(r->lock);
  // Headers are fixed once the transfer exists. Between HttpSendRequestExA and HttpEndRequestA
  // they may still be added, because Send collects the lines at the end.
  if (r->transfer) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  const DWORD error = r->headers.Add(HeaderText(headers, headersLength), modifiers);
  return error == 0 ? TRUE : Fail(error);
}

BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength,
                      const void* optional, DWORD optionalLength) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> guard(r->lock);
  // Also refuses a request that is collecting a streamed body, which has to be finished through
  // HttpEndRequestA.
  if (r->transfer || r->streamedBody) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (const DWORD error = r->headers.AddWhereAbsent(HeaderText(headers, headersLength));
      error != 0) {
    return Fail(error);
  }
  std::string body;
  if (optional != nullptr) body.assign(static_cast<const char*>(optional), optionalLength);
  // The last argument separates no body from an empty one: a non-null pointer with length 0 still
  // counts as a body.
  return Send(*r, std::move(body), optional != nullptr);
}

BOOL HttpSendRequestExA(HINTERNET request, INTERNET_BUFFERSA* buffersIn,
                        INTERNET_BUFFERSA* /*buffersOut*/, DWORD /*flags*/, DWORD_PTR /*context*/) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> guard(r->lock);
  if (r->transfer || r->streamedBody) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::string body;
  if (buffersIn != nullptr) {
    if (const DWORD error = r->headers.AddWhereAbsent(
            HeaderText(buffersIn->lpcszHeader, buffersIn->dwHeadersLength));
        error != 0) {
      return Fail(error);
    }
    if (buffersIn->lpvBuffer != nullptr) {
      body.assign(static_cast<const char*>(buffersIn->lpvBuffer), buffersIn->dwBufferLength);
    }
  }
  // Even an empty string switches the request to collecting, since the later calls test whether
  // the optional holds a value, not whether it has bytes. Nothing goes out yet; the whole body is
  // kept in memory until HttpEndRequestA.
  r->streamedBody = std::move(body);
  return TRUE;
}

BOOL InternetWriteFile(HINTERNET request, const void* buffer, DWORD length, DWORD* written) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (written == nullptr || (buffer == nullptr && length > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::lock_guard<std::mutex> guard(r->lock);
  if (!r->streamedBody) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  r->streamedBody->append(static_cast<const char*>(buffer), length);
  *written = length;
  return TRUE;
}

BOOL HttpEndRequestA(HINTERNET request, INTERNET_BUFFERSA* /*buffersOut*/, DWORD /*flags*/,
                     DWORD_PTR /*context*/) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> guard(r->lock);
  if (!r->streamedBody) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::string body = std::move(*r->streamedBody);
  // Moving the text out leaves the optional engaged, so it is reset explicitly. This happens
  // before the send, so collecting is over whatever the outcome, and a second HttpEndRequestA
  // fails with a state error.
  r->streamedBody.reset();
  return Send(*r, std::move(body), true);
}

HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers,
                           DWORD headersLength, DWORD flags, DWORD_PTR context) {
  if (url == nullptr) return FailHandle(ERROR_INTERNET_INVALID_URL);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return FailHandle(ERROR_NOT_ENOUGH_MEMORY);
  // The flag lets libcurl parse schemes it does not support, so that such a URL reaches the scheme
  // check below and gets ERROR_INTERNET_UNRECOGNIZED_SCHEME instead of being reported as
  // malformed.
  if (curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return FailHandle(ERROR_INTERNET_INVALID_URL);
  }
  // The parts, each freed by libcurl's own release.
  auto part = [&](CURLUPart which, unsigned int partFlags = 0) -> std::string {
    char* text = nullptr;
    // A part the URL does not have is reported by libcurl as an error and becomes an empty string
    // here, which suits the optional user, password and query.
    if (curl_url_get(parsed.get(), which, &text, partFlags) != CURLUE_OK) return {};
    std::string out = text;
    curl_free(text);
    return out;
  };
  const std::string scheme = qm::AsciiToLower(part(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return FailHandle(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }
  const std::string portText = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::string query = part(CURLUPART_QUERY);
  const std::string object = part(CURLUPART_PATH) + (query.empty() ? "" : "?" + query);
  const DWORD secure = scheme == "https" ? INTERNET_FLAG_SECURE : 0;
  // This connection exists to build the request and is closed when the function returns. The
  // request stays usable because it holds copies of the settings.
  qm::net::UniqueInternetHandle connection(InternetConnectA(
      session, part(CURLUPART_HOST).c_str(),
      static_cast<INTERNET_PORT>(std::atoi(portText.c_str())),
      part(CURLUPART_USER, CURLU_URLDECODE).c_str(),
      part(CURLUPART_PASSWORD, CURLU_URLDECODE).c_str(), INTERNET_SERVICE_HTTP, secure, context));
  if (!connection) return nullptr;
  const char* accept[] = {"*/*", nullptr};
  qm::net::UniqueInternetHandle request(HttpOpenRequestA(
      connection.get(), "GET", object.c_str(), nullptr, nullptr, accept, flags | secure, context));
  if (!request) return nullptr;
  if (auto r = Lookup<Request>(request.get(), Kind::kRequest)) {
    std::lock_guard<std::mutex> guard(r->lock);
    if (const DWORD error = r->headers.AddWhereAbsent(HeaderText(headers, headersLength));
        error != 0) {
      // The early returns close the request through its owner. Closing a live handle does not set
      // an error of its own, and the guard is released before the handle is closed.
      return FailHandle(error);
    }
    if (!Send(*r, std::string(), false)) return nullptr;
  }
  // Hands ownership to the caller; without release() the handle would be closed on return.
  return request.release();
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer, DWORD* bufferLength,
                    DWORD* index) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The low 16 bits are the level and the high bits are flags. 0x20000013 is level 19, the status
  // code, with HTTP_QUERY_FLAG_NUMBER; HTTP_QUERY_CUSTOM is 0xFFFF and so survives the mask.
  const DWORD level = infoLevel & 0xFFFFu;
  const bool number = (infoLevel & HTTP_QUERY_FLAG_NUMBER) != 0;
  const bool requestHeaders = (infoLevel & HTTP_QUERY_FLAG_REQUEST_HEADERS) != 0;
  std::lock_guard<std::mutex> guard(r->lock);
  std::string value;
  if (const DWORD error =
          QueryValue(*r, level, requestHeaders, buffer, *bufferLength, index, &value);
      error != 0) {
    return Fail(error);
  }
  // This form is a list of NUL-terminated lines closed by an extra NUL. One is added here and
  // another by DeliverQuery, and the reported length counts this one.
  if (level == HTTP_QUERY_RAW_HEADERS) value += '\0';
  if (!DeliverQuery(value, number, buffer, bufferLength)) return FALSE;
  // Advanced only after delivery, so a retry after ERROR_INSUFFICIENT_BUFFER gets the same
  // occurrence. With two Set-Cookie headers, indexes 0 and 1 succeed and 2 gives
  // ERROR_HTTP_HEADER_NOT_FOUND.
  if (index != nullptr) ++*index;
  return TRUE;
}

BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD bytesToRead, DWORD* bytesRead) {
  auto r = Lookup<Request>(request, Kind::kRequest);
  if (!r) return FALSE;
  if (bytesRead == nullptr || (buffer == nullptr && bytesToRead > 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *bytesRead = 0;
  std::lock_guard<std::mutex> guard(r->lock);
  if (!r->transfer) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  std::size_t got = 0;
  // The count is passed on even when Read reports an error, so the caller sees whatever number of
  // bytes Read gave.
  const DWORD error = r->transfer->Read(static_cast<char*>(buffer), bytesToRead, &got);
  *bytesRead = static_cast<DWORD>(got);
  return error == 0 ? TRUE : Fail(error);
}

BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD bufferLength) {
  std::shared_ptr<InternetObject> object = Handles().Find(handle);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> guard(object->lock);
  std::chrono::milliseconds* timeout = TimeoutOf(object->inherited.timeouts, option);
  // The option is checked before the buffer, so an unknown option gives the same error whatever
  // buffer comes with it.
  if (timeout == nullptr) return Fail(ERROR_INTERNET_INVALID_OPTION);
  if (buffer == nullptr || bufferLength != sizeof(DWORD)) {
    return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
  }
  DWORD ms = 0;
  // Copied bytewise, as the caller's buffer need not be aligned for a DWORD. A value of 0 is then
  // stored as 4294967295 ms, about 49.7 days, and a later query returns that number, not 0.
  std::memcpy(&ms, buffer, sizeof ms);
  *timeout = std::chrono::milliseconds(ms == 0 ? 0xFFFFFFFFu : ms);
  return TRUE;
}

BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD* bufferLength) {
  std::shared_ptr<InternetObject> object = Handles().Find(handle);
  if (!object) return Fail(ERROR_INVALID_HANDLE);
  if (bufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> guard(object->lock);
  std::chrono::milliseconds* timeout = TimeoutOf(object->inherited.timeouts, option);
  if (timeout == nullptr) return Fail(ERROR_INTERNET_INVALID_OPTION);
  // A larger buffer is accepted here, whereas InternetSetOptionA insists on exactly 4 bytes.
  if (buffer == nullptr || *bufferLength < sizeof(DWORD)) {
    *bufferLength = sizeof(DWORD);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  // The stored count is wider than a DWORD, so it is capped at the largest DWORD before being
  // narrowed.
  const DWORD ms = static_cast<DWORD>(std::min<std::int64_t>(timeout->count(), 0xFFFFFFFFu));
  std::memcpy(buffer, &ms, sizeof ms);
  *bufferLength = sizeof ms;
  return TRUE;
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle,
                                                   INTERNET_STATUS_CALLBACK callback) {
  std::shared_ptr<InternetObject> object = Handles().Find(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    // Null cannot signal failure, because it is also the honest answer when no callback was set
    // before.
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  std::lock_guard<std::mutex> guard(object->lock);
  return std::exchange(object->inherited.callback, callback);
}

BOOL InternetCloseHandle(HINTERNET handle) {
  // Removes the table entry without taking the object's lock, so closing does not wait for a call
  // in progress. That call holds its own reference, and the object is destroyed when the last one
  // goes. A second close of the same handle fails, as its number is not reused.
  return Handles().Remove(handle) ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

// The scripted test host (test_host.h).
#include "platform/isapi/testhost/test_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/isapi/server_variables.h"

namespace qm::isapi::testhost {
namespace {

// Plays the server side of an ISAPI exchange: it loads a module, calls its entry points for a
// scripted request and records what the module does. Host::Run puts a RequestState over the
// request, the script and the Exchange to fill, and takes it through the preprocessing filter, the
// not-found check, the extension with its deferred work, and the log filter. The module's
// callbacks find that RequestState again through ServerContext or ConnID. Target and headers
// changed by the filter are what the later steps read. StartFilter and StartExtension have to
// succeed first, or Run passes over the filter or the extension.
constexpr DWORD kDefaultPrefetch = 48 * 1024;
constexpr int kMaxDeferredSteps = 1000;  // a module that keeps re-queueing work

// ASCII letters in either case; names and header names are ASCII.
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only ASCII letters fold; any other byte must match exactly, whatever the locale.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // names are mostly asked for as they are spelled
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && UpperAscii(a[i]) != UpperAscii(b[i])) return false;
  }
  return true;
}

// Without a "?" find answers npos and substr takes the whole target; "/a?b=1" gives "/a".
std::string PathOf(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

// Cuts at the first "?" only, so "/a?b?c" gives "b?c"; "/a" and "/a?" both give an empty text.
std::string QueryOf(std::string_view target) {
  const size_t q = target.find('?');
  return q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

// The query plays no part, so the not-found URL is recognised with any parameters behind it.
bool IsNotFoundTarget(std::string_view target) { return SameText(PathOf(target), kNotFoundUrl); }

// Takes the prefix off an IPv4 address written in IPv6 form. The dot is required, so a mapped
// address whose last part is written in hex groups stays as it is.
std::string MappedAddress(const std::string& address) {
  constexpr std::string_view kMapped = "::ffff:";
  if (address.size() > kMapped.size() && SameText(address.substr(0, kMapped.size()), kMapped) &&
      address.find('.') != std::string::npos)
    return address.substr(kMapped.size());
  return address;
}

// The detail text for the call record. All requests without a case here share "UNKNOWN", so a
// record does not tell them apart.
const char* RequestName(DWORD request) {
  switch (request) {
    case HSE_REQ_SEND_URL_REDIRECT_RESP: return "SEND_URL_REDIRECT_RESP";
    case HSE_REQ_SEND_URL: return "SEND_URL";
    case HSE_REQ_SEND_RESPONSE_HEADER: return "SEND_RESPONSE_HEADER";
    case HSE_REQ_DONE_WITH_SESSION: return "DONE_WITH_SESSION";
    case HSE_REQ_MAP_URL_TO_PATH: return "MAP_URL_TO_PATH";
    case HSE_REQ_IO_COMPLETION: return "IO_COMPLETION";
    case HSE_REQ_TRANSMIT_FILE: return "TRANSMIT_FILE";
    case HSE_REQ_IS_KEEP_CONN: return "IS_KEEP_CONN";
    case HSE_REQ_GET_IMPERSONATION_TOKEN: return "GET_IMPERSONATION_TOKEN";
    case HSE_REQ_CLOSE_CONNECTION: return "CLOSE_CONNECTION";
    case HSE_REQ_IS_CONNECTED: return "IS_CONNECTED";
    case HSE_REQ_EXEC_URL: return "EXEC_URL";
    case HSE_REQ_GET_EXEC_URL_STATUS: return "GET_EXEC_URL_STATUS";
    case HSE_REQ_SEND_CUSTOM_ERROR: return "SEND_CUSTOM_ERROR";
    case HSE_REQ_VECTOR_SEND: return "VECTOR_SEND";
    default: return "UNKNOWN";
  }
}

// The leading status number of a status text ("404 Not Found"); 0 for none.
DWORD StatusNumber(std::string_view status) {
  DWORD n = 0;
  size_t i = 0;
  while (i < status.size() && status[i] == ' ') ++i;
  // The bound on n stops the loop once a fourth significant digit is in, so the number cannot
  // overflow: "20000" gives 2000.
  for (; i < status.size() && status[i] >= '0' && status[i] <= '9' && n < 1000; ++i)
    n = n * 10 + static_cast<DWORD>(status[i] - '0');
  return n;
}

// Keeps null apart from an empty text: RunChild replaces a null URL or method with the request's
// own, but uses an empty one as given.
std::optional<std::string> Text(const char* p) {
  return p == nullptr ? std::nullopt : std::optional<std::string>(p);
}

}  // namespace

// An empty detail matches any record of the function. Nothing is found when the script had
// recordCalls off, as calls is then never filled.
size_t Exchange::Count(std::string_view function, std::string_view detail) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const CallRecord& c) {
    return c.function == function && (detail.empty() || c.detail == detail);
  }));
}

// Everything one Run needs; the host's handles (ConnID, ServerContext) point
// here.
class RequestState {
 public:
  // Copies the headers, method and target, since the filter may change them while the request
  // itself is const. The entity's sizes are settled here once, before any callback can ask.
  RequestState(const Request& request, const Script& script, Exchange& exchange)
      : m_request(request), m_script(script), m_ex(exchange), m_headers(request.headers) {
    m_ex.target = request.target;
    m_method = request.method;
    const Entity& e = request.entity;
    // A declared length wins over the real body size, so a scenario can announce more or fewer
    // bytes than it holds.
    m_totalBytes = e.chunked ? QM_ISAPI_TOTAL_BYTES_UNKNOWN
                             : e.declaredLength.value_or(static_cast<DWORD>(e.body.size()));
    const DWORD defaultPrefetch = e.chunked ? 0 : kDefaultPrefetch;
    // The prefetch is the smallest of several limits. With a body of 100000 bytes and nothing set
    // it is 49152; with a body of 100, a declared length of 10 and failAfter 5 it goes from 100 to
    // 10 to 5. A chunked body starts from 0 unless the script of the entity asks for more.
    m_prefetch = std::min<size_t>(e.prefetch.value_or(defaultPrefetch), e.body.size());
    if (!e.chunked) m_prefetch = std::min<size_t>(m_prefetch, m_totalBytes);
    if (e.failAfter) m_prefetch = std::min(m_prefetch, *e.failAfter);
    // The control block hands out a writable pointer to these bytes, so it gets a copy and the
    // request's own body stays unchanged.
    m_prefetchCopy = e.body.substr(0, m_prefetch);
    // ReadClient goes on right behind the prefetched bytes, so the module gets no byte twice.
    m_readPosition = m_prefetch;
  }

  // --- the road ---------------------------------------------------------

  void Filter(PFN_HTTPFILTERPROC proc, DWORD type, void* data) {
    // The context is built anew for each notification; what lasts between them lives in the
    // RequestState that ServerContext points to.
    HTTP_FILTER_CONTEXT pfc{};
    pfc.cbSize = sizeof pfc;
    pfc.Revision = HTTP_FILTER_REVISION;
    pfc.ServerContext = this;
    pfc.fIsSecurePort = m_request.https ? TRUE : FALSE;
    pfc.pFilterContext = m_filterContext;
    pfc.GetServerVariable = &FilterGetServerVariable;
    pfc.AddResponseHeaders = &FilterAddResponseHeaders;
    pfc.WriteClient = &FilterWriteClient;
    pfc.AllocMem = &FilterAllocMem;
    pfc.ServerSupportFunction = &FilterServerSupportFunction;
    const DWORD result = proc(&pfc, type, data);
    // Saves the module's own pointer, so what it stored while preprocessing is there again in the
    // log notification.
    m_filterContext = pfc.pFilterContext;
    if (type == SF_NOTIFY_PREPROC_HEADERS) {
      m_ex.preprocCalled = true;
      m_ex.preprocResult = result;
    } else {
      m_ex.logCalled = true;
      m_ex.logResult = result;
    }
  }

  // The header callbacks are handed over with this notification only, so changes come before the
  // not-found check and before Extension builds its texts.
  void Preprocess(PFN_HTTPFILTERPROC proc) {
    HTTP_FILTER_PREPROC_HEADERS data{};
    data.GetHeader = &GetHeader;
    data.SetHeader = &SetHeader;
    data.AddHeader = &AddHeader;
    Filter(proc, SF_NOTIFY_PREPROC_HEADERS, &data);
  }

  // False when the filter ended the request.
  bool FilterLetThrough() const {
    // A filter that was not called lets the request through. Of the results, just the three listed
    // end it; any other value means go on.
    const DWORD r = m_ex.preprocResult;
    return !m_ex.preprocCalled || (r != SF_STATUS_REQ_FINISHED &&
                                   r != SF_STATUS_REQ_FINISHED_KEEP_CONN && r != SF_STATUS_REQ_ERROR);
  }

  void Extension(PFN_HTTPEXTENSIONPROC proc) {
    m_method = m_request.method;
    // The filter may have asked for REQUEST_METHOD while m_method held another text, so the
    // remembered answer goes when the method is set again.
    ForgetVariable();
    // The control block holds bare pointers into these strings. They are members, not locals,
    // because completion routines get the same block after HttpExtensionProc has returned.
    m_methodText = m_method;
    m_query = QueryOf(m_ex.target);
    m_path = PathOf(m_ex.target);
    // Plain joining, with no separator added or removed: root "/srv" and path "/a" give "/srv/a".
    m_translated = m_script.documentRoot + m_path;
    // Read from the header list as the filter left it; a missing header gives an empty text, not a
    // null pointer.
    m_contentType = HeaderValue("Content-Type").value_or("");
    EXTENSION_CONTROL_BLOCK& ecb = m_ecb;
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = HSE_VERSION;
    ecb.ConnID = this;
    ecb.dwHttpStatusCode = 200;
    ecb.lpszMethod = m_methodText.data();
    ecb.lpszQueryString = m_query.data();
    ecb.lpszPathInfo = m_path.data();
    ecb.lpszPathTranslated = m_translated.data();
    ecb.cbTotalBytes = m_totalBytes;
    ecb.cbAvailable = static_cast<DWORD>(m_prefetch);
    ecb.lpbData = reinterpret_cast<LPBYTE>(m_prefetchCopy.data());
    ecb.lpszContentType = m_contentType.data();
    ecb.GetServerVariable = &ExtensionGetServerVariable;
    ecb.WriteClient = &WriteClient;
    ecb.ReadClient = &ReadClient;
    ecb.ServerSupportFunction = &ServerSupportFunction;

    m_ex.extensionCalled = true;
    m_ex.extensionThread = std::this_thread::get_id();
    m_ex.extensionResult = proc(&ecb);
    // Children and completions wait until the extension has returned, so the module never gets a
    // completion in the middle of its own call. The log data and status below are read afterwards,
    // since a completion may still write them into the block.
    RunDeferred();
    // The length is bounded by the field, because the module may fill it to the last byte without
    // a NUL.
    m_ex.logData.assign(ecb.lpszLogData, strnlen(ecb.lpszLogData, sizeof ecb.lpszLogData));
    m_ex.ecbStatusCode = ecb.dwHttpStatusCode;
    // The error becomes a 500 only if neither a response header nor a child has set a status
    // already.
    if (m_ex.extensionResult == HSE_STATUS_ERROR && !m_headersSent && !m_ex.childRan)
      m_ex.httpStatus = 500;
  }

  void AnswerNotFound() {
    m_ex.answered404ByHost = true;
    m_ex.httpStatus = 404;
  }

  void Log(PFN_HTTPFILTERPROC proc) {
    // The texts are stored in the Exchange first and the filter gets pointers to them, so they
    // outlive the call and the scenario can compare what was passed.
    LogRecord& l = m_ex.log;
    l.clientHost = MappedAddress(m_request.remoteAddr);
    l.clientUser = m_request.remoteUser;
    l.serverName = m_request.localAddr;
    l.operation = m_method;
    // Path and query come from the target as rewritten, not from the one the client sent.
    l.target = PathOf(m_ex.target);
    l.parameters = QueryOf(m_ex.target);
    l.httpStatus = m_ex.httpStatus;
    l.win32Status = m_ex.childRan ? m_childStatus.dwWin32Error : 0;
    l.bytesSent = m_ex.bytesSent;
    // Counts the whole entity plus the head, however much of the body the module has read.
    l.bytesRecvd = static_cast<DWORD>(m_request.entity.body.size() + RawHeadSize());
    HTTP_FILTER_LOG log{};
    log.pszClientHostName = l.clientHost.c_str();
    log.pszClientUserName = l.clientUser.c_str();
    log.pszServerName = l.serverName.c_str();
    log.pszOperation = l.operation.c_str();
    log.pszTarget = l.target.c_str();
    log.pszParameters = l.parameters.c_str();
    log.dwHttpStatus = l.httpStatus;
    log.dwWin32Status = l.win32Status;
    log.dwBytesSent = l.bytesSent;
    log.dwBytesRecvd = l.bytesRecvd;
    Filter(proc, SF_NOTIFY_LOG, &log);
  }

 private:
  // The handle is the "this" that Filter and Extension put into the context, so it holds only as
  // long as the RequestState, that is, during one Run.
  static RequestState& Of(void* handle) { return *static_cast<RequestState*>(handle); }
  static RequestState& Of(HTTP_FILTER_CONTEXT* pfc) { return Of(pfc->ServerContext); }

  // Hands the code back so that a callback can record and return in one statement. The lock keeps
  // the list whole when callbacks come from several threads; with recordCalls off the code just
  // passes through.
  DWORD Record(const char* function, std::string_view detail, DWORD code) {
    if (!m_script.recordCalls) return code;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ex.calls.push_back({function, std::string(detail), code, std::this_thread::get_id()});
    return code;
  }

  // --- request texts ----------------------------------------------------

  std::optional<std::string> HeaderValue(std::string_view name) const {
    std::optional<std::string> value;
    for (const Header& h : m_headers) {
      if (!SameText(h.name, name)) continue;
      // Repeated headers are joined in order with a bare comma: "a" and "b" give "a,b". No value
      // means the header is absent, while a header that is present but empty gives an empty text.
      value = value ? *value + "," + h.value : h.value;
    }
    return value;
  }

  // The size of the request head as received: the captured one, or the
  // request line, "name: value" lines and the empty line, each ended by CRLF.
  size_t RawHeadSize() const {
    if (m_request.rawHead) return m_request.rawHead->size();
    const Request& r = m_request;
    size_t size = r.method.size() + 1 + r.target.size() + 1 + r.version.size() + 2;
    for (const Header& h : r.headers) size += h.name.size() + 2 + h.value.size() + 2;
    return size + 2;
  }

  // The variables the host builds itself, by their upper-case names.
  enum class Built {
    kMethod, kPath, kQuery, kTranslated, kRemoteAddr, kRemotePort, kRemoteUser, kLocalAddr,
    kServerName, kServerPort, kPortSecure, kHttps, kProtocol, kSoftware, kContentType,
    kContentLength, kAllHttp, kAllRaw,
  };

  struct BuiltName {
    std::string_view name;
    Built built;
  };
  // Several names may share one entry of Built: URL, PATH_INFO and SCRIPT_NAME all answer the
  // path. A new name for an existing value needs a row here and no new case in Variable.
  static constexpr BuiltName kBuiltVariables[] = {
      {"REQUEST_METHOD", Built::kMethod},      {"URL", Built::kPath},
      {"PATH_INFO", Built::kPath},             {"SCRIPT_NAME", Built::kPath},
      {"QUERY_STRING", Built::kQuery},         {"PATH_TRANSLATED", Built::kTranslated},
      {"REMOTE_ADDR", Built::kRemoteAddr},     {"REMOTE_HOST", Built::kRemoteAddr},
      {"REMOTE_PORT", Built::kRemotePort},     {"REMOTE_USER", Built::kRemoteUser},
      {"AUTH_USER", Built::kRemoteUser},       {"LOGON_USER", Built::kRemoteUser},
      {"LOCAL_ADDR", Built::kLocalAddr},       {"SERVER_NAME", Built::kServerName},
      {"SERVER_PORT", Built::kServerPort},     {"SERVER_PORT_SECURE", Built::kPortSecure},
      {"HTTPS", Built::kHttps},                {"SERVER_PROTOCOL", Built::kProtocol},
      {"SERVER_SOFTWARE", Built::kSoftware},   {"CONTENT_TYPE", Built::kContentType},
      {"CONTENT_LENGTH", Built::kContentLength}, {"ALL_HTTP", Built::kAllHttp},
      {"ALL_RAW", Built::kAllRaw},
  };

  // The built variable of that name, in any case (a module asks for a dozen
  // a request: no copy of the name is made).
  static const BuiltName* FindBuilt(std::string_view name) {
    // front() on an empty view is undefined, so this test has to come first.
    if (name.empty()) return nullptr;
    const char first = UpperAscii(name.front());
    for (const BuiltName& b : kBuiltVariables)
      if (b.name.size() == name.size() && b.name.front() == first && SameText(b.name, name))
        return &b;
    return nullptr;
  }

  // Looks in three places in a fixed order: the request's own variables, which can override any
  // other, then the built ones, then the headers behind "HTTP_". No value means the name is
  // unknown, which ServerVariable turns into QM_ISAPI_ERROR_INVALID_INDEX.
  std::optional<std::string> Variable(std::string_view name) const {
    for (const auto& [key, value] : m_request.variables)
      if (SameText(key, name)) return value;
    const Request& r = m_request;
    const BuiltName* built = FindBuilt(name);
    if (built != nullptr) {
      switch (built->built) {
        case Built::kMethod: return m_method;
        case Built::kPath: return PathOf(m_ex.target);
        case Built::kQuery: return QueryOf(m_ex.target);
        case Built::kTranslated: return m_script.documentRoot + PathOf(m_ex.target);
        case Built::kRemoteAddr: return MappedAddress(r.remoteAddr);
        case Built::kRemotePort: return r.remotePort;
        case Built::kRemoteUser: return r.remoteUser;
        case Built::kLocalAddr: return r.localAddr;
        case Built::kServerName: return r.serverName;
        case Built::kServerPort: return r.serverPort;
        case Built::kPortSecure: return std::string(r.https ? "1" : "0");
        case Built::kHttps: return std::string(r.https ? "on" : "off");
        case Built::kProtocol: return r.version;
        case Built::kSoftware: return std::string("Quillmarch test host");
        // A missing header still answers an empty text here, because the variable itself is known;
        // the same header asked for as HTTP_CONTENT_TYPE is unknown.
        case Built::kContentType: return HeaderValue("Content-Type").value_or("");
        case Built::kContentLength: return HeaderValue("Content-Length").value_or("");
        case Built::kAllHttp: return FormatHeaders(&FormatAllHttp);
        case Built::kAllRaw:
          // The captured head is answered as received, so the filter's header changes do not show
          // in it. Without a head, or with one that is cut off, the text is built from the current
          // headers, which do include them.
          if (r.rawHead) {
            if (auto lines = RawHeaderLines(*r.rawHead)) return std::string(*lines);
          }
          return FormatHeaders(&FormatAllRaw);
      }
    }
    // HTTP_<NAME> is the header whose name is NAME with "_" read as "-":
    // a header that itself holds "_" ("X_Forwarded_For") never answers for
    // one with "-", so a client cannot forge a header the module trusts.
    if (name.size() > 5 && SameText(name.substr(0, 5), "HTTP_")) {
      // "HTTP_USER_AGENT" becomes "USER-AGENT", which matches "User-Agent" because names compare
      // without case. The bare "HTTP_" does not get here, as it names no header.
      std::string header(name.substr(5));
      std::replace(header.begin(), header.end(), '_', '-');
      return HeaderValue(header);
    }
    return std::nullopt;
  }

  // The fields are views into m_headers and no text is copied, so they are good only while the
  // list stays unchanged, here until format returns.
  std::string FormatHeaders(std::string (*format)(std::span<const HeaderField>)) const {
    std::vector<HeaderField> fields;
    fields.reserve(m_headers.size());
    for (const Header& h : m_headers) fields.push_back({h.name, h.value});
    return format(fields);
  }

  DWORD ServerVariable(const char* function, LPCSTR name, LPVOID buffer, LPDWORD size) {
    if (name == nullptr) return Record(function, "", ERROR_INVALID_PARAMETER);
    // A module asks for a value twice (its size, then the value): the second
    // call answers from the first, unless the request changed in between.
    DWORD code = 0;
    {
      // Held over both the look-up and the copy, so a second thread asking for another name cannot
      // replace the value while it is being copied out.
      std::lock_guard<std::mutex> lock(m_variableMutex);
      const std::string_view key(name);
      // Compares the spelling exactly. A name in another case is simply looked up again, with the
      // same result.
      if (!m_lastVariable || m_lastVariable->name != key) {
        std::optional<std::string> fresh = Variable(key);
        if (!m_lastVariable) m_lastVariable.emplace();
        m_lastVariable->name.assign(key);  // the buffer is kept
        // An unknown name is remembered as well, as no value, so asking again does not search
        // again.
        m_lastVariable->value = std::move(fresh);
      }
      const std::optional<std::string>& value = m_lastVariable->value;
      // For a value "GET" a first call with size 0 sets 4 and answers ERROR_INSUFFICIENT_BUFFER;
      // the second call with 4 bytes gets the text and its NUL.
      code = value ? CopyServerVariable(*value, buffer, size) : QM_ISAPI_ERROR_INVALID_INDEX;
    }
    return Record(function, name, code);
  }

  // --- filter callbacks -------------------------------------------------

  static DWORD FilterGetServerVariable(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPVOID buffer,
                                       LPDWORD size) {
    return Of(pfc).ServerVariable("Filter.GetServerVariable", name, buffer, size);
  }

  // These headers are kept in a list of their own and are not merged into responseHeaders. A null
  // text is kept as an empty entry, so the number of entries equals the number of calls.
  static DWORD FilterAddResponseHeaders(HTTP_FILTER_CONTEXT* pfc, LPCSTR headers, DWORD) {
    RequestState& s = Of(pfc);
    s.m_ex.filterResponseHeaders.push_back(headers != nullptr ? headers : "");
    return s.Record("Filter.AddResponseHeaders", "", ERROR_SUCCESS);
  }

  // Null data is accepted with a count of 0. Unlike the extension's WriteClient, this one takes no
  // notice of failWriteClient.
  static DWORD FilterWriteClient(HTTP_FILTER_CONTEXT* pfc, LPVOID buffer, LPDWORD bytes, DWORD) {
    RequestState& s = Of(pfc);
    if (bytes == nullptr || (buffer == nullptr && *bytes > 0))
      return s.Record("Filter.WriteClient", "", ERROR_INVALID_PARAMETER);
    s.Send(buffer, *bytes);
    return s.Record("Filter.WriteClient", std::to_string(*bytes), ERROR_SUCCESS);
  }

  static LPVOID FilterAllocMem(HTTP_FILTER_CONTEXT* pfc, DWORD size, DWORD) {
    RequestState& s = Of(pfc);
    // The block is zeroed and has at least one byte, so a request for 0 still gets a pointer of
    // its own. The RequestState owns it until Run ends; the module can keep it from preprocessing
    // to the log call and must not free it.
    s.m_memory.emplace_back(new char[size == 0 ? 1 : size]());
    s.Record("Filter.AllocMem", std::to_string(size), ERROR_SUCCESS);
    return s.m_memory.back().get();
  }

  static DWORD FilterServerSupportFunction(HTTP_FILTER_CONTEXT* pfc, DWORD request, PVOID data,
                                           ULONG_PTR ul1, ULONG_PTR) {
    RequestState& s = Of(pfc);
    // Sending a response header is the one request with an effect; the others are recorded and
    // answered with success.
    if (request == SF_REQ_SEND_RESPONSE_HEADER) {
      s.SendHeader(static_cast<const char*>(data), reinterpret_cast<const char*>(ul1));
    }
    return s.Record("Filter.ServerSupportFunction", std::to_string(request), ERROR_SUCCESS);
  }

  static DWORD GetHeader(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPVOID buffer, LPDWORD size) {
    RequestState& s = Of(pfc);
    if (name == nullptr) return s.Record("GetHeader", "", ERROR_INVALID_PARAMETER);
    std::string_view n(name);
    // ISAPI names may come with a colon, so "Host:" and "Host" ask for the same header.
    if (!n.empty() && n.back() == ':') n.remove_suffix(1);
    std::optional<std::string> value;
    if (SameText(n, QM_ISAPI_HEADER_METHOD)) {
      value = s.m_method;
    } else if (SameText(n, QM_ISAPI_HEADER_URL)) {
      // The whole target with its query, unlike the URL variable, which answers the path alone.
      value = s.m_ex.target;
    } else if (SameText(n, QM_ISAPI_HEADER_VERSION)) {
      value = s.m_request.version;
    } else {
      value = s.HeaderValue(n);
    }
    const DWORD code =
        value ? CopyServerVariable(*value, buffer, size) : QM_ISAPI_ERROR_INVALID_INDEX;
    return s.Record("GetHeader", std::string(n), code);
  }

  DWORD ChangeHeader(const char* function, LPCSTR name, LPCSTR value, bool replace) {
    if (name == nullptr || value == nullptr) return Record(function, "", ERROR_INVALID_PARAMETER);
    std::string_view n(name);
    if (!n.empty() && n.back() == ':') n.remove_suffix(1);
    if (SameText(n, QM_ISAPI_HEADER_URL)) {
      // The new target drives all later steps: the not-found check, the extension's path and
      // query, and the log. rewrittenUrl is set along with it so a scenario can see that a rewrite
      // took place.
      m_ex.target = value;
      m_ex.rewrittenUrl = value;
    } else if (SameText(n, QM_ISAPI_HEADER_METHOD)) {
      m_method = value;
    } else {
      // Setting removes all headers of that name before adding one, and an empty value adds none,
      // so SetHeader with "" deletes the header. AddHeader keeps the existing ones and adds even
      // an empty value.
      if (replace)
        std::erase_if(m_headers, [&](const Header& h) { return SameText(h.name, n); });
      if (!replace || *value != '\0') m_headers.push_back({std::string(n), value});
    }
    // The remembered variable may be ALL_HTTP, URL or the changed header, so it is dropped after
    // any change.
    ForgetVariable();
    return Record(function, std::string(n) + "=" + value, ERROR_SUCCESS);
  }

  static DWORD SetHeader(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPCSTR value) {
    return Of(pfc).ChangeHeader("SetHeader", name, value, true);
  }

  static DWORD AddHeader(HTTP_FILTER_CONTEXT* pfc, LPCSTR name, LPCSTR value) {
    return Of(pfc).ChangeHeader("AddHeader", name, value, false);
  }

  // --- extension callbacks ----------------------------------------------

  static DWORD ExtensionGetServerVariable(HCONN conn, LPCSTR name, LPVOID buffer, LPDWORD size) {
    return Of(conn).ServerVariable("GetServerVariable", name, buffer, size);
  }

  void Send(const void* data, size_t n) {
    // Data may be null when n is 0, so it is not touched then. bytesSent counts the body only;
    // SendHeader adds nothing to it.
    if (n > 0) m_ex.body.append(static_cast<const char*>(data), n);
    m_ex.bytesSent += static_cast<DWORD>(n);
  }

  // A later call replaces the status line and headers of an earlier one. Null texts stand for "200
  // OK" and for no headers.
  void SendHeader(const char* status, const char* headers) {
    m_headersSent = true;
    m_ex.statusLine = status != nullptr ? status : "200 OK";
    m_ex.responseHeaders = headers != nullptr ? headers : "";
    // A status text without a leading number leaves httpStatus as it was.
    if (const DWORD n = StatusNumber(m_ex.statusLine)) m_ex.httpStatus = n;
  }

  static DWORD WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags) {
    RequestState& s = Of(conn);
    if (bytes == nullptr || (buffer == nullptr && *bytes > 0))
      return s.Record("WriteClient", "", ERROR_INVALID_PARAMETER);
    // A scripted failure comes after the argument check and before Send, so a failed write leaves
    // neither body bytes nor a completion behind.
    if (s.m_script.failWriteClient)
      return s.Record("WriteClient", std::to_string(*bytes), *s.m_script.failWriteClient);
    s.Send(buffer, *bytes);
    // The bytes are copied at once even for an asynchronous write, so the module may reuse its
    // buffer; only the completion waits.
    if ((flags & HSE_IO_ASYNC) != 0) s.DeferCompletion(s.m_completion, s.m_completionContext, *bytes);
    return s.Record("WriteClient", std::to_string(*bytes), ERROR_SUCCESS);
  }

  static DWORD ReadClient(HCONN conn, LPVOID buffer, LPDWORD size) {
    RequestState& s = Of(conn);
    const Entity& e = s.m_request.entity;
    if (size == nullptr || (buffer == nullptr && *size > 0))
      return s.Record("ReadClient", "", ERROR_INVALID_PARAMETER);
    if (e.readDelay.count() > 0) std::this_thread::sleep_for(e.readDelay);
    size_t end = e.body.size();
    if (e.failAfter) {
      // The failure comes on the first call that starts at failAfter, not on the one that reaches
      // it. With failAfter 10, position 6 and a buffer of 8, this call gives 4 bytes and the next
      // one fails.
      if (s.m_readPosition >= *e.failAfter) {
        *size = 0;
        return s.Record("ReadClient", "0", e.readError);
      }
      end = std::min(end, *e.failAfter);
    }
    // Cannot go below zero: the position never passes the body's end or failAfter, as the prefetch
    // was cut to both. At the end of the entity n is 0 and the call succeeds, which tells the
    // module to stop.
    size_t n = std::min<size_t>(*size, end - s.m_readPosition);
    // Gives short reads on purpose of the script, so the module has to loop and not expect a full
    // buffer.
    if (e.readLimit > 0) n = std::min<size_t>(n, e.readLimit);
    if (n > 0) std::memcpy(buffer, e.body.data() + s.m_readPosition, n);
    s.m_readPosition += n;
    *size = static_cast<DWORD>(n);
    return s.Record("ReadClient", std::to_string(n), ERROR_SUCCESS);
  }

  static DWORD ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                     LPDWORD dataType) {
    RequestState& s = Of(conn);
    // A scripted code replaces the work altogether: Support is not called, so nothing is sent,
    // queued or stored.
    const auto failure = s.m_script.failSupportFunction.find(request);
    const DWORD code = failure != s.m_script.failSupportFunction.end()
                           ? failure->second
                           : s.Support(request, buffer, size, dataType);
    return s.Record("ServerSupportFunction", RequestName(request), code);
  }

  DWORD Support(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
    switch (request) {
      case HSE_REQ_SEND_RESPONSE_HEADER:
        // The dataType parameter carries the header text in this request, not a number.
        SendHeader(static_cast<const char*>(buffer), reinterpret_cast<const char*>(dataType));
        return ERROR_SUCCESS;
      case HSE_REQ_SEND_URL_REDIRECT_RESP:
      case HSE_REQ_SEND_URL:
        if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
        m_ex.redirect = static_cast<const char*>(buffer);
        // The joined text is a temporary that lives to the end of this statement, which is enough
        // because SendHeader copies it.
        SendHeader("302 Object Moved", ("Location: " + m_ex.redirect + "\r\n\r\n").c_str());
        return ERROR_SUCCESS;
      case HSE_REQ_DONE_WITH_SESSION:
        // The status is optional; null is stored as 0, so the scenario can still see that the
        // session was ended.
        m_ex.doneWithSession = buffer != nullptr ? *static_cast<DWORD*>(buffer) : 0;
        return ERROR_SUCCESS;
      case HSE_REQ_MAP_URL_TO_PATH: {
        if (buffer == nullptr || size == nullptr) return ERROR_INVALID_PARAMETER;
        // The same buffer brings the URL in and takes the path out, so the path is joined in a
        // string of its own before anything is written back.
        const std::string path = m_script.documentRoot + static_cast<const char*>(buffer);
        // Root "/srv" and URL "/a" give 6 characters, so 7 bytes with the NUL are needed; a
        // smaller buffer keeps the URL intact for the second call.
        if (*size < path.size() + 1) {
          *size = static_cast<DWORD>(path.size() + 1);
          return ERROR_INSUFFICIENT_BUFFER;
        }
        return CopyServerVariable(path, buffer, size);
      }
      case HSE_REQ_IO_COMPLETION:
        // Register before starting asynchronous work: a write takes the routine as it stands when
        // it is queued, and without one its completion is dropped. A child looks it up only when
        // it has run.
        m_completion = reinterpret_cast<PFN_HSE_IO_COMPLETION>(buffer);
        m_completionContext = dataType;
        return ERROR_SUCCESS;
      case HSE_REQ_TRANSMIT_FILE: return TransmitFile(static_cast<HSE_TF_INFO*>(buffer));
      case HSE_REQ_IS_KEEP_CONN:
      case HSE_REQ_IS_CONNECTED:
        if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
        *static_cast<BOOL*>(buffer) =
            (request == HSE_REQ_IS_CONNECTED ? m_script.clientConnected : m_script.keepConnection)
                ? TRUE
                : FALSE;
        return ERROR_SUCCESS;
      case HSE_REQ_GET_IMPERSONATION_TOKEN:  // no impersonation on this platform
        return ERROR_NOT_SUPPORTED;
      case HSE_REQ_CLOSE_CONNECTION:
        m_ex.connectionClosed = true;
        return ERROR_SUCCESS;
      case HSE_REQ_EXEC_URL: return ExecUrl(static_cast<HSE_EXEC_URL_INFO*>(buffer));
      case HSE_REQ_GET_EXEC_URL_STATUS: {
        if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
        if (!m_ex.childRan) return ERROR_INVALID_PARAMETER;  // no child has finished
        auto* status = static_cast<HSE_EXEC_URL_STATUS*>(buffer);
        *status = m_childStatus;
        return ERROR_SUCCESS;
      }
      case HSE_REQ_SEND_CUSTOM_ERROR: {
        auto* info = static_cast<HSE_CUSTOM_ERROR_INFO*>(buffer);
        if (info == nullptr || info->pszStatus == nullptr) return ERROR_INVALID_PARAMETER;
        // Copies the status text first, then answers with a header and a small page built around
        // it, so both bytesSent and the body include the page.
        m_ex.customError = info->pszStatus;
        SendHeader(info->pszStatus, "Content-Type: text/html\r\n\r\n");
        const std::string page = "<html><body>" + m_ex.customError + "</body></html>";
        Send(page.data(), page.size());
        return ERROR_SUCCESS;
      }
      case HSE_REQ_VECTOR_SEND: return VectorSend(static_cast<HSE_RESPONSE_VECTOR*>(buffer));
      default: return ERROR_NOT_SUPPORTED;
    }
  }

  DWORD TransmitFile(const HSE_TF_INFO* tf) {
    if (tf == nullptr || tf->hFile != nullptr) return ERROR_INVALID_PARAMETER;  // memory only
    // The flag changes the meaning of pHead: with it the head is response header text ended by a
    // NUL, without it HeadLength bytes of body.
    if ((tf->dwFlags & HSE_IO_SEND_HEADERS) != 0)
      SendHeader(tf->pszStatusCode, static_cast<const char*>(tf->pHead));
    else if (tf->pHead != nullptr)
      Send(tf->pHead, tf->HeadLength);
    if (tf->pTail != nullptr) Send(tf->pTail, tf->TailLength);
    if ((tf->dwFlags & HSE_IO_ASYNC) != 0) {
      // A routine given with the call goes before the registered one and brings its own context;
      // the two are never mixed. The completion reports the length of the tail alone.
      PFN_HSE_IO_COMPLETION routine = tf->pfnHseIO != nullptr ? tf->pfnHseIO : m_completion;
      DeferCompletion(routine, tf->pfnHseIO != nullptr ? tf->pContext : m_completionContext,
                      tf->TailLength);
    }
    return ERROR_SUCCESS;
  }

  DWORD VectorSend(const HSE_RESPONSE_VECTOR* v) {
    if (v == nullptr || (v->nElementCount > 0 && v->lpElementArray == nullptr))
      return ERROR_INVALID_PARAMETER;
    if ((v->dwFlags & HSE_IO_SEND_HEADERS) != 0) SendHeader(v->pszStatus, v->pszHeaders);
    DWORD sent = 0;
    for (DWORD i = 0; i < v->nElementCount; ++i) {
      const HSE_VECTOR_ELEMENT& el = v->lpElementArray[i];
      // Elements are sent as they are reached, so those in front of an unsupported one are already
      // in the body when the call is refused.
      if (el.ElementType != HSE_VECTOR_ELEMENT_TYPE_MEMORY_BUFFER) return ERROR_NOT_SUPPORTED;
      Send(static_cast<const char*>(el.pvContext) + el.cbOffset, el.cbSize);
      sent += static_cast<DWORD>(el.cbSize);
    }
    if ((v->dwFlags & HSE_IO_ASYNC) != 0) DeferCompletion(m_completion, m_completionContext, sent);
    return ERROR_SUCCESS;
  }

  // Only takes down the order and queues it; the child runs after HttpExtensionProc has returned,
  // so success here says nothing about the child's status. A null info asks for the request's own
  // URL, method and entity.
  DWORD ExecUrl(const HSE_EXEC_URL_INFO* info) {
    if (m_childPending) return ERROR_INVALID_PARAMETER;  // one child at a time
    ExecUrlRecord r;
    if (info != nullptr) {
      r.url = Text(info->pszUrl);
      r.method = Text(info->pszMethod);
      r.childHeaders = Text(info->pszChildHeaders);
      r.userInfo = info->pUserInfo != nullptr;
      r.flags = info->dwExecUrlFlags;
      // The entity is copied because the module's memory may be gone when the child runs. Without
      // an entity the field stays unset, and RunChild takes the request's body.
      if (info->pEntity != nullptr)
        r.entity = std::string(static_cast<const char*>(info->pEntity->lpbData),
                               info->pEntity->lpbData != nullptr ? info->pEntity->cbAvailable : 0);
    }
    m_ex.execUrl = r;
    m_childPending = true;
    m_deferred.push_back([this] { RunChild(); });
    return ERROR_SUCCESS;
  }

  // --- deferred work, after HttpExtensionProc has returned ---------------

  void DeferCompletion(PFN_HSE_IO_COMPLETION routine, void* context, DWORD bytes,
                       DWORD error = 0) {
    if (routine == nullptr) return;
    // Everything is captured by value, since the caller's locals are gone when RunDeferred calls
    // this.
    m_deferred.push_back([=, this] { Complete(routine, context, bytes, error); });
  }

  void RunChild() {
    ExecUrlRecord& r = *m_ex.execUrl;
    const ChildOutcome& child = m_script.child;
    if (child.delay.count() > 0) std::this_thread::sleep_for(child.delay);
    // Whatever the module left out comes from the current request: the target as the filter left
    // it, the method, and the full body including bytes already read.
    r.ranUrl = r.url.value_or(m_ex.target);
    r.ranMethod = r.method.value_or(m_method);
    r.ranEntity = r.entity.value_or(m_request.entity.body);
    m_childStatus = HSE_EXEC_URL_STATUS{child.status, child.subStatus, child.win32Error};
    std::string body = child.body;
    // The not-found URL always answers 404, whatever outcome the script holds for the child.
    if (IsNotFoundTarget(r.ranUrl)) {
      m_childStatus = HSE_EXEC_URL_STATUS{404, 0, 0};
      body = "Not Found";
    }
    m_ex.httpStatus = m_childStatus.uHttpStatusCode;
    m_ex.statusLine = std::to_string(m_childStatus.uHttpStatusCode);
    Send(body.data(), body.size());
    m_ex.childRan = true;
    // Cleared before the completion is called, so the routine may start another child; childRan is
    // set by then too, so it can ask for the child's status.
    m_childPending = false;
    // The entity stays readable after the child: from where ReadClient began.
    m_readPosition = m_prefetch;
    // Looked up now, so a routine registered after the child was queued is still called.
    if (m_completion != nullptr)
      Complete(m_completion, m_completionContext, static_cast<DWORD>(body.size()),
               m_childStatus.dwWin32Error);
  }

  void Complete(PFN_HSE_IO_COMPLETION routine, void* context, DWORD bytes, DWORD error) {
    auto call = [&] {
      // Noted before the routine is called, so its own calls find the Exchange up to date; a
      // further completion overwrites these fields.
      m_ex.completionCalled = true;
      m_ex.completionThread = std::this_thread::get_id();
      m_ex.completionBytes = bytes;
      m_ex.completionError = error;
      routine(&m_ecb, context, bytes, error);
    };
    if (m_script.completionThread == CompletionThread::kOther) {
      std::thread t(call);
      // Joined at once, so the routine runs on a foreign thread but never beside the host's own
      // work, and the captured references stay valid.
      t.join();
    } else {
      call();
    }
  }

  void RunDeferred() {
    // Work runs in the order it was queued, on the thread of Run. After the last permitted step
    // the rest stays in the queue and is not run.
    for (int step = 0; step < kMaxDeferredSteps && !m_deferred.empty(); ++step) {
      // Taken out of the queue before it runs, because the work itself may add more at the back.
      auto work = std::move(m_deferred.front());
      m_deferred.pop_front();
      work();
    }
  }

  // References, so the request, the script and the Exchange have to outlive this object; in Run
  // they do.
  const Request& m_request;
  const Script& m_script;
  Exchange& m_ex;
  // The filter's working copy; RawHeadSize reads the request's own list instead.
  std::vector<Header> m_headers;
  std::string m_method;
  DWORD m_totalBytes = 0;
  size_t m_prefetch = 0;
  std::string m_prefetchCopy;
  size_t m_readPosition = 0;
  void* m_filterContext = nullptr;
  std::vector<std::unique_ptr<char[]>> m_memory;
  // Guards the call list only; the remembered variable has a mutex of its own, so recording never
  // waits for a look-up.
  std::mutex m_mutex;
  // The server variable answered last; reset whenever the request changes.
  struct LastVariable {
    std::string name;
    std::optional<std::string> value;
  };
  std::optional<LastVariable> m_lastVariable;
  std::mutex m_variableMutex;
  void ForgetVariable() {
    std::lock_guard<std::mutex> lock(m_variableMutex);
    m_lastVariable.reset();
  }

  // A member because its address goes to completions as well, after HttpExtensionProc has
  // returned.
  EXTENSION_CONTROL_BLOCK m_ecb{};
  std::string m_methodText, m_query, m_path, m_translated, m_contentType;
  bool m_headersSent = false;
  PFN_HSE_IO_COMPLETION m_completion = nullptr;
  void* m_completionContext = nullptr;
  bool m_childPending = false;
  HSE_EXEC_URL_STATUS m_childStatus{};
  // Filled by callbacks and completions, emptied from the front by RunDeferred.
  std::deque<std::function<void()>> m_deferred;
};

// --- Host ------------------------------------------------------------------

std::unique_ptr<Host> Host::Load(const std::string& path, std::string* error) {
  // RTLD_NOW makes a module with unresolved functions fail here instead of in the middle of a
  // request; RTLD_LOCAL keeps its symbols from serving libraries loaded later.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    if (error != nullptr) *error = ::dlerror();
    return nullptr;
  }
  return std::unique_ptr<Host>(new Host(module));
}

// Takes over the dlopen handle. A missing export leaves a null pointer and is no error yet, so a
// module may be a filter, an extension or both; the Start functions and Terminate test for it.
Host::Host(void* module) : m_module(module) {
  auto symbol = [&](const char* name) { return ::dlsym(m_module, name); };
  m_getFilterVersion =
      reinterpret_cast<PFN_GETFILTERVERSION>(symbol(QM_ISAPI_SYMBOL_GETFILTERVERSION));
  m_httpFilterProc = reinterpret_cast<PFN_HTTPFILTERPROC>(symbol(QM_ISAPI_SYMBOL_HTTPFILTERPROC));
  m_getExtensionVersion =
      reinterpret_cast<PFN_GETEXTENSIONVERSION>(symbol(QM_ISAPI_SYMBOL_GETEXTENSIONVERSION));
  m_httpExtensionProc =
      reinterpret_cast<PFN_HTTPEXTENSIONPROC>(symbol(QM_ISAPI_SYMBOL_HTTPEXTENSIONPROC));
  m_terminateExtension =
      reinterpret_cast<PFN_TERMINATEEXTENSION>(symbol(QM_ISAPI_SYMBOL_TERMINATEEXTENSION));
}

Host::~Host() {
  // Has to come before dlclose, which may unmap the code it calls. An extension that never
  // started, or has already agreed to end, is not called.
  if (m_extensionStarted && m_terminateExtension != nullptr)
    m_terminateExtension(HSE_TERM_MUST_UNLOAD);
  ::dlclose(m_module);
}

bool Host::StartFilter() {
  m_filterVersion = HTTP_FILTER_VERSION{};
  m_filterVersion.dwServerFilterVersion = HTTP_FILTER_REVISION;
  // The module's function is called only when both filter exports exist, so a filter counts as
  // started only if Run can really call it.
  m_filterStarted = m_getFilterVersion != nullptr && m_httpFilterProc != nullptr &&
                    m_getFilterVersion(&m_filterVersion) != FALSE;
  // The module filled this field, maybe to the last byte; the NUL keeps later reads inside it.
  m_filterVersion.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
  return m_filterStarted;
}

bool Host::StartExtension() {
  m_extensionVersion = HSE_VERSION_INFO{};
  // As for the filter: both exports must exist and the module must answer TRUE, else Run skips the
  // extension.
  m_extensionStarted = m_getExtensionVersion != nullptr && m_httpExtensionProc != nullptr &&
                       m_getExtensionVersion(&m_extensionVersion) != FALSE;
  m_extensionVersion.lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN - 1] = '\0';
  return m_extensionStarted;
}

BOOL Host::Terminate(DWORD flags) {
  // A module without this export has no objection to being unloaded, so it counts as agreeing.
  if (m_terminateExtension == nullptr) return TRUE;
  const BOOL result = m_terminateExtension(flags);
  // Once the module agrees, the destructor does not call it again and Run no longer uses the
  // extension; after a refusal it stays started.
  if (result != FALSE) m_extensionStarted = false;
  return result;
}

Exchange Host::Run(const Request& request, const Script& script) {
  Exchange ex;
  RequestState state(request, script, ex);
  const DWORD port = request.https ? SF_NOTIFY_SECURE_PORT : SF_NOTIFY_NONSECURE_PORT;
  // The filter must have asked for both the event and the port type: one that wants the log but
  // only secure ports is not called for a plain request.
  auto wants = [&](DWORD notification) {
    const DWORD flags = m_filterVersion.dwFlags;
    return m_filterStarted && (flags & notification) != 0 && (flags & port) != 0;
  };
  if (wants(SF_NOTIFY_PREPROC_HEADERS)) state.Preprocess(m_httpFilterProc);
  if (state.FilterLetThrough()) {
    // Tests the target after the filter, so a rewrite to the not-found URL is answered by the host
    // and never reaches the extension.
    if (IsNotFoundTarget(ex.target)) {
      state.AnswerNotFound();
    } else if (m_extensionStarted) {
      state.Extension(m_httpExtensionProc);
    }
  } else if (ex.preprocResult == SF_STATUS_REQ_ERROR) {
    ex.httpStatus = 500;
  }
  // Runs on all roads, also when the filter ended the request or the host answered 404, so the log
  // sees the final status and byte count.
  if (wants(SF_NOTIFY_LOG)) state.Log(m_httpFilterProc);
  return ex;
}

}  // namespace qm::isapi::testhost

// File: test_host.h
//
// A scripted in-process web-server host for web modules: it loads a module
// built with qm_isapi_module (dlopen), calls its entry points the way the
// server does, answers every host callback from a scripted request and
// records what the module did.
//
// The road of one Run():
//   1. SF_NOTIFY_PREPROC_HEADERS, when the filter asked for it: GetHeader
//      answers the pseudo-headers "METHOD", "URL" (raw target with its
//      query) and "VERSION" and the request's headers (two-call size
//      protocol); SetHeader ("URL", ...) rewrites the target.
//   2. A target whose path is "/404_Object_Not_Found" (case ignored) is
//      answered 404 by the host itself; the extension does not see it.
//   3. HttpExtensionProc, when GetExtensionVersion succeeded. The control
//      block reports dwVersion 7.0 (HSE_VERSION); the entity comes as
//      prefetch (lpbData/cbAvailable) and ReadClient as the Entity script
//      says.
//   4. After HttpExtensionProc has returned, deferred work in the order it
//      was asked for: an HSE_REQ_EXEC_URL child request runs (its outcome
//      scripted; a child for the 404 document is answered 404 by the host),
//      then the completion routine registered with HSE_REQ_IO_COMPLETION is
//      called; asynchronous writes complete the same way. The routine runs
//      on the calling thread or on a thread of its own (Script), never inside
//      a ServerSupportFunction call. After the child the entity can be read
//      again from where ReadClient started (hosts keep a copy).
//   5. SF_NOTIFY_LOG, when the filter asked for it, with a log record of
//      the finished request.
// Filter notifications go only to a module whose GetFilterVersion succeeded
// and asked for them (and for the port kind: secure or not).
//
// Threads: one Run at a time per Host. The future web module keeps
// process-wide state, so a test runs each scenario in a child process:
// RunForked below.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/isapi/isapi.h"

namespace qm::isapi::testhost {

// The document the host answers 404 for by itself.
inline constexpr std::string_view kNotFoundUrl = "/404_Object_Not_Found";

struct Header {
  std::string name;
  std::string value;
};

// How the request entity reaches the module.
struct Entity {
  std::string body;  // the entity as the client sent it (already de-chunked)
  // cbTotalBytes 0xFFFFFFFF; ReadClient delivers the body, then 0 bytes.
  bool chunked = false;
  // Bytes offered up front in lpbData/cbAvailable. Default: the body up to
  // 48 KiB, none when chunked.
  std::optional<DWORD> prefetch;
  // The most one ReadClient delivers, 0 for as much as asked: a slow client.
  DWORD readLimit = 0;
  std::chrono::milliseconds readDelay{0};  // before each ReadClient answer
  // ReadClient fails with readError once this many bytes of the body went
  // out (counting the prefetch).
  std::optional<size_t> failAfter;
  DWORD readError = QM_ISAPI_WSAECONNRESET;
  // cbTotalBytes claimed for a plain entity; more than the body is a client
  // that closed early (ReadClient then answers 0 bytes).
  std::optional<DWORD> declaredLength;
};

struct Request {
  std::string method = "GET";
  std::string target = "/";  // the raw request target with its query
  std::string version = "HTTP/1.1";
  std::vector<Header> headers;  // in received order
  Entity entity;
  std::string remoteAddr = "192.0.2.10";  // "::ffff:a.b.c.d" is reported as "a.b.c.d"
  std::string remotePort = "40000";
  std::string localAddr = "192.0.2.1";
  std::string serverName = "www.example.test";
  std::string serverPort = "80";
  bool https = false;
  std::string remoteUser;
  // Server variables set (a value) or removed (nullopt) over the built ones;
  // names compared without case.
  std::map<std::string, std::optional<std::string>> variables;
  // The captured request head (request line to empty line) that ALL_RAW
  // comes from; without it ALL_RAW is rebuilt from the headers.
  std::optional<std::string> rawHead;
};

enum class CompletionThread { kSame, kOther };

// How a child request (HSE_REQ_EXEC_URL) ends.
struct ChildOutcome {
  USHORT status = 200;
  USHORT subStatus = 0;
  DWORD win32Error = 0;
  std::string body = "child response";  // appended to the response
  std::chrono::milliseconds delay{0};    // a slow child
};

struct Script {
  ChildOutcome child;
  CompletionThread completionThread = CompletionThread::kSame;
  // An HSE_REQ_* code answers this Win32 code instead of acting.
  std::map<DWORD, DWORD> failSupportFunction;
  std::optional<DWORD> failWriteClient;
  bool clientConnected = true;              // HSE_REQ_IS_CONNECTED
  bool keepConnection = true;               // HSE_REQ_IS_KEEP_CONN
  std::string documentRoot = "/srv/www";    // HSE_REQ_MAP_URL_TO_PATH
  // False leaves Exchange::calls empty: a benchmark's host, whose own record
  // keeping would otherwise be timed as the module's work.
  bool recordCalls = true;
};

// One host callback as the module made it.
struct CallRecord {
  std::string function;  // "GetServerVariable", "ReadClient", "ServerSupportFunction", ...
  std::string detail;    // the variable or header name, the HSE_REQ_* name, the byte count
  DWORD code = 0;        // what the host answered
  std::thread::id thread;
};

struct ExecUrlRecord {
  std::optional<std::string> url;     // null: the request's own
  std::optional<std::string> method;  // null: the request's own
  std::optional<std::string> childHeaders;
  std::optional<std::string> entity;  // given in pEntity; null: the request's own
  bool userInfo = false;
  DWORD flags = 0;
  std::string ranUrl;     // what the child ran
  std::string ranMethod;
  std::string ranEntity;  // the entity the child received
};

struct LogRecord {
  std::string clientHost, clientUser, serverName, operation, target, parameters;
  DWORD httpStatus = 0, win32Status = 0, bytesSent = 0, bytesRecvd = 0;
};

struct Exchange {
  // Filter side.
  bool preprocCalled = false;
  DWORD preprocResult = 0;
  std::optional<std::string> rewrittenUrl;  // the last SetHeader ("URL")
  std::string target;                       // the target after the filter
  std::vector<std::string> filterResponseHeaders;  // AddResponseHeaders
  bool logCalled = false;
  DWORD logResult = 0;
  LogRecord log;

  // Extension side.
  bool answered404ByHost = false;
  bool extensionCalled = false;
  DWORD extensionResult = 0;
  std::thread::id extensionThread;
  std::optional<ExecUrlRecord> execUrl;
  bool childRan = false;
  bool completionCalled = false;
  std::thread::id completionThread;
  DWORD completionBytes = 0;
  DWORD completionError = 0;
  std::optional<DWORD> doneWithSession;  // the status given (0 for none)
  bool connectionClosed = false;
  std::string customError;  // pszStatus of HSE_REQ_SEND_CUSTOM_ERROR
  std::string redirect;     // HSE_REQ_SEND_URL(_REDIRECT_RESP)
  std::string logData;      // the control block's lpszLogData
  DWORD ecbStatusCode = 0;  // the control block's dwHttpStatusCode at the end

  // The response as the client would get it.
  DWORD httpStatus = 200;
  std::string statusLine;  // as the module sent it
  std::string responseHeaders;
  std::string body;
  DWORD bytesSent = 0;

  std::vector<CallRecord> calls;

  // Calls of function (with this detail, when one is given).
  size_t Count(std::string_view function, std::string_view detail = {}) const;
  // A pending request that was never ended with HSE_REQ_DONE_WITH_SESSION.
  bool SessionLeftOpen() const {
    return extensionCalled && extensionResult == HSE_STATUS_PENDING && !doneWithSession;
  }
};

class Host {
 public:
  // Loads the module (RTLD_NOW | RTLD_LOCAL); null with the loader's message.
  static std::unique_ptr<Host> Load(const std::string& path, std::string* error);
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // TerminateExtension (HSE_TERM_MUST_UNLOAD) when the extension was started
  // and not terminated, then dlclose.
  ~Host();

  // GetFilterVersion with dwServerFilterVersion 7.0; its answer.
  bool StartFilter();
  // GetExtensionVersion; its answer.
  bool StartExtension();
  const HTTP_FILTER_VERSION& FilterVersion() const { return m_filterVersion; }
  const HSE_VERSION_INFO& ExtensionVersion() const { return m_extensionVersion; }
  // TerminateExtension (flags); its answer. TRUE ends the extension.
  BOOL Terminate(DWORD flags);

  Exchange Run(const Request& request, const Script& script = {});

 private:
  explicit Host(void* module);

  void* m_module;
  PFN_GETFILTERVERSION m_getFilterVersion = nullptr;
  PFN_HTTPFILTERPROC m_httpFilterProc = nullptr;
  PFN_GETEXTENSIONVERSION m_getExtensionVersion = nullptr;
  PFN_HTTPEXTENSIONPROC m_httpExtensionProc = nullptr;
  PFN_TERMINATEEXTENSION m_terminateExtension = nullptr;
  HTTP_FILTER_VERSION m_filterVersion{};
  HSE_VERSION_INFO m_extensionVersion{};
  bool m_filterStarted = false;
  bool m_extensionStarted = false;
};

// A scenario run in a forked child: what it returned, and how it ended.
struct ForkedResult {
  bool exited = false;  // ended normally (the scenario returned)
  int exitCode = 0;
  int signal = 0;       // the signal that ended it, 0 for none
  bool timedOut = false;  // killed after the limit
  std::string output;   // the scenario's answer; "exception: <what>" when it threw
};

// Runs scenario in a child process (so process-wide state of a module dies
// with it) and waits for it at most limit. The child ends with _exit: no
// static destructors, no atexit handlers of the parent run there.
ForkedResult RunForked(const std::function<std::string()>& scenario,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace qm::isapi::testhost

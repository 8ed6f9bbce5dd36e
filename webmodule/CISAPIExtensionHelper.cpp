/*
 * Carries one extension request from reading its variables and entity, through its child request,
 * to queueing the finished request for the pool. GetParameters builds the texts to inspect and
 * leaves the entity in m_entity, which ExecUrl hands to the child, so reading has to come before
 * starting. ExecUrl passes one reference on to ExecUrlCompletion, or releases it itself on
 * failure; after the call a caller without a reference of its own must not touch the helper. The
 * 500, 503 and 413 answers are written here too.
 */
#include "webmodule/CISAPIExtensionHelper.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/kept_slots.h"
#include "Common/foundation/util.h"
#include "Common/mapping/param_string.h"
#include "platform/isapi/module_entry.h"
#include "platform/kernel/process.h"
#include "webmodule/client_address.h"
#include "webmodule/filter_parameters.h"
#include "webmodule/host_text.h"
#include "webmodule/module_settings.h"
#include "webmodule/throttled_lines.h"

const char kExtensionServerErrorPage[] =
    "<html>\r\n<head><title> A server error occurred. </title></head>\r\n<h1> Server Error "
    "</h1>\r\n<hr>\r\nAn error occurred processing this request.";
// Ties the size given in the header to the text: 138 counts the terminating zero, and a change to
// the page without the constant stops the build.
static_assert(sizeof kExtensionServerErrorPage == kExtensionServerErrorPageSize);

const char kUnavailablePage[] =
    "<html>\r\n<head><title>Service Unavailable</title></head>\r\n<h1>503 Service "
    "Unavailable</h1>\r\n<hr>\r\nThe request cannot be inspected now. Please try again "
    "later.\r\n</html>";

namespace {

constexpr const char* kTooLargePage =
    "<html>\r\n<head><title>Entity Too Large</head></title>\r\n<h1>413 Entity Too Large</h1>\r\n"
    "<hr>\r\nThe size of the request entity is too large.\r\n</html>";
constexpr const char* kTooLargeStatus = "413 Entity Too Large";
constexpr const char* kHtmlHeaders = "Content-Type: text/html\r\n\r\n";

bool SameNoCase(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// The entity bound in bytes (g_MultipartLimit KB), within 32 bits.
DWORD EntityCap() {
  // Widened to 64 bits before multiplying: a limit of 4194304 KB is 4294967296 bytes, which would
  // wrap to 0 in 32 bits.
  const unsigned long long cap = static_cast<unsigned long long>(g_MultipartLimit.load()) * 1024;
  // A result at or above the marker for a chunked body is cut to one below it, so a cap can't be
  // mistaken for the marker.
  return cap >= QM_ISAPI_TOTAL_BYTES_UNKNOWN ? QM_ISAPI_TOTAL_BYTES_UNKNOWN - 1
                                             : static_cast<DWORD>(cap);
}

// The kept helper blocks (freed at unload).
struct KeptBlocks {
  KeptSlots<void> slots;
  ~KeptBlocks() {
    // The blocks hold no live object, since a helper's destructor has run before its memory comes
    // here; raw deletion is enough.
    slots.Drain([](void* block) { ::operator delete(block); });
  }
};
KeptBlocks g_keptBlocks;

}  // namespace

void* CISAPIExtensionHelper::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // A kept block has room for exactly one helper, so a request of another size goes to the global
  // allocator.
  if (size == sizeof(CISAPIExtensionHelper)) {
    if (void* block = g_keptBlocks.slots.Take()) return block;
  }
  return ::operator new(size, std::nothrow);
}

void CISAPIExtensionHelper::operator delete(void* block) noexcept {
  // A block that Give does not keep goes to the global delete, which also matches the nothrow new
  // above.
  if (block == nullptr || g_keptBlocks.slots.Give(block)) return;
  ::operator delete(block);
}

// The language calls this form when the constructor throws after a nothrow new; with no matching
// form declared, that block would leak.
void CISAPIExtensionHelper::operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

CISAPIExtensionHelper::CISAPIExtensionHelper(EXTENSION_CONTROL_BLOCK* ecb)
    : m_ecb(ecb), m_request(ecb) {}

CISAPIExtensionHelper::~CISAPIExtensionHelper() = default;

LONG CISAPIExtensionHelper::AddRef() { return ++m_refCount; }

LONG CISAPIExtensionHelper::Release() {
  // The result of the decrement is kept in a local: once this reference is gone another thread may
  // delete the helper, so m_refCount must not be read again.
  const LONG left = --m_refCount;
  if (left == 0) delete this;
  return left;
}

BOOL CISAPIExtensionHelper::Support(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  return qm::isapi::HostCall(
      m_ecb->ServerSupportFunction(m_ecb->ConnID, request, buffer, size, dataType));
}

std::string CISAPIExtensionHelper::GetServerVariable(const char* name) {
  std::string value;
  ReadServerVariable(name, value);
  return value;
}

void CISAPIExtensionHelper::ReadServerVariable(const char* name, std::string& value) {
  ReadHostTextInto(value, [&](void* buffer, DWORD* size) {
    return m_ecb->GetServerVariable(m_ecb->ConnID, name, buffer, size);
  });
  // The cheap length test comes first, so other values cost no name comparison. Longer spellings
  // such as 0:0:0:0:0:0:0:1 stay as they are.
  if (value.size() == 3 && SameNoCase(value.c_str(), "::1") &&
      (SameNoCase(name, "REMOTE_ADDR") || SameNoCase(name, "LOCAL_ADDR"))) {
    value = "127.0.0.1";
  }
  // The last error is left as it was: nothing reads it after a variable,
  // and its thread-local costs a call into another library each time.
}

std::string CISAPIExtensionHelper::GetMethod() { return GetServerVariable("REQUEST_METHOD"); }

std::string CISAPIExtensionHelper::GetURL() {
  std::string url;
  ReadURL(url);
  return url;
}

void CISAPIExtensionHelper::ReadURL(std::string& url) {
  ReadServerVariable("URL", url);
  // For "/a/b?x=1" the path has 4 characters, and cutting in place leaves "/a/b" without a second
  // string.
  url.resize(PathOfTarget(url).size());  // the path is the text's start
}

DWORD CISAPIExtensionHelper::GetRequestSize() {
  return GetRequestSize(GetServerVariable("ALL_RAW"));
}

// For a chunked body the result depends on m_entity, so it is complete only after GetParameters
// has read the entity. With a declared size, 300 bytes of headers and 1000 of entity give 1300 at
// any time.
DWORD CISAPIExtensionHelper::GetRequestSize(const std::string& allRaw) {
  const DWORD head = static_cast<DWORD>(allRaw.size());
  // A chunked entity has no declared size: what was read of it counts.
  const DWORD entity = m_ecb->cbTotalBytes != QM_ISAPI_TOTAL_BYTES_UNKNOWN
                           ? m_ecb->cbTotalBytes
                           : m_entity.GetDataSize();
  return head + entity;
}

void CISAPIExtensionHelper::AnswerTooLarge() {
  HSE_CUSTOM_ERROR_INFO info{};
  info.pszStatus = const_cast<char*>(kTooLargeStatus);
  info.uHttpSubError = 0;
  info.fAsync = FALSE;
  // When the host refuses the custom error, the same status is sent with the built-in page.
  if (!Support(HSE_REQ_SEND_CUSTOM_ERROR, &info, nullptr, nullptr)) {
    m_request.SendHeadersAndFormat(kTooLargeStatus, kHtmlHeaders, "%s", kTooLargePage);
  }
}

// For a POST the values text comes from the entity and the query stays in QueryString alone; for
// other methods the query is the values text and no entity is read. The reason for a failed read
// travels in the thread's last error, from the size test or ReadAllEntity down to the decision on
// it.
BOOL CISAPIExtensionHelper::GetParameters(RequestParameters& parameters, const std::string& method,
                                          bool answerTooLarge) {
  // The host call is made only when the line is written.
  QM_LOG_DEBUG("CISAPIExtensionHelper::GetParameters(), request encoding is '%s'",
               GetServerVariable("HTTP_TRANSFER_ENCODING").c_str());
  ReadServerVariable("QUERY_STRING", parameters.QueryString);
  // The caller's record may hold an earlier request's texts, and the return for an empty POST
  // skips the reads that would replace these two.
  parameters.Cookies.clear();
  parameters.ContentType.clear();
  std::string& working = parameters.Parameters;
  working.clear();
  if (method == "POST") {
    const DWORD total = m_ecb->cbTotalBytes;
    if (total == 0) return TRUE;
    ReadServerVariable("CONTENT_TYPE", parameters.ContentType);
    const std::string& contentType = parameters.ContentType;
    // Anchored at position 0, rfind is a prefix test, so the boundary parameter may follow the
    // type.
    const bool multipart = contentType.rfind("multipart/form-data", 0) == 0;
    const DWORD cap = EntityCap();
    bool read = false;
    // A declared size above the cap is refused before a byte is read: with a limit of 1 KB, 1025
    // is refused and 1024 is read. A chunked body has no size to test and is held by SetMaxAlloc
    // alone.
    if (total != QM_ISAPI_TOTAL_BYTES_UNKNOWN && total > cap) {
      if (!multipart) {
        LogThrottled(ThrottledLine::kEntityTooLarge, ProLogger::eError,
                     "CISAPIExtensionHelper::GetParameters ERROR, to large request, size=%u",
                     static_cast<unsigned>(total));
      }
      // The same code as for a read that ran into the bound, so both cases meet in one decision
      // below.
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } else {
      // A limit of 0 KB is passed on as 1 byte, so the bound handed over is never 0.
      m_entity.SetMaxAlloc(cap == 0 ? 1 : cap);
      read = m_request.ReadAllEntity(m_entity) != FALSE;
      if (!read) {
        // Saved before the logging and put back after it, because logging may change the last
        // error and the code below reads it again.
        const DWORD error = GetLastError();
        if (!(multipart && error == ERROR_NOT_ENOUGH_MEMORY)) {
          LogThrottled(ThrottledLine::kEntityUnreadable, ProLogger::eError,
                       "CISAPIExtensionHelper::GetParameters unable to read request,  error=%d ",
                       static_cast<int>(error));
        }
        SetLastError(error);
      }
    }
    if (!read) {
      const DWORD error = GetLastError();
      // Only an oversized multipart body goes on from here, with an empty values text but with its
      // cookies and query. Other failures end in FALSE, after the 413 answer if the caller wants
      // one; QueueCompleted does not, since the child has already handled the request.
      if (!multipart || error != ERROR_NOT_ENOUGH_MEMORY) {
        if (error == ERROR_NOT_ENOUGH_MEMORY && answerTooLarge) AnswerTooLarge();
        return FALSE;
      }
      // A multipart body above the bound is not parsed; what was read of it
      // is not handed on either, so the child gets the whole entity.
      QM_LOG_DEBUG("*Skipping multipart request - too large");
      m_entity.FreeStorage(true);
    } else if (SameNoCase(contentType.c_str(), "application/x-www-form-urlencoded")) {
      working.assign(reinterpret_cast<const char*>(m_entity.GetData()), m_entity.GetDataSize());
      UrlDecode(working, true);
    } else if (multipart) {
      // The added line end makes the empty line that parts headers from body in MIME.
      const std::string header = GetServerVariable("ALL_RAW") + "\r\n";
      working = SimpleMimer(header, m_entity.GetData(), m_entity.GetDataSize());
    } else {
      working.assign(reinterpret_cast<const char*>(m_entity.GetData()), m_entity.GetDataSize());
    }
  } else {
    working = parameters.QueryString;
  }
  ReadServerVariable("HTTP_COOKIE", parameters.Cookies);
  if (!parameters.Cookies.empty()) NormalizeParameters(parameters.Cookies, "&;,");
  NormalizeParameters(working, "&");
  return TRUE;
}

// Feeds headers and entity to the program through pipes and returns what it wrote. An empty result
// also stands for a program that did not start, ran too long or wrote too much, so the caller
// cannot tell these apart.
std::string CISAPIExtensionHelper::SimpleMimer(const std::string& header, const BYTE* entity,
                                               DWORD size) {
  char folder[4096] = {};
  getModuleFolder(folder, g_hModule.load(), sizeof folder);
  const std::string program = std::string(folder) + "bodysieve";
  std::string input = header;
  input.append(reinterpret_cast<const char*>(entity), size);
  qm::kernel::PipeRunOptions options;
  options.timeLimit = std::chrono::milliseconds(kMimerTimeLimitMs);
  // Widened before multiplying, as 4 times an entity of 1 GB no longer fits 32 bits. An entity of
  // 1000 bytes allows 4000 bytes of output; a longer output is dropped whole, not used in part.
  options.maxOutput = static_cast<std::size_t>(size) * kMimerOutputFactor;
  qm::kernel::PipeRunResult run = qm::kernel::RunWithPipes(program, {program}, input, options);
  if (!run.started || run.timedOut || run.outputTruncated) {
    QM_LOG_DEBUG("CISAPIExtensionHelper::SimpleMimer: %s gave no usable output (%s)",
                 program.c_str(),
                 !run.started   ? "not started"
                 : run.timedOut ? "time limit"
                                : "output too large");
    return std::string();
  }
  return std::move(run.output);
}

BOOL CISAPIExtensionHelper::ExecUrl(const char* url, const char* method) {
  // The child is still running when this call returns, so what the host gets by pointer lives in
  // members: this record, both texts and the entity record. Locals would be gone by then.
  m_execInfo = HSE_EXEC_URL_INFO{};
  if (url != nullptr) {
    m_execUrl = url;
    m_execInfo.pszUrl = m_execUrl.data();
  }
  if (method != nullptr) {
    m_execMethod = method;
    m_execInfo.pszMethod = m_execMethod.data();
  }
  // With nothing in m_entity, pEntity stays null and the host gives the child the request's own
  // entity. That is how a multipart body too large to parse still reaches it.
  if (m_entity.GetDataSize() > 0) {
    m_entityInfo.cbAvailable = m_entity.GetDataSize();
    m_entityInfo.lpbData = m_entity.GetData();
    m_execInfo.pEntity = &m_entityInfo;
  }
  // Keeps the host from calling this same extension for the child, which would otherwise start a
  // further child each time.
  m_execInfo.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;

  auto routine = &CISAPIExtensionHelper::ExecUrlCompletion;
  // Registered before the child starts, because the child may finish at once. For this request the
  // host takes the context in the last argument, hence the cast; it comes back as the context of
  // ExecUrlCompletion.
  if (!Support(HSE_REQ_IO_COMPLETION, reinterpret_cast<LPVOID>(routine), nullptr,
               reinterpret_cast<LPDWORD>(this))) {
    LogThrottled(ThrottledLine::kChildRequest, ProLogger::eError,
                 "Error %d occurred setting I/O completion", static_cast<int>(GetLastError()));
  } else if (!Support(HSE_REQ_EXEC_URL, &m_execInfo, nullptr, nullptr)) {
    LogThrottled(ThrottledLine::kChildRequest, ProLogger::eError,
                 "Error %d occurred calling HSE_REQ_EXEC_URL", static_cast<int>(GetLastError()));
  } else {
    // The completion may already have run on another thread and released the helper, so no member
    // may be used from here on.
    return TRUE;
  }
  SendServerError();
  // No child runs, so no completion will close the request: close it here.
  Support(HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
  // Comes last because it may delete this helper, and the calls above still need m_ecb.
  Release();
  return FALSE;
}

void CISAPIExtensionHelper::SendServerError() {
  m_ecb->dwHttpStatusCode = 500;
  // For this request the host takes the status text as the buffer and the header text in the last
  // argument, hence the casts.
  Support(HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("500 Server Error"), nullptr,
          reinterpret_cast<LPDWORD>(const_cast<char*>(kHtmlHeaders)));
  DWORD size = kExtensionServerErrorPageSize;
  qm::isapi::HostCall(m_ecb->WriteClient(
      m_ecb->ConnID, const_cast<char*>(kExtensionServerErrorPage), &size, HSE_IO_SYNC));
}

void CISAPIExtensionHelper::SendUnavailable() {
  m_ecb->dwHttpStatusCode = 503;
  Support(HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>("503 Service Unavailable"), nullptr,
          reinterpret_cast<LPDWORD>(
              const_cast<char*>("Content-Type: text/html\r\nRetry-After: 5\r\n\r\n")));
  // sizeof counts the terminating zero, which is not sent.
  DWORD size = static_cast<DWORD>(sizeof kUnavailablePage - 1);
  qm::isapi::HostCall(
      m_ecb->WriteClient(m_ecb->ConnID, const_cast<char*>(kUnavailablePage), &size, HSE_IO_SYNC));
}

// Builds a log record from the request and the child's status and adds it to the pool. It needs
// both the helper and the control block, so the completion calls it before it gives up either.
void CISAPIExtensionHelper::QueueCompleted(const HSE_EXEC_URL_STATUS& status) {
  QM_LOG_DEBUG("ExecUrl Completion: Training mode");
  if (!g_Tpool) return;
  CIDSThreadPool& pool = *g_Tpool;
  const std::string method = GetMethod();
  const std::string url = GetURL();
  RequestParameters parameters;
  GetParameters(parameters, method, false);
  const std::string serverName = GetServerVariable("SERVER_NAME");
  const std::string localAddr = GetServerVariable("LOCAL_ADDR");
  std::string client = GetServerVariable("REMOTE_ADDR");
  const std::string user = GetServerVariable("REMOTE_USER");
  ResolveClientAddress(pool, client, [this] { return GetServerVariable("HTTP_X_FORWARDED_FOR"); });

  // The record borrows its texts from the strings above, which must stay alive and unchanged until
  // AddEvent returns. That is why the client address is resolved first: a later change could move
  // its text.
  HTTP_FILTER_LOG log{};
  log.pszClientHostName = client.c_str();
  log.pszClientUserName = user.c_str();
  log.pszServerName = localAddr.c_str();
  log.pszOperation = method.c_str();
  log.pszTarget = url.c_str();
  log.pszParameters = "";
  log.dwHttpStatus = status.uHttpStatusCode;
  log.dwWin32Status = status.dwWin32Error;
  log.dwBytesSent = 0;
  log.dwBytesRecvd = GetRequestSize();
  log.msTimeForProcessing = 0;
  if (Is404Url(url)) return;
  const bool https = IsHttpsOn(GetServerVariable("HTTPS"));
  bool overflow = false;
  // An overflow is told apart from other refusals and adds no line here.
  if (!pool.AddEvent(&log, GetServerVariable("ALL_RAW"), client, serverName, parameters, https,
                     &overflow) &&
      !overflow) {
    LogThrottled(ThrottledLine::kQueueRefused, ProLogger::eError, "Failed to queue event");
  }
}

void CISAPIExtensionHelper::ExecUrlCompletion(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD,
                                              DWORD) {
  // Called by the host (C): nothing may leave it as an exception.
  auto* helper = static_cast<CISAPIExtensionHelper*>(context);
  try {
    HSE_EXEC_URL_STATUS status{};
    const bool got = qm::isapi::HostCall(ecb->ServerSupportFunction(
                         ecb->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, &status, nullptr, nullptr)) != 0;
    if (!got) {
      const DWORD error = GetLastError();
      QM_LOG_DEBUG("ExecUrl Completion: Error: %d, URL: %s", static_cast<int>(error),
                   helper != nullptr ? helper->GetServerVariable("URL").c_str() : "");
    } else if (helper != nullptr && helper->IsQueueOnCompletion()) {
      helper->QueueCompleted(status);
    }
  } catch (const std::exception& e) {
    g_Logger.logEvent(ProLogger::eError, "ExecUrl Completion: unexpected error %s", e.what());
  } catch (...) {
    g_Logger.logEvent(ProLogger::eError, "ExecUrl Completion: unexpected error");
  }
  // Gives back the reference that ExecUrl left to this routine. The helper may be gone afterwards,
  // so what follows uses ecb alone.
  if (helper != nullptr) helper->Release();
  QM_LOG_DEBUG("ExecUrl Completion: Request Done");
  // Reached after a failed status query or a caught exception too, or the request would stay open.
  // It comes last because the host may free the control block once the session is done, and the
  // helper keeps a pointer to it.
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, nullptr, nullptr, nullptr);
}

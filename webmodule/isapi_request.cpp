/*
 * Wraps one request of an ISAPI host: reads its variables and entity, and sends a response in
 * pieces or whole. SendHeaders followed by WriteFormat sends at once; AddHeader and
 * AppendBodyFormat collect in m_headers and m_body until SendCompleteResponse starts one
 * asynchronous send. m_pending records that send and makes the destructor end the session, so the
 * object and its buffers must live until the send completes. m_connected turns false on a failed
 * read or write, and no method here sets it back. ISAPI_EXTENSION finds the module's folder and
 * runs a routine until it has succeeded once.
 */
#include "webmodule/isapi_request.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "platform/base/hresult.h"
#include "platform/base/module_path.h"
#include "platform/base/text.h"
#include "platform/isapi/module_entry.h"
#include "webmodule/isapi_util.h"
#include "webmodule/throttled_lines.h"

namespace {

constexpr DWORD kChunkRead = 2048;
constexpr DWORD kModulePathMax = 4096;
constexpr DWORD kErrorHandleEof = 38;  // the entity ended early

bool hasUnicodePrefix(const char* name) {
  static constexpr char kPrefix[] = "unicode_";
  for (int i = 0; i < 8; ++i) {
    if (name[i] == 0 || qm::AsciiToLower(name[i]) != kPrefix[i]) return false;
  }
  return true;
}

const char* text(const char* s) { return s != nullptr ? s : ""; }

// The status number at the start of a status text: leading blanks and a
// sign allowed, reading stops at the first other character.
long statusNumber(const char* status) {
  // strtol sets errno only on failure, so an old value must be cleared first. "404 Not Found"
  // gives 404; a number out of range or a text without digits gives 0, which SendHeaders refuses.
  errno = 0;
  const long v = std::strtol(status, nullptr, 10);
  return errno == 0 ? v : 0;
}

}  // namespace

ISAPI_REQUEST::ISAPI_REQUEST(EXTENSION_CONTROL_BLOCK* ecb) : m_ecb(ecb) {
  if (m_ecb != nullptr) {
    m_major = m_ecb->dwVersion >> 16;
    m_minor = m_ecb->dwVersion & 0xFFFF;
    // A host reporting 4.0 has the major version of the system put in its place, and this number
    // chooses how SendCompleteResponse sends.
    if (m_major == 4 && m_minor == 0) m_major = getOsMajorVersion();
  }
}

ISAPI_REQUEST::~ISAPI_REQUEST() {
  // After an asynchronous send the host keeps the session until it is told otherwise. This call
  // ends it, and m_ecb must not be used afterwards.
  if (m_pending) {
    DWORD status = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
    Support(HSE_REQ_DONE_WITH_SESSION, &status, nullptr, nullptr);
  }
}

namespace {

// The host's two-call protocol: asks with the buffer as it is, and once more
// with a buffer grown to the size the host asked for. `size` is what the host
// reported for the answer, terminator included.
template <typename Text>
BOOL FetchVariable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, Text& value, DWORD* size) {
  *size = value.GetBufferSize();
  BOOL ok = qm::isapi::HostCall(ecb->GetServerVariable(ecb->ConnID, name, value.GetText(), size));
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Growth may move the text, so GetText is called anew below. There is one retry only: an
    // answer that grew in between fails.
    if (!value.EnsureSize(*size)) return FALSE;
    *size = value.GetBufferSize();
    ok = qm::isapi::HostCall(ecb->GetServerVariable(ecb->ConnID, name, value.GetText(), size));
  }
  return ok;
}

}  // namespace

// The arguments go through untouched because their meaning depends on the request: dataType
// carries the header text in one call and the completion's context in another.
BOOL ISAPI_REQUEST::Support(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType) {
  return qm::isapi::HostCall(
      m_ecb->ServerSupportFunction(m_ecb->ConnID, request, buffer, size, dataType));
}

BOOL ISAPI_REQUEST::GetVariable(const char* name, ISAPI_STRING& value) {
  if (name == nullptr || hasUnicodePrefix(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = 0;
  if (!FetchVariable(m_ecb, name, value, &size)) return FALSE;
  // The reported size counts the terminator; a host that reports more than
  // the buffer holds is cut to the buffer.
  const DWORD length = size == 0 ? 0 : size - 1;
  return value.SetLength(length < value.GetBufferSize() ? length : value.GetBufferSize() - 1);
}

BOOL ISAPI_REQUEST::GetUnicodeVariable(const char* name, ISAPI_STRINGW& value) {
  if (name == nullptr || !hasUnicodePrefix(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = 0;
  if (!FetchVariable(m_ecb, name, value, &size)) return FALSE;
  // size is in bytes and includes a two-byte terminator: 10 bytes are 5 units and 4 characters.
  // Sizes 0 to 3 give an empty text.
  DWORD chars = size / 2 == 0 ? 0 : size / 2 - 1;
  if (chars * 2 + 2 > value.GetBufferSize()) chars = value.GetBufferSize() / 2 - 1;
  return value.SetLength(chars);
}

void ISAPI_REQUEST::TraceEntity() {
  isapiTrace(
      "ISAPI_REQUEST::ReadAllEntity(...), cdSize=%u, StatusCode=%u, method=%s, cbTotalBytes=%u, "
      "cbAvailable=%u, ContentType=%s",
      m_ecb->cbSize, m_ecb->dwHttpStatusCode, text(m_ecb->lpszMethod), m_ecb->cbTotalBytes,
      m_ecb->cbAvailable, text(m_ecb->lpszContentType));
}

BOOL ISAPI_REQUEST::ReadAllEntity(ISAPI_BUFFER& buffer) {
  TraceEntity();
  bool chunked = false;
  // A declared length is the whole entity: the host declares none for a
  // chunked one, so only then is the encoding asked for.
  if (m_ecb->cbTotalBytes == QM_ISAPI_TOTAL_BYTES_UNKNOWN) {
    ISAPI_STRING encoding;
    if (GetVariable("HTTP_TRANSFER_ENCODING", encoding)) {
      chunked = qm::AsciiToLower(encoding.GetText()) == "chunked";
      if (encoding.GetLength() != 0) {
        isapiTrace("ISAPI_REQUEST::ReadAllEntity encoding is '%s'", encoding.GetText());
      }
    }
  }
  const DWORD total = m_ecb->cbTotalBytes;
  // The prefetched part never counts for more than the whole entity.
  const DWORD available = (!chunked && m_ecb->cbAvailable > total) ? total : m_ecb->cbAvailable;
  if (!chunked && !buffer.EnsureSize(total)) {
    // Logging could change the last error, so here and in the failures below it is set after the
    // log call.
    const DWORD code = GetLastError();
    LogThrottled(ThrottledLine::kEntityBuffer, ProLogger::eError,
                 "ISAPI_REQUEST::ReadAllEntity ERROR: unable to resize data (%d)",
                 static_cast<int>(total));
    SetLastError(code);
    return FALSE;
  }
  if (!buffer.SetData(m_ecb->lpbData, available)) {
    const DWORD code = GetLastError();
    LogThrottled(ThrottledLine::kEntityBuffer, ProLogger::eError,
                 "ISAPI_REQUEST::ReadAllEntity ERROR: unable to set data (%d)",
                 static_cast<int>(available));
    SetLastError(code);
    return FALSE;
  }
  // With total 5000 and 3000 prefetched, 2000 remain and the first read writes at offset 3000; if
  // it brings 1500, the next asks for 500 at offset 4500. Meanwhile the data size stays at 3000.
  DWORD remaining = chunked ? 0 : total - available;
  BYTE block[kChunkRead];
  while (chunked || remaining > 0) {
    BYTE* target = chunked ? block : buffer.GetData() + (total - remaining);
    const DWORD asked = chunked ? kChunkRead : remaining;
    DWORD count = asked;
    BOOL ok = qm::isapi::HostCall(m_ecb->ReadClient(m_ecb->ConnID, target, &count));
    // A larger count would make remaining wrap below zero, or make AppendData read past block.
    if (ok && count > asked) {
      SetLastError(ERROR_INVALID_DATA);  // a host that claims more than it was asked for
      ok = FALSE;
    }
    if (ok && !chunked && count == 0) {
      // The client closed the connection before the whole entity came.
      SetLastError(kErrorHandleEof);
      ok = FALSE;
    }
    if (!ok) {
      const DWORD code = GetLastError();
      m_connected = FALSE;
      TraceEntity();
      LogThrottled(ThrottledLine::kClientRead, ProLogger::eError,
                   "ReadClient error = %d, cbRemaining=%d, cbReadThisTime=%d)",
                   static_cast<int>(code), static_cast<int>(remaining), static_cast<int>(count));
      SetLastError(code);
      return FALSE;
    }
    if (!chunked) {
      remaining -= count;
      continue;
    }
    // A chunked entity has no length to count down; a successful read of zero bytes marks its end.
    if (count == 0) return TRUE;
    if (!buffer.AppendData(block, count)) {
      const DWORD code = GetLastError();
      LogThrottled(ThrottledLine::kEntityBuffer, ProLogger::eError,
                   "ISAPI_REQUEST::ReadAllEntity ERROR: unable to append data (%d)",
                   static_cast<int>(count));
      SetLastError(code);
      return FALSE;
    }
  }
  // Only now do the bytes read in place count as data; remaining is 0 here, so all of them have
  // come.
  if (!buffer.SetDataSize(total)) {
    LogThrottled(ThrottledLine::kEntityBuffer, ProLogger::eError,
                 "ISAPI_REQUEST::ReadAllEntity ERROR: unable to SetDataSize (%d)",
                 static_cast<int>(total));
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

BOOL ISAPI_REQUEST::SendHeaders(const char* status, const char* headers) {
  if (status == nullptr) status = "200 OK";
  if (headers == nullptr) headers = "\r\n";
  const std::size_t n = std::strlen(headers);
  // The headers must end with a blank line: either nothing but "\r\n" or a block closed by
  // "\r\n\r\n". The n >= 4 test keeps memcmp from starting before the text.
  const bool headersOk = std::strcmp(headers, "\r\n") == 0 ||
                         (n >= 4 && std::memcmp(headers + n - 4, "\r\n\r\n", 4) == 0);
  const long code = statusNumber(status);
  if (!headersOk || code < 100 || code > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  m_ecb->dwHttpStatusCode = static_cast<DWORD>(code);
  const BOOL ok = Support(HSE_REQ_SEND_RESPONSE_HEADER, const_cast<char*>(status), nullptr,
                          reinterpret_cast<LPDWORD>(const_cast<char*>(headers)));
  if (!ok) m_connected = FALSE;
  return ok;
}

BOOL ISAPI_REQUEST::WriteFormatV(const char* format, va_list args) {
  ISAPI_STRING out(m_formatLimit);
  // Text that outgrows m_formatLimit fails here, before anything is sent and without marking the
  // client as gone.
  if (!out.FormatV(format, args)) return FALSE;
  DWORD n = out.GetLength();
  // The write is synchronous because the text sits in the local out, which is destroyed on return.
  const BOOL ok = qm::isapi::HostCall(
      m_ecb->WriteClient(m_ecb->ConnID, out.GetText(), &n, HSE_IO_SYNC | HSE_IO_NODELAY));
  if (!ok) m_connected = FALSE;
  return ok;
}

BOOL ISAPI_REQUEST::WriteFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const BOOL ok = WriteFormatV(format, args);
  va_end(args);
  return ok;
}

BOOL ISAPI_REQUEST::SendHeadersAndFormat(const char* status, const char* headers,
                                         const char* format, ...) {
  // Once this has succeeded the headers are sent; a later failure to format or write cannot take
  // them back.
  if (!SendHeaders(status, headers)) return FALSE;
  va_list args;
  va_start(args, format);
  const BOOL ok = WriteFormatV(format, args);
  va_end(args);
  return ok;
}

BOOL ISAPI_REQUEST::AddHeader(const char* name, const char* value) {
  // The line is composed aside, so a failed format leaves m_headers without half a line.
  ISAPI_STRING line(m_headers.GetMaxAlloc());
  if (!line.Format("%s: %s\r\n", text(name), text(value))) return FALSE;
  return m_headers.Append(line.GetText(), line.GetLength());
}

BOOL ISAPI_REQUEST::AppendBodyFormat(const char* format, ...) {
  ISAPI_STRING out(m_formatLimit);
  va_list args;
  va_start(args, format);
  const BOOL ok = out.FormatV(format, args);
  va_end(args);
  return ok && m_body.AppendData(out.GetText(), out.GetLength());
}

// Call it once, after the body is complete: each call adds a Content-Length for the present body
// and the closing blank line to m_headers. An expirySeconds of 0xFFFFFFFF sends no Expires header,
// 0 sends "0" and other values send a date.
BOOL ISAPI_REQUEST::SendCompleteResponse(PFN_HSE_IO_COMPLETION completion, DWORD expirySeconds) {
  if (m_status.GetLength() == 0 && !m_status.Assign("200 OK")) return FALSE;
  char number[16];
  std::snprintf(number, sizeof number, "%u", m_body.GetDataSize());
  if (!AddHeader("Content-Length", number)) return FALSE;
  bool cacheable = false;
  if (expirySeconds != 0xFFFFFFFF) {
    if (expirySeconds == 0) {
      if (!AddHeader("Expires", "0")) return FALSE;
    } else {
      // A FILETIME counts units of 100 ns, ten million to the second: 3600 seconds add
      // 36,000,000,000, which needs the 64-bit type.
      const ULONGLONG when = qm::FileTimeToInteger(getSystemFileTime()) +
                             static_cast<ULONGLONG>(expirySeconds) * 10000000ULL;
      ISAPI_STRING date;
      if (!formatHttpDate(qm::IntegerToFileTime(when), date) || !AddHeader("Expires", date.GetText()))
        return FALSE;
      cacheable = true;
    }
  }
  // Each header line already ends in "\r\n", so this makes the "\r\n\r\n" that SendHeaders
  // demands.
  if (!m_headers.Append("\r\n")) return FALSE;

  BOOL ok;
  if (m_major <= 4) {
    ok = Support(HSE_REQ_IO_COMPLETION, reinterpret_cast<LPVOID>(completion), nullptr,
                 reinterpret_cast<LPDWORD>(this));
    if (ok) ok = SendHeaders(m_status.GetText(), m_headers.GetText());
    if (ok) {
      // Set before the write starts, as the completion may run on another thread before
      // WriteClient returns. For the same reason nothing after a successful start touches the
      // members.
      m_pending = TRUE;
      DWORD n = m_body.GetDataSize();
      ok = qm::isapi::HostCall(m_ecb->WriteClient(m_ecb->ConnID, m_body.GetData(), &n,
                                                  HSE_IO_ASYNC | HSE_IO_NODELAY));
      if (!ok) m_connected = FALSE;
    }
  } else if (m_major == 5) {
    m_pending = TRUE;
    HSE_TF_INFO tf{};
    // This request takes the completion in its structure, so it is not registered separately. With
    // no file, the response is just the head and the tail.
    tf.pfnHseIO = completion;
    tf.pContext = this;
    tf.hFile = nullptr;
    tf.pszStatusCode = m_status.GetText();
    tf.BytesToWrite = 0;
    tf.Offset = 0;
    tf.pHead = m_headers.GetText();
    tf.HeadLength = m_headers.GetLength() + 1;
    tf.pTail = m_body.GetData();
    tf.TailLength = m_body.GetDataSize();
    tf.dwFlags = HSE_IO_ASYNC | HSE_IO_SEND_HEADERS | HSE_IO_NODELAY;
    ok = Support(HSE_REQ_TRANSMIT_FILE, &tf, nullptr, nullptr);
  } else {
    ok = Support(HSE_REQ_IO_COMPLETION, reinterpret_cast<LPVOID>(completion), nullptr,
                 reinterpret_cast<LPDWORD>(this));
    if (ok) {
      m_pending = TRUE;
      HSE_VECTOR_ELEMENT element{};
      element.ElementType = HSE_VECTOR_ELEMENT_TYPE_MEMORY_BUFFER;
      element.pvContext = m_body.GetData();
      element.cbOffset = 0;
      element.cbSize = m_body.GetDataSize();
      HSE_RESPONSE_VECTOR vector{};
      vector.dwFlags = HSE_IO_ASYNC | HSE_IO_SEND_HEADERS | HSE_IO_FINAL_SEND |
                       (cacheable ? HSE_IO_CACHE_RESPONSE : 0u);
      vector.pszStatus = m_status.GetText();
      vector.pszHeaders = m_headers.GetText();
      vector.nElementCount = 1;
      vector.lpElementArray = &element;
      ok = Support(HSE_REQ_VECTOR_SEND, &vector, nullptr, nullptr);
    }
  }
  // No send is under way, so the destructor must not end the session.
  if (!ok) m_pending = FALSE;
  return ok;
}

BOOL ISAPI_REQUEST::IsClientConnected() {
  if (m_connected) {
    BOOL answer = TRUE;
    // A query that fails leaves m_connected as it is; a negative answer is kept, and later calls
    // do not ask again.
    if (Support(HSE_REQ_IS_CONNECTED, &answer, nullptr, nullptr)) m_connected = answer ? TRUE : FALSE;
  }
  if (!m_connected) {
    SetLastError(QM_ISAPI_WSAECONNRESET);
    return FALSE;
  }
  return TRUE;
}

BOOL ISAPI_REQUEST::Impersonation() {
  // A token once obtained is reused for the life of the object. A request that succeeds but gives
  // a null token counts as a failure.
  if (m_token == nullptr) {
    HANDLE token = nullptr;
    if (!Support(HSE_REQ_GET_IMPERSONATION_TOKEN, &token, nullptr, nullptr)) return FALSE;
    m_token = token;
  }
  if (m_token == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL ISAPI_REQUEST::StopImpersonating() { return Impersonation(); }
BOOL ISAPI_REQUEST::ResumeImpersonating() { return Impersonation(); }

DWORD sendServerErrorPage(EXTENSION_CONTROL_BLOCK* ecb) {
  ISAPI_REQUEST request(ecb);
  // The outcome of the send is ignored; the caller gets the error status either way. ecb must not
  // be null, since Support reads through it.
  request.SendHeadersAndFormat(
      "500 Server Error", "Content-Type: text/html\r\n\r\n", "%s",
      "<html>\r\n<head> <title>500 Server Error</title> </head>\r\n<h1> Server Error </h1>\r\n"
      "<hr>\r\nThe server was unable to process your request.\r\n</html>");
  return HSE_STATUS_ERROR;
}

// ---- ISAPI_EXTENSION -------------------------------------------------------

BOOL ISAPI_EXTENSION::Initialize(const char* moduleName) {
  if (!m_name.Assign(moduleName != nullptr ? moduleName : "")) return FALSE;
  if (!m_folder.EnsureSize(kModulePathMax + 1)) return FALSE;
  static const int anchor = 0;  // an address inside this module
  const std::string path = qm::ModulePathOf(&anchor);
  if (path.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  if (path.size() >= kModulePathMax) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Keeps what stands before the last slash: "/opt/web/mod.so" gives "/opt/web".
  return m_folder.Assign(path.substr(0, slash).c_str());
}

BOOL ISAPI_EXTENSION::RunOnce(Routine routine, void* context) {
  // The acquire load pairs with the release store below, so a thread that sees true also sees what
  // the routine wrote.
  if (m_initialised.load(std::memory_order_acquire)) return TRUE;
  std::lock_guard<std::mutex> hold(m_cs);
  if (m_initialised.load(std::memory_order_relaxed)) return TRUE;
  // Runs under the lock, so the routine must not call RunOnce on the same object, as std::mutex is
  // not recursive. A failure leaves the flag unset and the next call tries again.
  const BOOL ok = routine(context);
  if (ok) m_initialised.store(true, std::memory_order_release);
  return ok;
}

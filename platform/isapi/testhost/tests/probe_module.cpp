// A web module for the test host's own tests. It does what the request's
// "X-Probe" header asks and reports what it saw through the host, so the
// host's records show both sides:
//   filter, pre-processing  reads METHOD and URL (two-call GetHeader) and
//                           reports them with AddResponseHeaders; rewrites
//                           the URL to the "X-Probe-Rewrite" header's value;
//                           "X-Probe-Set: Name=value" sets a header (an
//                           empty value removes it), "X-Probe-Add" adds its
//                           value as "X-Added"
//   filter, log             reports the log record with AddResponseHeaders
//   "vars"                  writes "NAME=value|size" or "NAME!code" for each
//                           name of "X-Probe-Vars" (comma-separated)
//   "read"                  reads the whole entity and writes it back
//   "exec"                  starts a child request for "X-Probe-Url" (or
//                           its own URL) and returns pending; the completion
//                           routine reports the child's status, reads the
//                           entity again and ends the session
//   "ssf"                   calls the ServerSupportFunction codes of
//                           "X-Probe-Ssf" and writes "code:result" each
#include <atomic>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/isapi/module_entry.h"

namespace {

using qm::isapi::HostCall;

// Set while this module is inside its EXEC_URL call: a completion routine
// that sees it was called from within the host's ServerSupportFunction.
std::atomic<bool> g_insideExecUrl{false};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) items.push_back(item);
  return items;
}

// A value through the two-call size protocol; the first call's answer and
// size are checked too. Sets *code on failure.
template <typename Get>
std::optional<std::string> TwoCall(Get get, DWORD* code, DWORD* reported) {
  DWORD size = 0;
  *code = get(nullptr, &size);
  if (*code != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::string value(size, '\0');
  const DWORD needed = size;
  *code = get(value.data(), &size);
  if (*code != ERROR_SUCCESS) return std::nullopt;
  if (size != needed || value[size - 1] != '\0') {
    *code = 0xBAD;
    return std::nullopt;
  }
  *reported = size;
  value.resize(size - 1);
  return value;
}

std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const char* name, DWORD* code = nullptr,
                     DWORD* size = nullptr) {
  DWORD c = 0, s = 0;
  auto value = TwoCall(
      [&](void* buffer, DWORD* n) { return ecb->GetServerVariable(ecb->ConnID, name, buffer, n); },
      &c, &s);
  if (code != nullptr) *code = c;
  if (size != nullptr) *size = s;
  return value.value_or("");
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD n = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &n, HSE_IO_SYNC);
}

// The whole entity: prefetch, then ReadClient until the length is reached
// (or, chunked, until an empty read). "ok <n> reads=<k>" or "fail ...".
std::string ReadEntity(EXTENSION_CONTROL_BLOCK* ecb, std::string* entity) {
  entity->assign(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable);
  const bool chunked = ecb->cbTotalBytes == QM_ISAPI_TOTAL_BYTES_UNKNOWN;
  int reads = 0;
  while (chunked || entity->size() < ecb->cbTotalBytes) {
    char block[2048];
    DWORD n = chunked ? sizeof block
                      : std::min<DWORD>(sizeof block, ecb->cbTotalBytes - static_cast<DWORD>(entity->size()));
    ++reads;
    if (!HostCall(ecb->ReadClient(ecb->ConnID, block, &n)))
      return "fail " + std::to_string(GetLastError()) + " " + std::to_string(entity->size());
    if (n == 0) {
      if (chunked) break;
      return "closed " + std::to_string(entity->size());
    }
    entity->append(block, n);
  }
  return "ok " + std::to_string(entity->size()) + " reads=" + std::to_string(reads);
}

void ExecCompletion(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD cbIO, DWORD error) {
  std::ostringstream out;
  out << "\ncompletion context=" << (context == ecb ? "ecb" : "other") << " cbIO=" << cbIO
      << " error=" << error;
  if (g_insideExecUrl.load()) out << " nested";
  HSE_EXEC_URL_STATUS status{};
  if (HostCall(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_GET_EXEC_URL_STATUS, &status,
                                          nullptr, nullptr)))
    out << " status=" << status.uHttpStatusCode << "." << status.uHttpSubStatus
        << " win32=" << status.dwWin32Error;
  else
    out << " status!" << GetLastError();
  std::string entity;
  out << " reread=" << ReadEntity(ecb, &entity) << "\n";
  Write(ecb, out.str());
  DWORD done = HSE_STATUS_SUCCESS_AND_KEEP_CONN;
  ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_DONE_WITH_SESSION, &done, nullptr, nullptr);
}

DWORD Exec(EXTENSION_CONTROL_BLOCK* ecb) {
  DWORD code = 0;
  std::string url = Variable(ecb, "HTTP_X_PROBE_URL", &code);
  if (!HostCall(ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_IO_COMPLETION,
                                           reinterpret_cast<void*>(&ExecCompletion), nullptr,
                                           reinterpret_cast<LPDWORD>(ecb)))) {
    Write(ecb, "io completion failed " + std::to_string(GetLastError()));
    return HSE_STATUS_ERROR;
  }
  HSE_EXEC_URL_INFO info{};
  info.pszUrl = code == ERROR_SUCCESS ? url.data() : nullptr;
  info.dwExecUrlFlags = HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR;
  g_insideExecUrl = true;
  const BOOL ok = HostCall(
      ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_EXEC_URL, &info, nullptr, nullptr));
  g_insideExecUrl = false;
  if (!ok) {
    Write(ecb, "exec failed " + std::to_string(GetLastError()));
    return HSE_STATUS_ERROR;
  }
  return HSE_STATUS_PENDING;
}

DWORD Support(EXTENSION_CONTROL_BLOCK* ecb, DWORD request) {
  auto ssf = [&](void* buffer, DWORD* size, DWORD* type) {
    return ecb->ServerSupportFunction(ecb->ConnID, request, buffer, size, type);
  };
  switch (request) {
    case HSE_REQ_SEND_RESPONSE_HEADER: {
      char status[] = "201 Created";
      char headers[] = "X-Probe: 1\r\n\r\n";
      return ssf(status, nullptr, reinterpret_cast<DWORD*>(headers));
    }
    case HSE_REQ_SEND_CUSTOM_ERROR: {
      char status[] = "413 Entity Too Large";
      HSE_CUSTOM_ERROR_INFO info{status, 0, FALSE};
      return ssf(&info, nullptr, nullptr);
    }
    case HSE_REQ_MAP_URL_TO_PATH: {
      char path[64] = "/docs/a.html";
      DWORD size = sizeof path;
      const DWORD code = ssf(path, &size, nullptr);
      if (code == ERROR_SUCCESS) Write(ecb, std::string("mapped ") + path + "\n");
      return code;
    }
    case HSE_REQ_IS_CONNECTED:
    case HSE_REQ_IS_KEEP_CONN: {
      BOOL answer = 2;
      const DWORD code = ssf(&answer, nullptr, nullptr);
      Write(ecb, "answer " + std::to_string(answer) + "\n");
      return code;
    }
    case HSE_REQ_GET_IMPERSONATION_TOKEN: {
      HANDLE token = nullptr;
      return ssf(&token, nullptr, nullptr);
    }
    case HSE_REQ_VECTOR_SEND: {
      char body[] = "vector body";
      HSE_VECTOR_ELEMENT element{HSE_VECTOR_ELEMENT_TYPE_MEMORY_BUFFER, body, 0, 6};
      char status[] = "200 OK";
      char headers[] = "Content-Type: text/plain\r\n\r\n";
      HSE_RESPONSE_VECTOR v{HSE_IO_SYNC | HSE_IO_SEND_HEADERS | HSE_IO_FINAL_SEND, status, headers,
                            1, &element};
      return ssf(&v, nullptr, nullptr);
    }
    case HSE_REQ_SEND_URL_REDIRECT_RESP: {
      char url[] = "/elsewhere";
      return ssf(url, nullptr, nullptr);
    }
    default: return ssf(nullptr, nullptr, nullptr);  // DONE_WITH_SESSION, CLOSE_CONNECTION, ...
  }
}

// Filter helpers.
std::string FilterVariable(HTTP_FILTER_CONTEXT* pfc, const char* name) {
  DWORD code = 0, size = 0;
  return TwoCall([&](void* buffer, DWORD* n) { return pfc->GetServerVariable(pfc, name, buffer, n); },
                 &code, &size)
      .value_or("!" + std::to_string(code));
}

std::string Header(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_PREPROC_HEADERS* data, const char* name,
                   DWORD* code) {
  DWORD size = 0;
  return TwoCall([&](void* buffer, DWORD* n) { return data->GetHeader(pfc, name, buffer, n); },
                 code, &size)
      .value_or("");
}

}  // namespace

namespace qm::isapi::module {

BOOL GetFilterVersion(HTTP_FILTER_VERSION* pVer) {
  std::snprintf(pVer->lpszFilterDesc, SF_MAX_FILTER_DESC_LEN, "probe filter on %x",
                pVer->dwServerFilterVersion);
  pVer->dwFilterVersion = HTTP_FILTER_REVISION;
  pVer->dwFlags = SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_LOG |
                  SF_NOTIFY_NONSECURE_PORT | SF_NOTIFY_SECURE_PORT;
  return TRUE;
}

DWORD HttpFilterProc(HTTP_FILTER_CONTEXT* pfc, DWORD type, LPVOID notification) {
  std::ostringstream out;
  if (type == SF_NOTIFY_PREPROC_HEADERS) {
    auto* data = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification);
    DWORD code = 0;
    out << "X-Seen: " << Header(pfc, data, "METHOD", &code) << " ";
    out << Header(pfc, data, "URL", &code) << "\r\n";
    // X-Probe-Around names a server variable read before and after the
    // changes below.
    const std::string around = Header(pfc, data, "X-Probe-Around", &code);
    const bool readAround = code == ERROR_SUCCESS;
    if (readAround) out << "X-Before: " << FilterVariable(pfc, around.c_str()) << "\r\n";
    const std::string rewrite = Header(pfc, data, "X-Probe-Rewrite", &code);
    if (code == ERROR_SUCCESS) data->SetHeader(pfc, "URL", rewrite.c_str());
    const std::string set = Header(pfc, data, "X-Probe-Set:", &code);
    const size_t eq = set.find('=');
    if (code == ERROR_SUCCESS && eq != std::string::npos)
      data->SetHeader(pfc, set.substr(0, eq).c_str(), set.substr(eq + 1).c_str());
    const std::string add = Header(pfc, data, "X-Probe-Add", &code);
    if (code == ERROR_SUCCESS) data->AddHeader(pfc, "X-Added", add.c_str());
    if (readAround) out << "X-After: " << FilterVariable(pfc, around.c_str()) << "\r\n";
  } else if (type == SF_NOTIFY_LOG) {
    const auto* log = static_cast<HTTP_FILTER_LOG*>(notification);
    out << "X-Logged: " << log->pszClientHostName << " " << log->pszServerName << " "
        << log->pszOperation << " " << log->pszTarget << "?" << log->pszParameters << " "
        << log->dwHttpStatus << " " << log->dwWin32Status << "\r\n";
  }
  pfc->AddResponseHeaders(pfc, out.str().c_str(), 0);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

BOOL GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  pVer->dwExtensionVersion = HSE_VERSION;
  std::snprintf(pVer->lpszExtensionDesc, HSE_MAX_EXT_DLL_NAME_LEN, "probe extension");
  return TRUE;
}

DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const std::string action = Variable(ecb, "HTTP_X_PROBE");
  if (action == "vars") {
    std::ostringstream out;
    out << "version=" << std::hex << ecb->dwVersion << std::dec << "\n";
    for (const std::string& name : Split(Variable(ecb, "HTTP_X_PROBE_VARS"))) {
      DWORD code = 0, size = 0;
      const std::string value = Variable(ecb, name.c_str(), &code, &size);
      if (code == ERROR_SUCCESS)
        out << name << "=" << value << "|" << size << "\n";
      else
        out << name << "!" << code << "\n";
    }
    Write(ecb, out.str());
    return HSE_STATUS_SUCCESS;
  }
  if (action == "read") {
    std::string entity;
    const std::string result = ReadEntity(ecb, &entity);
    Write(ecb, result + "\n" + entity);
    return HSE_STATUS_SUCCESS;
  }
  if (action == "exec") return Exec(ecb);
  if (action == "ssf") {
    std::ostringstream out;
    for (const std::string& code : Split(Variable(ecb, "HTTP_X_PROBE_SSF"))) {
      const DWORD request = static_cast<DWORD>(std::stoul(code));
      out << code << ":" << Support(ecb, request) << "\n";
    }
    Write(ecb, out.str());
    return HSE_STATUS_SUCCESS;
  }
  return HSE_STATUS_ERROR;
}

BOOL TerminateExtension(DWORD dwFlags) { return dwFlags != HSE_TERM_ADVISORY_UNLOAD; }

void ReportEntryPointException(const char*, const char*) noexcept {}

}  // namespace qm::isapi::module

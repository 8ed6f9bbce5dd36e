// ISAPI_REQUEST: one request's EXTENSION_CONTROL_BLOCK with the operations
// the extension needs: server variables, the whole request entity, headers
// and formatted or collected responses.
// ISAPI_EXTENSION: the extension-wide object that knows the module's folder
// and runs a one-time initialisation.
//
// BOOL operations answer FALSE on failure and leave the Win32 code for
// GetLastError (the host's code for a failed callback). Error lines go to
// g_Logger as errors, trace lines as debug entries.
//
// Texts a request formats from client data pass them as arguments of a
// fixed format, never as the format itself.
#pragma once

#include <cstdarg>
#include <atomic>
#include <mutex>

#include "platform/isapi/isapi.h"
#include "webmodule/isapi_buffer.h"

class ISAPI_REQUEST {
 public:
  explicit ISAPI_REQUEST(EXTENSION_CONTROL_BLOCK* ecb);
  virtual ~ISAPI_REQUEST();
  ISAPI_REQUEST(const ISAPI_REQUEST&) = delete;
  ISAPI_REQUEST& operator=(const ISAPI_REQUEST&) = delete;

  EXTENSION_CONTROL_BLOCK* GetControlBlock() const { return m_ecb; }
  DWORD GetMajorVersion() const { return m_major; }
  DWORD GetMinorVersion() const { return m_minor; }
  DWORD GetFormatLimit() const { return m_formatLimit; }
  void SetFormatLimit(DWORD limit) { m_formatLimit = limit; }
  DWORD GetBodyLimit() const { return m_body.GetMaxAlloc(); }
  void SetBodyLimit(DWORD limit) { m_body.SetMaxAlloc(limit); }
  bool IsPending() const { return m_pending != 0; }
  const ISAPI_STRING& GetStatus() const { return m_status; }
  const ISAPI_STRING& GetHeaders() const { return m_headers; }
  const ISAPI_BUFFER& GetBody() const { return m_body; }

  // Narrow server variable; names beginning "UNICODE_" are refused.
  BOOL GetVariable(const char* name, ISAPI_STRING& value);
  // Wide server variable; the name must begin "UNICODE_".
  BOOL GetUnicodeVariable(const char* name, ISAPI_STRINGW& value);
  // The whole request entity into buffer (its maximum allocation bounds it).
  BOOL ReadAllEntity(ISAPI_BUFFER& buffer);

  // Null status: "200 OK"; null headers: "\r\n".
  BOOL SendHeaders(const char* status = nullptr, const char* headers = nullptr);
  BOOL WriteFormat(const char* format, ...) QM_ISAPI_PRINTF(2, 3);
  BOOL WriteFormatV(const char* format, va_list args);
  BOOL SendHeadersAndFormat(const char* status, const char* headers, const char* format, ...)
      QM_ISAPI_PRINTF(4, 5);

  BOOL SetStatus(const char* text) { return m_status.Assign(text); }
  BOOL AddHeader(const char* name, const char* value);
  BOOL AppendBodyFormat(const char* format, ...) QM_ISAPI_PRINTF(2, 3);
  BOOL AppendBody(const void* bytes, DWORD n) { return m_body.AppendData(bytes, n); }
  // Status, headers and the collected body in one asynchronous send.
  // expirySeconds 0xFFFFFFFF: no "Expires" header.
  BOOL SendCompleteResponse(PFN_HSE_IO_COMPLETION completion, DWORD expirySeconds);

  BOOL IsClientConnected();
  // There is no thread impersonation here: both fetch the server's token
  // once and fail when it gives none.
  BOOL StopImpersonating();
  BOOL ResumeImpersonating();

 private:
  BOOL Support(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType);
  void TraceEntity();
  BOOL Impersonation();

  EXTENSION_CONTROL_BLOCK* m_ecb;
  ISAPI_STRING m_status;
  ISAPI_STRING m_headers;
  ISAPI_BUFFER m_body{0x8000};
  DWORD m_formatLimit = 0;
  DWORD m_major = 0;
  DWORD m_minor = 0;
  BOOL m_connected = TRUE;
  BOOL m_pending = FALSE;
  HANDLE m_token = nullptr;
};

// Sends the plain 500 page and answers HSE_STATUS_ERROR whatever the send did.
DWORD sendServerErrorPage(EXTENSION_CONTROL_BLOCK* ecb);

class ISAPI_EXTENSION {
 public:
  using Routine = BOOL (*)(void* context);

  ISAPI_EXTENSION() = default;
  virtual ~ISAPI_EXTENSION() = default;
  ISAPI_EXTENSION(const ISAPI_EXTENSION&) = delete;
  ISAPI_EXTENSION& operator=(const ISAPI_EXTENSION&) = delete;

  // Stores the name and finds the folder of the module that holds this code
  // (no trailing "/").
  BOOL Initialize(const char* moduleName);
  // Runs routine once successfully: TRUE at once after a success; a failed
  // routine runs again at the next call.
  BOOL RunOnce(Routine routine, void* context);
  const char* GetModulePath() const { return m_folder.GetText(); }
  const char* GetModuleName() const { return m_name.GetText(); }

 private:
  ISAPI_STRING m_name;
  ISAPI_STRING m_folder;
  std::mutex m_cs;
  std::atomic<bool> m_initialised{false};
};

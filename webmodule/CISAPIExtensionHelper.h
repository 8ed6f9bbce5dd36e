// CISAPIExtensionHelper: one wildcard-extension request, from
// HttpExtensionProc to the completion of its child request. Reference
// counted: created with one reference, deleted by its last Release (the
// completion routine's, or at once when the child request cannot start).
//
// The request entity is read into memory only up to g_MultipartLimit KB: a
// multipart body above that is not parsed, any other is answered "413 Entity
// Too Large" (when reading on the request's own thread). A chunked body is
// read the same way, up to the same bound.
//
// Multipart bodies are parsed by the program "bodysieve" in the module's
// folder (argument vector, 5 s, output at most 4 times the entity).
//
// Every text read from the host comes from the client.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "platform/isapi/isapi.h"
#include "webmodule/CIDSThreadPool.h"
#include "webmodule/isapi_buffer.h"
#include "webmodule/isapi_request.h"

class CISAPIExtensionHelper {
 public:
  static constexpr DWORD kMimerTimeLimitMs = 5000;
  static constexpr DWORD kMimerOutputFactor = 4;

  explicit CISAPIExtensionHelper(EXTENSION_CONTROL_BLOCK* ecb);
  CISAPIExtensionHelper(const CISAPIExtensionHelper&) = delete;
  CISAPIExtensionHelper& operator=(const CISAPIExtensionHelper&) = delete;

  LONG AddRef();
  // Deletes the helper at 0.
  LONG Release();

  void SetQueueOnCompletion() { m_queueOnCompletion = true; }
  void ClearQueueOnCompletion() { m_queueOnCompletion = false; }
  bool IsQueueOnCompletion() const { return m_queueOnCompletion; }

  // Empty for a variable the host does not give. "::1" as REMOTE_ADDR or
  // LOCAL_ADDR reads as "127.0.0.1".
  std::string GetServerVariable(const char* name);
  // The same into `value`, in the storage it already has where that is
  // enough.
  void ReadServerVariable(const char* name, std::string& value);
  std::string GetMethod();
  // URL cut before its first "?" (unless that is the first character).
  std::string GetURL();
  void ReadURL(std::string& url);
  DWORD GetRequestSize();
  // The same with ALL_RAW already read.
  DWORD GetRequestSize(const std::string& allRaw);
  // Fills the parameters record (every text of it replaced, in the storage
  // it already has); FALSE when the entity could not be read
  // (with answerTooLarge the client then got "413 Entity Too Large" when
  // the entity was too large). `method` is the request's GetMethod().
  BOOL GetParameters(RequestParameters& parameters, const std::string& method,
                     bool answerTooLarge = true);
  std::string SimpleMimer(const std::string& header, const BYTE* entity, DWORD size);
  // Starts the child request (null: the request's own URL or method). On
  // failure the 500 page is sent, the request ended and the helper released.
  BOOL ExecUrl(const char* url, const char* method);
  static void ExecUrlCompletion(EXTENSION_CONTROL_BLOCK* ecb, PVOID context, DWORD bytes,
                                DWORD error);
  void SendServerError();
  // Answers "503 Service Unavailable" (the engine is not ready); the
  // request then ends with HSE_STATUS_SUCCESS.
  void SendUnavailable();

  EXTENSION_CONTROL_BLOCK* ControlBlock() const { return m_ecb; }

  // A helper is too large for the allocator's per-thread cache: a freed
  // helper's memory is kept for a next request (KeptSlots).
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;

 private:
  ~CISAPIExtensionHelper();
  BOOL Support(DWORD request, LPVOID buffer, LPDWORD size, LPDWORD dataType);
  void AnswerTooLarge();
  // The completion routine's work outside training: queue the finished
  // request.
  void QueueCompleted(const HSE_EXEC_URL_STATUS& status);

  EXTENSION_CONTROL_BLOCK* m_ecb;
  ISAPI_REQUEST m_request;
  std::string m_execUrl;
  std::string m_execMethod;
  HSE_EXEC_URL_INFO m_execInfo{};
  HSE_EXEC_URL_ENTITY_INFO m_entityInfo{};
  std::atomic<bool> m_queueOnCompletion{false};
  std::atomic<LONG> m_refCount{1};
  // The request's entity, once read; a usual form's entity fits in the
  // helper itself (whose memory is kept), so reading it allocates nothing.
  // Last: the members above share a few cache lines.
  static constexpr DWORD kEntityInline = 4096;
  ISAPI_SIZED_BUFFER<kEntityInline> m_entity;
};

// The page of a request refused because the engine was not ready.
extern const char kUnavailablePage[];

// The extension's 500 page with its terminating zero byte.
extern const char kExtensionServerErrorPage[];
inline constexpr DWORD kExtensionServerErrorPageSize = 138;

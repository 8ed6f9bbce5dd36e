/*
 * File: isapi.h
 *
 * The web-server extension interface between a host (the Apache host module,
 * the scripted test host) and a web module (Brackwater.so): the filter and
 * extension entry points, the records they exchange and the host callbacks.
 * Plain C, so the Apache host (C) and the module (C++) share one definition.
 *
 * What it reproduces: the names, fields and numeric values of the documented
 * filter and extension interface, so the module's code keeps its own
 * vocabulary (EXTENSION_CONTROL_BLOCK, HSE_REQ_EXEC_URL, SF_NOTIFY_LOG ...).
 * Only what the module uses is declared.
 *
 * Where it differs on purpose:
 *   - Every host callback that the documented interface defines as answering
 *     TRUE/FALSE plus a thread's last error answers the Win32 code itself:
 *     ERROR_SUCCESS (0) where the documented call answers TRUE, otherwise the
 *     code it would leave for GetLastError. The host is C and cannot reach the
 *     module's thread-local last error; the module's glue turns the code back
 *     into TRUE/FALSE and sets its own last error.
 *   - Texts passed into the host (variable names, header names and values)
 *     are const.
 *   - No calling-convention decoration; entry points are found with dlsym by
 *     the names in QM_ISAPI_SYMBOL_*.
 *
 * Layout is the one both sides compile from this header; nothing crosses a
 * machine or a file, so there is no fixed binary layout beyond that.
 *
 * Trust: every text a host hands to the module (variables, headers, entity)
 * comes from the client and is hostile; lengths given by the host are
 * trusted.
 */
#ifndef QM_PLATFORM_ISAPI_ISAPI_H
#define QM_PLATFORM_ISAPI_ISAPI_H

#include <stddef.h>
#include <stdint.h>

/* ------------------------------------------------------------------------ */
/* Base types                                                               */
/* ------------------------------------------------------------------------ */

/* The same widths as platform/base/win_types.h; a C++ unit that includes
 * both sees each name declared twice as the same type, which is allowed. */
typedef uint8_t BYTE;
typedef uint16_t USHORT;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef char CHAR;
typedef void* LPVOID;
typedef void* PVOID;
typedef void* HANDLE;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef uintptr_t ULONG_PTR;

/* A host's handle of one connection/request. */
typedef void* HCONN;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* Win32 codes that cross the interface. C++ units take them from
 * platform/base/hresult.h, where the rest of the system finds them. */
#ifdef __cplusplus
#include "platform/base/hresult.h"
#else
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_MORE_DATA 234u
#define ERROR_IO_PENDING 997u
#endif
/* Codes that platform/base does not name: an unknown server variable, and a
 * known one with no value for this request. */
#define QM_ISAPI_ERROR_NO_DATA 232u
#define QM_ISAPI_ERROR_INVALID_INDEX 1413u
/* The connection reset code that IsClientConnected reports. */
#define QM_ISAPI_WSAECONNRESET 10054u

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Filter interface                                                         */
/* ------------------------------------------------------------------------ */

/* Interface revision 7.0: high word major, low word minor. */
#define HTTP_FILTER_MAJOR 7
#define HTTP_FILTER_MINOR 0
#define HTTP_FILTER_REVISION ((DWORD)((HTTP_FILTER_MAJOR << 16) | HTTP_FILTER_MINOR))

/* Description field of HTTP_FILTER_VERSION: 256 characters and a NUL. */
#define SF_MAX_FILTER_DESC_LEN (256 + 1)

/* What HttpFilterProc answers. */
#define SF_STATUS_REQ_FINISHED 0x8000000u
#define SF_STATUS_REQ_FINISHED_KEEP_CONN 0x8000001u
#define SF_STATUS_REQ_NEXT_NOTIFICATION 0x8000002u
#define SF_STATUS_REQ_HANDLED_NOTIFICATION 0x8000003u
#define SF_STATUS_REQ_ERROR 0x8000004u
#define SF_STATUS_REQ_READ_NEXT 0x8000005u

/* Notification types and the flags a filter asks for in dwFlags. */
#define SF_NOTIFY_SECURE_PORT 0x00000001u
#define SF_NOTIFY_NONSECURE_PORT 0x00000002u
#define SF_NOTIFY_READ_RAW_DATA 0x00008000u
#define SF_NOTIFY_PREPROC_HEADERS 0x00004000u
#define SF_NOTIFY_AUTHENTICATION 0x00002000u
#define SF_NOTIFY_URL_MAP 0x00001000u
#define SF_NOTIFY_ACCESS_DENIED 0x00000800u
#define SF_NOTIFY_SEND_RESPONSE 0x00000040u
#define SF_NOTIFY_SEND_RAW_DATA 0x00000400u
#define SF_NOTIFY_LOG 0x00000200u
#define SF_NOTIFY_END_OF_REQUEST 0x00000080u
#define SF_NOTIFY_END_OF_NET_SESSION 0x00000100u
#define SF_NOTIFY_AUTH_COMPLETE 0x04000000u

/* Load order among filters. */
#define SF_NOTIFY_ORDER_HIGH 0x00080000u
#define SF_NOTIFY_ORDER_MEDIUM 0x00040000u
#define SF_NOTIFY_ORDER_LOW 0x00020000u
#define SF_NOTIFY_ORDER_DEFAULT SF_NOTIFY_ORDER_LOW
#define SF_NOTIFY_ORDER_MASK (SF_NOTIFY_ORDER_HIGH | SF_NOTIFY_ORDER_MEDIUM | SF_NOTIFY_ORDER_LOW)

/* The filter context's ServerSupportFunction requests. */
#define SF_REQ_SEND_RESPONSE_HEADER 0u
#define SF_REQ_ADD_HEADERS_ON_DENIAL 1u
#define SF_REQ_SET_NEXT_READ_SIZE 2u
#define SF_REQ_SET_PROXY_INFO 3u
#define SF_REQ_GET_CONNID 4u
#define SF_REQ_DISABLE_NOTIFICATIONS 8u

/* Pre-processing pseudo-headers: the request line's parts, read and written
 * with GetHeader/SetHeader like headers (names compared without case). URL
 * is the raw request target with its query; setting it rewrites the request
 * before the host maps it. */
#define QM_ISAPI_HEADER_METHOD "METHOD"
#define QM_ISAPI_HEADER_URL "URL"
#define QM_ISAPI_HEADER_VERSION "VERSION"

typedef struct _HTTP_FILTER_VERSION {
  DWORD dwServerFilterVersion; /* set by the host: HTTP_FILTER_REVISION */
  DWORD dwFilterVersion;       /* set by the filter */
  CHAR lpszFilterDesc[SF_MAX_FILTER_DESC_LEN];
  DWORD dwFlags; /* SF_NOTIFY_* the filter wants, with an order */
} HTTP_FILTER_VERSION, *PHTTP_FILTER_VERSION;

struct _HTTP_FILTER_CONTEXT;

/* Host callbacks of a filter context. Each answers a Win32 code (see the
 * banner). GetServerVariable follows the two-call size protocol: lpdwSize
 * gives the buffer's size and receives the value's size with its NUL; a
 * buffer too small (or none) answers ERROR_INSUFFICIENT_BUFFER with the size
 * needed; an unknown name answers QM_ISAPI_ERROR_INVALID_INDEX. */
typedef DWORD (*PFN_SF_GETSERVERVARIABLE)(struct _HTTP_FILTER_CONTEXT* pfc, LPCSTR lpszVariableName,
                                          LPVOID lpvBuffer, LPDWORD lpdwSize);
typedef DWORD (*PFN_SF_ADDRESPONSEHEADERS)(struct _HTTP_FILTER_CONTEXT* pfc, LPCSTR lpszHeaders,
                                           DWORD dwReserved);
typedef DWORD (*PFN_SF_WRITECLIENT)(struct _HTTP_FILTER_CONTEXT* pfc, LPVOID Buffer,
                                    LPDWORD lpdwBytes, DWORD dwReserved);
/* Memory that lives until the request ends; null when none is left. */
typedef LPVOID (*PFN_SF_ALLOCMEM)(struct _HTTP_FILTER_CONTEXT* pfc, DWORD cbSize, DWORD dwReserved);
typedef DWORD (*PFN_SF_SERVERSUPPORTFUNCTION)(struct _HTTP_FILTER_CONTEXT* pfc, DWORD sfReq,
                                              PVOID pData, ULONG_PTR ul1, ULONG_PTR ul2);

typedef struct _HTTP_FILTER_CONTEXT {
  DWORD cbSize;        /* sizeof (HTTP_FILTER_CONTEXT) */
  DWORD Revision;      /* HTTP_FILTER_REVISION */
  PVOID ServerContext; /* the host's own */
  DWORD ulReserved;
  BOOL fIsSecurePort;
  PVOID pFilterContext; /* the filter's own, kept for the request */
  PFN_SF_GETSERVERVARIABLE GetServerVariable;
  PFN_SF_ADDRESPONSEHEADERS AddResponseHeaders;
  PFN_SF_WRITECLIENT WriteClient;
  PFN_SF_ALLOCMEM AllocMem;
  PFN_SF_SERVERSUPPORTFUNCTION ServerSupportFunction;
} HTTP_FILTER_CONTEXT, *PHTTP_FILTER_CONTEXT;

/* Notification data of SF_NOTIFY_PREPROC_HEADERS. GetHeader follows the
 * two-call size protocol of GetServerVariable (a header the request lacks
 * answers QM_ISAPI_ERROR_INVALID_INDEX); header names are given without a
 * colon and compared without case. SetHeader replaces (an empty value
 * removes), AddHeader appends. */
typedef DWORD (*PFN_SF_GETHEADER)(struct _HTTP_FILTER_CONTEXT* pfc, LPCSTR lpszName,
                                  LPVOID lpvBuffer, LPDWORD lpdwSize);
typedef DWORD (*PFN_SF_SETHEADER)(struct _HTTP_FILTER_CONTEXT* pfc, LPCSTR lpszName,
                                  LPCSTR lpszValue);
typedef DWORD (*PFN_SF_ADDHEADER)(struct _HTTP_FILTER_CONTEXT* pfc, LPCSTR lpszName,
                                  LPCSTR lpszValue);

typedef struct _HTTP_FILTER_PREPROC_HEADERS {
  PFN_SF_GETHEADER GetHeader;
  PFN_SF_SETHEADER SetHeader;
  PFN_SF_ADDHEADER AddHeader;
  DWORD HttpStatus;
  DWORD dwReserved;
} HTTP_FILTER_PREPROC_HEADERS, *PHTTP_FILTER_PREPROC_HEADERS;

/* Notification data of SF_NOTIFY_URL_MAP. */
typedef struct _HTTP_FILTER_URL_MAP {
  LPCSTR pszURL;
  LPSTR pszPhysicalPath;
  DWORD cbPathBuff;
} HTTP_FILTER_URL_MAP, *PHTTP_FILTER_URL_MAP;

/* Notification data of SF_NOTIFY_LOG: the host's log record of a finished
 * request. The module builds the same record for the requests it queues
 * from its extension side. */
typedef struct _HTTP_FILTER_LOG {
  LPCSTR pszClientHostName;
  LPCSTR pszClientUserName;
  LPCSTR pszServerName;
  LPCSTR pszOperation;
  LPCSTR pszTarget;
  LPCSTR pszParameters;
  DWORD dwHttpStatus;
  DWORD dwWin32Status;
  DWORD dwBytesSent;
  DWORD dwBytesRecvd;
  DWORD msTimeForProcessing;
} HTTP_FILTER_LOG, *PHTTP_FILTER_LOG;

/* ------------------------------------------------------------------------ */
/* Extension interface                                                      */
/* ------------------------------------------------------------------------ */

/* Interface version 7.0 (EXTENSION_CONTROL_BLOCK.dwVersion). */
#define HSE_VERSION_MAJOR 7
#define HSE_VERSION_MINOR 0
#define HSE_VERSION ((DWORD)((HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR))

#define HSE_LOG_BUFFER_LEN 80
#define HSE_MAX_EXT_DLL_NAME_LEN 256

/* What HttpExtensionProc answers. */
#define HSE_STATUS_SUCCESS 1u
#define HSE_STATUS_SUCCESS_AND_KEEP_CONN 2u
#define HSE_STATUS_PENDING 3u
#define HSE_STATUS_ERROR 4u

/* ServerSupportFunction requests of an extension. */
#define HSE_REQ_BASE 0u
#define HSE_REQ_SEND_URL_REDIRECT_RESP 1u
#define HSE_REQ_SEND_URL 2u
#define HSE_REQ_SEND_RESPONSE_HEADER 3u
#define HSE_REQ_DONE_WITH_SESSION 4u
#define HSE_REQ_END_RESERVED 1000u
#define HSE_REQ_MAP_URL_TO_PATH 1001u
#define HSE_REQ_IO_COMPLETION 1005u
#define HSE_REQ_TRANSMIT_FILE 1006u
#define HSE_REQ_IS_KEEP_CONN 1008u
#define HSE_REQ_GET_IMPERSONATION_TOKEN 1011u
#define HSE_REQ_CLOSE_CONNECTION 1017u
#define HSE_REQ_IS_CONNECTED 1018u
#define HSE_REQ_EXEC_URL 1026u
#define HSE_REQ_GET_EXEC_URL_STATUS 1027u
#define HSE_REQ_SEND_CUSTOM_ERROR 1028u
#define HSE_REQ_VECTOR_SEND 1037u

/* I/O flags of WriteClient, HSE_TF_INFO and HSE_RESPONSE_VECTOR. */
#define HSE_IO_SYNC 0x00000001u
#define HSE_IO_ASYNC 0x00000002u
#define HSE_IO_DISCONNECT_AFTER_SEND 0x00000004u
#define HSE_IO_SEND_HEADERS 0x00000008u
#define HSE_IO_FINAL_SEND 0x00000010u
#define HSE_IO_CACHE_RESPONSE 0x00000020u
#define HSE_IO_NODELAY 0x00001000u

/* HSE_EXEC_URL_INFO.dwExecUrlFlags. */
#define HSE_EXEC_URL_NO_HEADERS 0x02u
#define HSE_EXEC_URL_IGNORE_CURRENT_INTERCEPTOR 0x04u
#define HSE_EXEC_URL_IGNORE_VALIDATION_AND_RANGE 0x10u
#define HSE_EXEC_URL_DISABLE_CUSTOM_ERROR 0x20u

/* TerminateExtension's flags. */
#define HSE_TERM_ADVISORY_UNLOAD 0x00000001u
#define HSE_TERM_MUST_UNLOAD 0x00000002u

/* HSE_VECTOR_ELEMENT.ElementType. */
#define HSE_VECTOR_ELEMENT_TYPE_MEMORY_BUFFER 0u
#define HSE_VECTOR_ELEMENT_TYPE_FILE_HANDLE 1u

/* cbTotalBytes when the length is unknown (chunked) or does not fit. */
#define QM_ISAPI_TOTAL_BYTES_UNKNOWN 0xFFFFFFFFu

typedef struct _HSE_VERSION_INFO {
  DWORD dwExtensionVersion;
  CHAR lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];
} HSE_VERSION_INFO, *LPHSE_VERSION_INFO;

/* Host callbacks of a control block; each answers a Win32 code (see the
 * banner).
 *   GetServerVariable: the two-call size protocol (see the filter's).
 *   WriteClient: *lpdwBytes bytes from Buffer; dwReserved carries HSE_IO_*.
 *     With HSE_IO_ASYNC the completion routine reports the end.
 *   ReadClient: up to *lpdwSize entity bytes; *lpdwSize receives the count
 *     read, 0 at the end of the entity.
 *   ServerSupportFunction: dwHSERequest is an HSE_REQ_* value; the three
 *     pointers mean what that request documents. */
typedef DWORD (*PFN_HSE_GETSERVERVARIABLE)(HCONN hConn, LPCSTR lpszVariableName, LPVOID lpvBuffer,
                                           LPDWORD lpdwSize);
typedef DWORD (*PFN_HSE_WRITECLIENT)(HCONN ConnID, LPVOID Buffer, LPDWORD lpdwBytes,
                                     DWORD dwReserved);
typedef DWORD (*PFN_HSE_READCLIENT)(HCONN ConnID, LPVOID lpvBuffer, LPDWORD lpdwSize);
typedef DWORD (*PFN_HSE_SERVERSUPPORTFUNCTION)(HCONN hConn, DWORD dwHSERequest, LPVOID lpvBuffer,
                                               LPDWORD lpdwSize, LPDWORD lpdwDataType);

typedef struct _EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;           /* sizeof (EXTENSION_CONTROL_BLOCK) */
  DWORD dwVersion;        /* HSE_VERSION of the host */
  HCONN ConnID;           /* the host's handle of this request */
  DWORD dwHttpStatusCode; /* the status the extension sends */
  CHAR lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;
  LPSTR lpszQueryString;
  LPSTR lpszPathInfo;
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes; /* entity size, QM_ISAPI_TOTAL_BYTES_UNKNOWN if unknown */
  DWORD cbAvailable;  /* bytes of it already read, at lpbData */
  LPBYTE lpbData;
  LPSTR lpszContentType;
  PFN_HSE_GETSERVERVARIABLE GetServerVariable;
  PFN_HSE_WRITECLIENT WriteClient;
  PFN_HSE_READCLIENT ReadClient;
  PFN_HSE_SERVERSUPPORTFUNCTION ServerSupportFunction;
} EXTENSION_CONTROL_BLOCK, *LPEXTENSION_CONTROL_BLOCK;

/* The completion routine registered with HSE_REQ_IO_COMPLETION. The host
 * calls it on one of its own threads, never inside a ServerSupportFunction
 * call of the same request. */
typedef void (*PFN_HSE_IO_COMPLETION)(EXTENSION_CONTROL_BLOCK* pECB, PVOID pContext, DWORD cbIO,
                                      DWORD dwError);

/* HSE_REQ_EXEC_URL: the child request. Null URL or method: the request's
 * own; null entity: the request's own entity. */
typedef struct _HSE_EXEC_URL_USER_INFO {
  HANDLE hImpersonationToken;
  LPSTR pszCustomUserName;
  LPSTR pszCustomAuthType;
} HSE_EXEC_URL_USER_INFO, *LPHSE_EXEC_URL_USER_INFO;

typedef struct _HSE_EXEC_URL_ENTITY_INFO {
  DWORD cbAvailable;
  LPVOID lpbData;
} HSE_EXEC_URL_ENTITY_INFO, *LPHSE_EXEC_URL_ENTITY_INFO;

typedef struct _HSE_EXEC_URL_INFO {
  LPSTR pszUrl;
  LPSTR pszMethod;
  LPSTR pszChildHeaders;
  LPHSE_EXEC_URL_USER_INFO pUserInfo;
  LPHSE_EXEC_URL_ENTITY_INFO pEntity;
  DWORD dwExecUrlFlags;
} HSE_EXEC_URL_INFO, *LPHSE_EXEC_URL_INFO;

/* HSE_REQ_GET_EXEC_URL_STATUS: how the child request ended. */
typedef struct _HSE_EXEC_URL_STATUS {
  USHORT uHttpStatusCode;
  USHORT uHttpSubStatus;
  DWORD dwWin32Error;
} HSE_EXEC_URL_STATUS, *LPHSE_EXEC_URL_STATUS;

/* HSE_REQ_SEND_CUSTOM_ERROR: the host's own page for a status. */
typedef struct _HSE_CUSTOM_ERROR_INFO {
  CHAR* pszStatus; /* "413 Entity Too Large" */
  USHORT uHttpSubError;
  BOOL fAsync;
} HSE_CUSTOM_ERROR_INFO, *LPHSE_CUSTOM_ERROR_INFO;

/* HSE_REQ_TRANSMIT_FILE. */
typedef struct _HSE_TF_INFO {
  PFN_HSE_IO_COMPLETION pfnHseIO;
  PVOID pContext;
  HANDLE hFile; /* a file descriptor cast to a pointer, or null */
  LPCSTR pszStatusCode;
  DWORD BytesToWrite;
  DWORD Offset;
  PVOID pHead;
  DWORD HeadLength;
  PVOID pTail;
  DWORD TailLength;
  DWORD dwFlags;
} HSE_TF_INFO, *LPHSE_TF_INFO;

/* HSE_REQ_VECTOR_SEND. */
typedef struct _HSE_VECTOR_ELEMENT {
  DWORD ElementType; /* HSE_VECTOR_ELEMENT_TYPE_* */
  PVOID pvContext;   /* the memory, or a file descriptor cast to a pointer */
  uint64_t cbOffset;
  uint64_t cbSize;
} HSE_VECTOR_ELEMENT, *LPHSE_VECTOR_ELEMENT;

typedef struct _HSE_RESPONSE_VECTOR {
  DWORD dwFlags;
  LPSTR pszStatus;
  LPSTR pszHeaders;
  DWORD nElementCount;
  LPHSE_VECTOR_ELEMENT lpElementArray;
} HSE_RESPONSE_VECTOR, *LPHSE_RESPONSE_VECTOR;

/* ------------------------------------------------------------------------ */
/* Entry points of a module                                                 */
/* ------------------------------------------------------------------------ */

#define QM_ISAPI_SYMBOL_GETFILTERVERSION "GetFilterVersion"
#define QM_ISAPI_SYMBOL_HTTPFILTERPROC "HttpFilterProc"
#define QM_ISAPI_SYMBOL_GETEXTENSIONVERSION "GetExtensionVersion"
#define QM_ISAPI_SYMBOL_HTTPEXTENSIONPROC "HttpExtensionProc"
#define QM_ISAPI_SYMBOL_TERMINATEEXTENSION "TerminateExtension"

typedef BOOL (*PFN_GETFILTERVERSION)(HTTP_FILTER_VERSION* pVer);
typedef DWORD (*PFN_HTTPFILTERPROC)(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType,
                                    LPVOID pvNotification);
typedef BOOL (*PFN_GETEXTENSIONVERSION)(HSE_VERSION_INFO* pVer);
typedef DWORD (*PFN_HTTPEXTENSIONPROC)(EXTENSION_CONTROL_BLOCK* pECB);
typedef BOOL (*PFN_TERMINATEEXTENSION)(DWORD dwFlags);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QM_PLATFORM_ISAPI_ISAPI_H */

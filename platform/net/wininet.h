// WinINet stand-in: the HTTP session, connection and request calls the
// system's code makes, over libcurl.
//
// What it reproduces:
// - Handles in three kinds: a session (InternetOpenA), a connection to one
//   server (InternetConnectA) and a request (HttpOpenRequestA, or
//   InternetOpenUrlA for a whole URL), each closed with InternetCloseHandle.
//   A handle of the wrong kind gives ERROR_INTERNET_INCORRECT_HANDLE_TYPE,
//   a closed or unknown one ERROR_INVALID_HANDLE.
// - The synchronous request cycle: request headers added by name with the
//   HTTP_ADDREQ_FLAG_* rules, HttpSendRequestA (or HttpSendRequestExA,
//   InternetWriteFile, HttpEndRequestA) returning once the final response's
//   head has arrived, HttpQueryInfoA for the status, the raw head and single
//   headers (as text or as a number, with the occurrence index), and
//   InternetReadFile delivering the body in pieces of the caller's size
//   until it gives 0 bytes. Redirects are followed (HTTP and HTTPS only, at
//   most 10) unless INTERNET_FLAG_NO_AUTO_REDIRECT is given; user and
//   password of the connection answer an authentication challenge.
// - Every failing call returns FALSE (or a null handle) and leaves the
//   WinINet number (ERROR_INTERNET_CANNOT_CONNECT 12029,
//   ERROR_INTERNET_TIMEOUT 12002, ERROR_INTERNET_INVALID_CA 12045 ...) or the
//   Win32 number (ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER ...) as
//   the calling thread's last error (GetLastError, platform/base).
// - Timeouts (INTERNET_OPTION_CONNECT_TIMEOUT, _SEND_TIMEOUT,
//   _RECEIVE_TIMEOUT, in milliseconds; defaults 60 s, 30 s, 30 s) set on a
//   handle apply to the handles made from it afterwards. Once connected, the
//   peer may stay silent for the send limit while the body goes out and for
//   the receive limit after; past it the call fails with
//   ERROR_INTERNET_TIMEOUT.
// - The status callback (InternetSetStatusCallback), called on the caller's
//   thread for handles with a non-zero context, for resolving the name (10,
//   the host name), name resolved (11) and connecting (20) and connected
//   (21, the address as text), and redirect (110, the new URL).
// - Proxies: INTERNET_OPEN_TYPE_PRECONFIG takes the proxy settings of the
//   environment (http_proxy, https_proxy, no_proxy), _DIRECT uses none,
//   _PROXY the one given with its bypass list.
//
// What it leaves out: the cache (INTERNET_FLAG_RELOAD, _NO_CACHE_WRITE,
// _PRAGMA_NOCACHE have nothing to act on), FTP and Gopher, asynchronous
// mode, cookies, the certificate-ignoring flags (a certificate that does not
// check out always fails the request), wide-character calls. Closing a
// session or connection leaves the handles already made from it usable.
// HttpSendRequestExA collects what InternetWriteFile gives and sends it at
// HttpEndRequestA.
//
// Security: the object name of a request is sent with spaces, control bytes
// and bytes above 0x7E percent-encoded, and host names are checked, so no
// caller text can add a header line or change the server; header lines
// added are split at CR and LF and must have a name. The peer's certificate
// and host name are checked for HTTPS.
//
// Threads: every call may be made from any thread; one request handle is
// used by one thread at a time (calls on it are serialised).
#pragma once

#include <cstdint>

#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/net/export.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;
using DWORD_PTR = std::uintptr_t;

// Error numbers (documented values).
inline constexpr DWORD ERROR_INTERNET_OUT_OF_HANDLES = 12001;
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_INTERNET_BAD_OPTION_LENGTH = 12010;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_PASSWORD = 12014;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_INTERNET_FORCE_RETRY = 12032;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_ERRORS = 12055;
inline constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr DWORD ERROR_HTTP_INVALID_QUERY_REQUEST = 12154;
inline constexpr DWORD ERROR_HTTP_HEADER_ALREADY_EXISTS = 12155;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;

// InternetOpenA access types.
inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;
inline constexpr DWORD INTERNET_OPEN_TYPE_PROXY = 3;

// InternetConnectA services and ports.
inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;
inline constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;  // the scheme's default
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Request flags.
inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;
inline constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000u;
inline constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000u;
inline constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000u;
inline constexpr DWORD INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000u;
inline constexpr DWORD INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100u;
inline constexpr DWORD INTERNET_FLAG_FORMS_SUBMIT = 0x00000040u;

// HttpAddRequestHeadersA modifiers.
inline constexpr DWORD HTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000u;
inline constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000u;
inline constexpr DWORD HTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA = 0x40000000u;
inline constexpr DWORD HTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000u;
inline constexpr DWORD HTTP_ADDREQ_FLAG_REPLACE = 0x80000000u;

// HttpQueryInfoA levels and modifiers.
inline constexpr DWORD HTTP_QUERY_CONTENT_TYPE = 1;
inline constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD HTTP_QUERY_DATE = 9;
inline constexpr DWORD HTTP_QUERY_LAST_MODIFIED = 11;
inline constexpr DWORD HTTP_QUERY_VERSION = 18;
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_STATUS_TEXT = 20;
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21;
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD HTTP_QUERY_CONTENT_ENCODING = 29;
inline constexpr DWORD HTTP_QUERY_LOCATION = 33;
inline constexpr DWORD HTTP_QUERY_SERVER = 37;
inline constexpr DWORD HTTP_QUERY_WWW_AUTHENTICATE = 40;
inline constexpr DWORD HTTP_QUERY_PROXY_AUTHENTICATE = 41;
inline constexpr DWORD HTTP_QUERY_SET_COOKIE = 43;
inline constexpr DWORD HTTP_QUERY_CUSTOM = 65535;  // the buffer holds the header's name
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000u;
inline constexpr DWORD HTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000u;

// HttpSendRequestExA / HttpEndRequestA.
inline constexpr DWORD HSR_INITIATE = 0x00000008u;

// InternetSetOptionA / InternetQueryOptionA (a DWORD of milliseconds).
inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;

// Status callback codes.
inline constexpr DWORD INTERNET_STATUS_RESOLVING_NAME = 10;
inline constexpr DWORD INTERNET_STATUS_NAME_RESOLVED = 11;
inline constexpr DWORD INTERNET_STATUS_CONNECTING_TO_SERVER = 20;
inline constexpr DWORD INTERNET_STATUS_CONNECTED_TO_SERVER = 21;
inline constexpr DWORD INTERNET_STATUS_REDIRECT = 110;

// Called with the handle, its context, the status code and a NUL-terminated
// text (its length without the NUL).
using INTERNET_STATUS_CALLBACK = void (*)(HINTERNET handle, DWORD_PTR context, DWORD status,
                                          void* information, DWORD informationLength);
inline const INTERNET_STATUS_CALLBACK INTERNET_INVALID_STATUS_CALLBACK =
    reinterpret_cast<INTERNET_STATUS_CALLBACK>(static_cast<std::intptr_t>(-1));

struct INTERNET_BUFFERSA {
  DWORD dwStructSize = sizeof(INTERNET_BUFFERSA);
  INTERNET_BUFFERSA* Next = nullptr;
  const char* lpcszHeader = nullptr;
  DWORD dwHeadersLength = 0;
  DWORD dwHeadersTotal = 0;
  void* lpvBuffer = nullptr;
  DWORD dwBufferLength = 0;
  DWORD dwBufferTotal = 0;
  DWORD dwOffsetLow = 0;
  DWORD dwOffsetHigh = 0;
};

// A session: the agent (sent as User-Agent when not empty) and the proxy
// choice. proxy and proxyBypass are read for INTERNET_OPEN_TYPE_PROXY only
// (the bypass list separated by ";" or spaces; "<local>" is ignored). Flags
// are ignored. Null with the last error set on failure.
QM_NET_API HINTERNET InternetOpenA(const char* agent, DWORD accessType, const char* proxy,
                                   const char* proxyBypass, DWORD flags);

// A connection to one server of a session; nothing is sent yet. The server
// is a host name, a dotted address or an IPv6 address; an empty or
// malformed one gives ERROR_INTERNET_INVALID_URL. Port 0 is the scheme's
// default. Only INTERNET_SERVICE_HTTP is offered. userName and password
// (both may be null) answer an authentication challenge; they are never
// sent unasked. INTERNET_FLAG_SECURE here makes every request secure.
QM_NET_API HINTERNET InternetConnectA(HINTERNET session, const char* serverName, INTERNET_PORT port,
                                      const char* userName, const char* password, DWORD service,
                                      DWORD flags, DWORD_PTR context);

// Always ERROR_SUCCESS: the network is there whenever a request is sent.
QM_NET_API DWORD InternetAttemptConnect(DWORD reserved);

// A request on a connection. verb null is "GET"; objectName null or empty
// is "/"; version "HTTP/1.0" sends HTTP/1.0, anything else (null included)
// HTTP/1.1; referrer (may be null) becomes a Referer header; acceptTypes
// (null, or a null-terminated list) becomes the Accept header.
// INTERNET_FLAG_SECURE makes it HTTPS. Nothing is sent yet.
QM_NET_API HINTERNET HttpOpenRequestA(HINTERNET connection, const char* verb,
                                      const char* objectName, const char* version,
                                      const char* referrer, const char** acceptTypes, DWORD flags,
                                      DWORD_PTR context);

// Adds header lines ("Name: value", several separated by CR LF; length
// DWORD(-1) for a NUL-terminated text) to a request that has not been sent.
// Modifiers: REPLACE drops the lines of that name and, unless the value is
// empty, adds the new one; ADD_IF_NEW fails with
// ERROR_HTTP_HEADER_ALREADY_EXISTS when the name is present; a COALESCE flag
// joins the value to the present line with ", " or "; "; otherwise the line
// is appended. A line without a name gives ERROR_INVALID_PARAMETER; the
// lines before it stay added.
QM_NET_API BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, DWORD headersLength,
                                       DWORD modifiers);

// Sends the request with extra header lines (added where the request has no
// line of that name yet; may be null) and a body (may be null), and waits
// for the final response's head. FALSE with the last error when the
// request could not be sent or no valid response came (a response with any
// status counts as success).
QM_NET_API BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headersLength,
                                 const void* optional, DWORD optionalLength);

// The streamed form of the send: HttpSendRequestExA begins (the buffers'
// header and data, when given, are taken first), InternetWriteFile adds body
// bytes, HttpEndRequestA sends and waits like HttpSendRequestA.
QM_NET_API BOOL HttpSendRequestExA(HINTERNET request, INTERNET_BUFFERSA* buffersIn,
                                   INTERNET_BUFFERSA* buffersOut, DWORD flags, DWORD_PTR context);
QM_NET_API BOOL InternetWriteFile(HINTERNET request, const void* buffer, DWORD length,
                                  DWORD* written);
QM_NET_API BOOL HttpEndRequestA(HINTERNET request, INTERNET_BUFFERSA* buffersOut, DWORD flags,
                                DWORD_PTR context);

// Opens a URL (http or https) in one step: a GET with the extra headers,
// sent, its head received. Another scheme gives
// ERROR_INTERNET_UNRECOGNIZED_SCHEME, a malformed URL
// ERROR_INTERNET_INVALID_URL. User and password in the URL are used like
// InternetConnectA's. The handle is a request handle.
QM_NET_API HINTERNET InternetOpenUrlA(HINTERNET session, const char* url, const char* headers,
                                      DWORD headersLength, DWORD flags, DWORD_PTR context);

// Queries the response (or, with HTTP_QUERY_FLAG_REQUEST_HEADERS, the
// request's own header lines). Text results are NUL-terminated: when
// *bufferLength is too small (or buffer is null) the call fails with
// ERROR_INSUFFICIENT_BUFFER and sets *bufferLength to the bytes needed, NUL
// included; on success *bufferLength is the length without the NUL. With
// HTTP_QUERY_FLAG_NUMBER the result is a DWORD (4 bytes). index (may be
// null) selects the occurrence of a repeated header and is advanced on
// success. A header that is absent gives ERROR_HTTP_HEADER_NOT_FOUND; a
// request not yet answered ERROR_INTERNET_INCORRECT_HANDLE_STATE.
QM_NET_API BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, void* buffer,
                               DWORD* bufferLength, DWORD* index);

// Reads the body: fills the buffer until it is full or the body has ended;
// TRUE with 0 bytes read means the end. A transfer that fails after some
// bytes gives those bytes first and the failure on the next call.
QM_NET_API BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD bytesToRead,
                                 DWORD* bytesRead);

// Timeouts: a DWORD of milliseconds (0 means the largest). Other options
// give ERROR_INTERNET_INVALID_OPTION; a length other than 4
// ERROR_INTERNET_BAD_OPTION_LENGTH.
QM_NET_API BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer,
                                   DWORD bufferLength);
QM_NET_API BOOL InternetQueryOptionA(HINTERNET handle, DWORD option, void* buffer,
                                     DWORD* bufferLength);

// Sets the handle's status callback (inherited by handles made from it
// afterwards) and returns the previous one, or
// INTERNET_INVALID_STATUS_CALLBACK for an invalid handle. The callback must
// not call back into the handle it is told about.
QM_NET_API INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET handle,
                                                              INTERNET_STATUS_CALLBACK callback);

// Closes a handle of any kind. A request's transfer ends with it (after a
// call on the handle that another thread is making has returned).
QM_NET_API BOOL InternetCloseHandle(HINTERNET handle);

namespace qm::net {

// Owns one WinINet handle and closes it when it goes.
class UniqueInternetHandle {
 public:
  UniqueInternetHandle() = default;
  explicit UniqueInternetHandle(HINTERNET h) : handle_(h) {}
  UniqueInternetHandle(const UniqueInternetHandle&) = delete;
  UniqueInternetHandle& operator=(const UniqueInternetHandle&) = delete;
  UniqueInternetHandle(UniqueInternetHandle&& other) noexcept : handle_(other.release()) {}
  UniqueInternetHandle& operator=(UniqueInternetHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueInternetHandle() { reset(); }

  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  HINTERNET release() {
    HINTERNET h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HINTERNET h = nullptr) {
    HINTERNET old = handle_;
    handle_ = h;
    if (old != nullptr) ::InternetCloseHandle(old);
  }

 private:
  HINTERNET handle_ = nullptr;
};

}  // namespace qm::net

// A one-shot HTTP/1.0 client: GET, form POST (application/x-www-form-
// urlencoded) or multipart POST (multipart/form-data with text fields and
// file uploads) to a URL, keeping the response body (up to 100000 bytes) and
// the raw response headers until the next request.
//
// Requests go through the WinINet stand-in (platform/net/wininet.h): an
// "https" URL over TLS with the peer's certificate checked, anything else as
// plain HTTP; redirects are followed (HTTP and HTTPS only); the proxy
// settings of the environment apply. Nothing is logged; a failure leaves the
// failing call's error number (a WinINet one such as
// ERROR_INTERNET_CANNOT_CONNECT) as the last error.
//
// One object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/net/wininet.h"

class GenericHTTPClient {
 public:
  static constexpr std::size_t kBufferSize = 100000;

  // Request kinds; any other value is a GET.
  static constexpr int kRequestGet = 1;
  static constexpr int kRequestPostForm = 2;
  static constexpr int kRequestPostMultipart = 3;

  static constexpr const char* kBoundary = "--MULTI-PARTS-FORM-DATA-BOUNDARY";

  struct Url {
    std::string protocol;
    std::string host;
    int port = 80;
    std::string object;
  };

  GenericHTTPClient();
  virtual ~GenericHTTPClient();

  // Appends a text argument, or a file argument whose value is its path.
  void AddPostArgument(const char* name, const char* value, bool isFile = false);
  // Appends a text argument holding the number in decimal.
  void AddPostArgument(const char* name, int value);
  void ClearPostArguments();

  // A header line ("Name: value", CR LF optional) sent with every request; a
  // later line with the same name replaces the earlier one, and an empty
  // value removes the header.
  void AddRequestHeader(const char* header);
  void ClearRequestHeaders();

  // Sends the request and reads the response. TRUE when response headers
  // arrived with at least one body byte.
  BOOL Request(const char* url, int kind, const char* agent);

  const char* GetResponseBody() const { return m_body.c_str(); }
  const char* GetResponseHeaders() const { return m_headers.c_str(); }
  DWORD GetBytesReceived() const { return m_bytesReceived; }
  DWORD GetLastErrorCode() const { return m_lastError; }

  // Splits a URL into protocol, host, port and object (see the .cpp).
  static Url ParseUrl(const std::string& url);
  // The form body: name=value pairs joined by "&", without escaping.
  std::string BuildFormBody() const;
  // The multipart body: one part per argument, then the closing delimiter.
  std::string BuildMultipartBody() const;
  // The content type registered for the file's extension, else
  // "application/octet-stream".
  static std::string ContentTypeOf(const std::string& path);

 private:
  enum class ArgumentKind { kText = 1, kFile = 2 };
  struct Argument {
    std::string name;
    std::string value;
    ArgumentKind kind;
  };

  DWORD m_bytesReceived = 0;
  std::vector<std::string> m_requestHeaders;
  std::vector<Argument> m_arguments;
  std::string m_body;
  std::string m_headers;
  DWORD m_lastError = 0;

  // The handles of one request, closed in reverse order: request,
  // connection, session.
  struct Handles {
    qm::net::UniqueInternetHandle session;
    qm::net::UniqueInternetHandle connection;
    qm::net::UniqueInternetHandle request;
  };
  bool Connect(const Url& url, const char* agent, Handles* handles);
  bool SendRequest(const Url& url, int kind, Handles& handles);
  bool ReceiveResponse(HINTERNET request);
  // Keeps the calling thread's last error as the last error code; false.
  bool Failed();
};

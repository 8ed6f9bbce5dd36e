// One HTTP exchange driven through libcurl's multi interface, so that the
// caller pulls the response: Start returns once the final response's head
// is in, Read hands the body out in the caller's pieces. At most about
// kHighWater body bytes wait in memory: past that the transfer is paused
// until they are read.
//
// Results are WinINet error numbers (0 for success). Not thread-safe: the
// owner serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"

namespace qm::net::internal {

struct Timeouts {
  std::chrono::milliseconds connect{60000};
  std::chrono::milliseconds send{30000};
  std::chrono::milliseconds receive{30000};
};

enum class ProxyChoice { kEnvironment, kNone, kGiven };

// Everything one exchange needs; the handles copy it from their parents.
struct TransferRequest {
  std::string url;                       // scheme://host:port/object, already checked
  std::string hostName;                  // for the status callback
  std::string method;                    // "GET", "POST", "HEAD", ...
  bool http10 = false;                   // HTTP/1.0 rather than 1.1
  std::vector<std::string> headerLines;  // "Name: value", as the request sends them
  std::string body;
  bool sendBody = false;  // a body is sent (even an empty one)
  std::string agent;
  ProxyChoice proxy = ProxyChoice::kEnvironment;
  std::string proxyServer;
  std::string proxyBypass;  // comma-separated
  std::string user;
  std::string password;
  bool followRedirects = true;
  Timeouts timeouts;
  // Status reports (code, text); may be empty.
  std::function<void(DWORD, const std::string&)> notify;
};

// The head of a response as received, lines without their line ends.
struct ResponseHead {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;  // name, value (trimmed)

  std::string Version() const;     // "HTTP/1.0"
  std::string StatusCode() const;  // "200"
  std::string StatusText() const;  // "OK"
  // The head with CR LF line ends and the closing empty line.
  std::string RawCrlf() const;
  // The head's lines each followed by a NUL (the caller adds the last NUL).
  std::string RawNul() const;
};

class HttpTransfer {
 public:
  static constexpr std::size_t kHighWater = 64 * 1024;
  static constexpr std::size_t kMaxHead = 256 * 1024;

  HttpTransfer();
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Sends the request and waits for the final response's head: 0 or the
  // error. Call once.
  DWORD Start(TransferRequest settings);
  // Up to size body bytes into buffer (fewer only at the end of the body):
  // 0 with *got set, or the error of a transfer that failed with nothing
  // left to give.
  DWORD Read(char* buffer, std::size_t size, std::size_t* got);

  const ResponseHead& Head() const { return m_head; }

 private:
  struct Curl;
  friend struct Curl;

  DWORD Configure();
  DWORD Pump(const std::function<bool()>& ready);
  void CollectDone();
  void EndHead();
  std::string RedirectTarget() const;
  void Progress();

  std::unique_ptr<Curl> m_curl;
  TransferRequest m_request;
  ResponseHead m_head;
  std::size_t m_headBytes = 0;
  bool m_headTooLarge = false;
  bool m_headComplete = false;
  bool m_paused = false;
  bool m_connected = false;
  std::int64_t m_uploaded = 0;  // body bytes sent so far
  bool m_done = false;
  DWORD m_result = 0;
  std::string m_buffer;
  std::size_t m_offset = 0;
  std::chrono::steady_clock::time_point m_lastProgress;
};

// The WinINet error for a libcurl result; verifyResult is the certificate
// check's result (CURLINFO_SSL_VERIFYRESULT) for a failed verification.
DWORD ErrorFromCurl(int curlCode, long verifyResult);

// Percent-encodes what may not stand in a request target as it is: bytes up
// to 0x20 and from 0x7F, so no caller text can end the request line.
std::string EscapeObject(std::string_view object);

// True for a host name, dotted address or IPv6 address (bare or in
// brackets) that may be put into a URL unchanged.
bool IsPlainHost(std::string_view host);

}  // namespace qm::net::internal

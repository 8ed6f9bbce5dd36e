// CHttpPostClient: one HTTP POST at a time over one libcurl easy handle,
// for the pager and SMS gateways (CSMSSender).
//
// The handle's options (set by Init): connection time-out 180 s, transfer
// time-out 30 s, less than 100 bytes a second for 30 s ends the transfer,
// redirects followed (at most 10, to http and https only), response headers
// and body appended to the response buffer, and a trace of the informational
// lines and the headers appended to "log.txt" in the log folder.
//
// Trust: the gateway is outside the system. HTTPS peers and host names are
// verified, against the system's CAs or the bundle SetCABundle gives (the
// bytes of a file the caller read after its trust check); the trace
// keeps no query string and no Authorization or Cookie value, and restarts
// at the log writer's size limit. A final status of 400 or more is a failure.
//
// curl_global_init runs once per process, on the first Init.
#pragma once

#include <chrono>
#include <string>

typedef void CURL;

class CHttpPostClient {
 public:
  CHttpPostClient() = default;
  ~CHttpPostClient();
  CHttpPostClient(const CHttpPostClient&) = delete;
  CHttpPostClient& operator=(const CHttpPostClient&) = delete;

  // Makes a new handle with the option table (closing an earlier one);
  // false when no handle could be made.
  bool Init();
  // Posts `post` to `url` with the referer (the address itself when empty).
  // The response (headers and body) when the transfer worked, something was
  // received and the final status is below 400; otherwise null.
  const char* Post(const char* url, const char* post, const char* referer);
  // Frees the response and the handle.
  void Close();

  // A CA bundle (PEM text) that verifies the gateway (empty: the system's
  // CAs). Takes effect at the next Init.
  void SetCABundle(std::string pem) {
    m_caBundle = std::move(pem);
    m_caRefused = false;
  }
  // The configured bundle could not be used: HTTPS posts fail without
  // connecting (CURLE_SSL_CACERT_BADFILE) until a bundle is set again.
  void RefuseCABundle() {
    m_caBundle.clear();
    m_caRefused = true;
  }
  // Shorter time-outs than the gateway table's, for tests.
  void SetTimeoutsForTest(std::chrono::seconds connect, std::chrono::seconds transfer,
                          std::chrono::seconds lowSpeedTime);

  long LastResult() const { return m_result; }
  long LastStatus() const { return m_status; }
  const std::string& Response() const { return m_response; }

  // The trace file ("log.txt" in the log folder).
  static std::string TracePath();
  // A trace piece as it is written: request lines without their query,
  // Authorization, Proxy-Authorization, Cookie and Set-Cookie values left out.
  static std::string RedactTrace(const std::string& text);

 private:
  static std::size_t Append(char* data, std::size_t size, std::size_t count, void* self);

  CURL* m_curl = nullptr;
  std::string m_response;
  bool m_received = false;
  long m_result = 0;
  long m_status = 0;
  std::string m_caBundle;
  bool m_caRefused = false;
  std::chrono::seconds m_connectTimeout{180};
  std::chrono::seconds m_timeout{30};
  std::chrono::seconds m_lowSpeedTime{30};
};

#include "Common/foundation/GenericHTTPClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/base/hresult.h"
#include "platform/base/text.h"
#include "platform/net/wininet.h"

namespace {

constexpr const char* kMimeTypesFile = "/etc/mime.types";
constexpr std::size_t kFileBlock = 1024;

std::once_flag g_curlInit;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

DWORD ErrorFromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
      return ERROR_INTERNET_SEC_CERT_ERRORS;
    case CURLE_SSL_CACERT_BADFILE:
      return ERROR_INTERNET_INVALID_CA;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return ERROR_INTERNET_CONNECTION_RESET;
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_ABORTED_BY_CALLBACK:
      return ERROR_INTERNET_OPERATION_CANCELLED;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// The request's header lines by name: a replacing add drops an earlier line
// of the same name, an add-if-new keeps it.
class HeaderSet {
 public:
  void Replace(const std::string& line) {
    const std::string name = NameOf(line);
    if (name.empty()) return;
    m_lines.erase(std::remove_if(m_lines.begin(), m_lines.end(),
                                 [&](const auto& e) { return e.first == name; }),
                  m_lines.end());
    m_lines.emplace_back(name, line);
  }
  void AddIfNew(const std::string& line) {
    const std::string name = NameOf(line);
    for (const auto& e : m_lines) {
      if (e.first == name) return;
    }
    m_lines.emplace_back(name, line);
  }
  // The list libcurl sends; "Name:" without a value removes the header.
  curl_slist* ToList() const {
    curl_slist* list = nullptr;
    for (const auto& e : m_lines) {
      curl_slist* grown = curl_slist_append(list, e.second.c_str());
      if (grown == nullptr) {
        curl_slist_free_all(list);
        return nullptr;
      }
      list = grown;
    }
    return list;
  }

 private:
  static std::string NameOf(const std::string& line) {
    const std::size_t colon = line.find(':');
    return colon == std::string::npos
               ? std::string()
               : Lower(std::string(qm::TrimAsciiSpace(std::string_view(line).substr(0, colon))));
  }
  std::vector<std::pair<std::string, std::string>> m_lines;
};

// The lines of a header text: split at CR and LF, empty lines dropped, so
// no caller line can carry a break into the request.
std::vector<std::string> HeaderLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The receiving side of one transfer.
struct HttpTransfer {
  GenericHTTPClient* client = nullptr;
  bool bodyFull = false;

  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    std::string& body = t->client->m_body;
    const std::size_t room = GenericHTTPClient::kBufferSize - body.size();
    if (bytes > room) {
      // What does not fit is not stored and the rest is not read.
      body.append(data, room);
      t->bodyFull = true;
      return 0;
    }
    body.append(data, bytes);
    return bytes;
  }

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    std::string& headers = t->client->m_headers;
    // A new status line (after a redirect or an interim answer) starts the
    // headers afresh.
    if (bytes >= 5 && std::string_view(data, 5) == "HTTP/") {
      headers.clear();
    }
    headers.append(data, std::min(bytes, GenericHTTPClient::kBufferSize - headers.size()));
    return bytes;
  }
};

GenericHTTPClient::GenericHTTPClient() = default;
GenericHTTPClient::~GenericHTTPClient() = default;

void GenericHTTPClient::AddPostArgument(const char* name, const char* value, bool isFile) {
  m_arguments.push_back({name != nullptr ? name : "", value != nullptr ? value : "",
                         isFile ? ArgumentKind::kFile : ArgumentKind::kText});
}

void GenericHTTPClient::AddPostArgument(const char* name, int value) {
  m_arguments.push_back({name != nullptr ? name : "", std::to_string(value), ArgumentKind::kText});
}

void GenericHTTPClient::ClearPostArguments() { m_arguments.clear(); }

void GenericHTTPClient::AddRequestHeader(const char* header) {
  if (header != nullptr) {
    m_requestHeaders.emplace_back(header);
  }
}

void GenericHTTPClient::ClearRequestHeaders() { m_requestHeaders.clear(); }

// protocol: the text before the first ":" when a "/" follows it, else
// "http"; host: from after "//" to the next "/" (or "?" or "#"); a ":" in the
// host part gives the port, else 443 for exactly "https" and 80 otherwise;
// object: the rest from that "/" on.
GenericHTTPClient::Url GenericHTTPClient::ParseUrl(const std::string& url) {
  Url parsed;
  std::size_t hostStart = 0;
  const std::size_t colon = url.find(':');
  if (colon != std::string::npos && colon + 1 < url.size() && url[colon + 1] == '/') {
    parsed.protocol = url.substr(0, colon);
    hostStart = colon + 1;
    for (int i = 0; i < 2 && hostStart < url.size() && url[hostStart] == '/'; ++i) {
      ++hostStart;
    }
  } else {
    parsed.protocol = "http";
  }
  std::size_t hostEnd = url.find_first_of("/?#", hostStart);
  if (hostEnd == std::string::npos) hostEnd = url.size();
  std::string hostPart = url.substr(hostStart, hostEnd - hostStart);
  parsed.object = url.substr(hostEnd);

  parsed.port = parsed.protocol == "https" ? 443 : 80;
  const std::size_t portColon = hostPart.find(':');
  if (portColon != std::string::npos) {
    const std::string digits = hostPart.substr(portColon + 1);
    hostPart.resize(portColon);
    int port = 0;
    std::size_t i = 0;
    for (;
         i < digits.size() && std::isdigit(static_cast<unsigned char>(digits[i])) && port <= 65535;
         ++i) {
      port = port * 10 + (digits[i] - '0');
    }
    if (i > 0 && port > 0 && port <= 65535) {
      parsed.port = port;
    }
  }
  parsed.host = hostPart;
  return parsed;
}

std::string GenericHTTPClient::BuildFormBody() const {
  std::string body;
  for (const Argument& a : m_arguments) {
    if (!body.empty()) body += '&';
    body += a.name;
    body += '=';
    body += a.value;
  }
  return body;
}

std::string GenericHTTPClient::BuildMultipartBody() const {
  std::string body;
  for (const Argument& a : m_arguments) {
    body += "--";
    body += kBoundary;
    body += "\r\nContent-Disposition: form-data; name=\"";
    body += a.name;
    if (a.kind == ArgumentKind::kText) {
      body += "\"\r\n\r\n";
      body += a.value;
      body += "\r\n";
      continue;
    }
    body += "\"; filename=\"";
    body += a.value;
    body += "\"\r\nContent-Type: ";
    body += ContentTypeOf(a.value);
    body += "\r\n\r\n";
    std::ifstream file(a.value, std::ios::binary);
    if (file) {
      file.seekg(0, std::ios::end);
      const std::streamoff size = file.tellg();
      file.seekg(0, std::ios::beg);
      std::streamoff read = 0;
      char block[kFileBlock];
      while (read <= size) {
        file.read(block, sizeof block);
        const std::streamsize got = file.gcount();
        if (got <= 0) break;
        body.append(block, static_cast<std::size_t>(got));
        read += got;
      }
    }
    body += "\r\n";
  }
  body += "--";
  body += kBoundary;
  body += "--\r\n";
  return body;
}

// The extension (from the last "."; the whole path when there is none) looked
// up in the system's table of media types.
std::string GenericHTTPClient::ContentTypeOf(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  const std::string extension = Lower(dot == std::string::npos ? path : path.substr(dot + 1));
  std::ifstream table(kMimeTypesFile);
  std::string line;
  while (!extension.empty() && std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::size_t pos = line.find_first_of(" \t");
    if (pos == std::string::npos) continue;
    const std::string type = line.substr(0, pos);
    while (pos < line.size()) {
      const std::size_t start = line.find_first_not_of(" \t", pos);
      if (start == std::string::npos) break;
      std::size_t end = line.find_first_of(" \t", start);
      if (end == std::string::npos) end = line.size();
      if (Lower(line.substr(start, end - start)) == extension) {
        return type;
      }
      pos = end;
    }
  }
  return "application/octet-stream";
}

BOOL GenericHTTPClient::Request(const char* url, int kind, const char* agent) {
  m_bytesReceived = 0;
  m_body.clear();
  m_headers.clear();
  const Url parsed = ParseUrl(url != nullptr ? url : "");
  if (parsed.host.empty()) {
    m_lastError = ERROR_INTERNET_INVALID_URL;
    return FALSE;
  }
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    m_lastError = ERROR_INTERNET_OUT_OF_HANDLES;
    return FALSE;
  }

  const bool secure = parsed.protocol == "https";
  std::string object = parsed.object;
  // (Not insert(0, "/"): g++ 12 at -O3 warns falsely on it.)
  if (object.empty() || object[0] != '/') object = '/' + object;
  const std::string target = std::string(secure ? "https://" : "http://") + parsed.host + ":" +
                             std::to_string(parsed.port) + object;

  HeaderSet headers;
  headers.Replace("Accept: */*");
  std::string body;
  if (kind == kRequestPostMultipart) {
    body = BuildMultipartBody();
    headers.AddIfNew(std::string("Content-Type: multipart/form-data; boundary=") + kBoundary);
    headers.AddIfNew("Content-Length: " + std::to_string(body.size()));
  }
  for (const std::string& text : m_requestHeaders) {
    for (const std::string& line : HeaderLines(text)) {
      headers.Replace(line);
    }
  }
  if (kind == kRequestPostForm) {
    body = BuildFormBody();
    headers.AddIfNew("Content-Type: application/x-www-form-urlencoded");
  }
  std::unique_ptr<curl_slist, CurlFree> list(headers.ToList());

  HttpTransfer transfer;
  transfer.client = this;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  if (agent != nullptr && *agent != '\0') {
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &HttpTransfer::OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &HttpTransfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  if (kind == kRequestPostForm || kind == kRequestPostMultipart) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.bodyFull)) {
    m_lastError = ErrorFromCurl(rc);
    return FALSE;
  }
  m_bytesReceived = static_cast<DWORD>(m_body.size());
  return !m_headers.empty() && m_bytesReceived > 0 ? TRUE : FALSE;
}

#include "Common/foundation/GenericHTTPClient.h"

#include <algorithm>
#include <cctype>
#include <fstream>

#include "platform/base/hresult.h"

namespace {

constexpr const char* kMimeTypesFile = "/etc/mime.types";
constexpr std::size_t kFileBlock = 1024;
constexpr DWORD kReadBlock = 1024;
constexpr DWORD kWholeText = 0xFFFFFFFFu;  // a header text up to its NUL

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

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
  Handles handles;
  if (!Connect(parsed, agent, &handles)) return FALSE;
  return SendRequest(parsed, kind, handles) && ReceiveResponse(handles.request.get()) ? TRUE
                                                                                      : FALSE;
}

// Opens the session and the connection to the URL's server.
bool GenericHTTPClient::Connect(const Url& url, const char* agent, Handles* handles) {
  handles->session.reset(InternetOpenA(agent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
  if (handles->session) {
    handles->connection.reset(InternetConnectA(
        handles->session.get(), url.host.c_str(), static_cast<INTERNET_PORT>(url.port), nullptr,
        nullptr, INTERNET_SERVICE_HTTP,
        INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION, 0));
  }
  if (!handles->connection) {
    m_lastError = GetLastError();
    return false;
  }
  const DWORD attempt = InternetAttemptConnect(0);
  if (attempt != ERROR_SUCCESS) {
    m_lastError = attempt;
    return false;
  }
  return true;
}

// Opens the request of its kind, adds the headers and sends it with its
// body. An "https" URL is sent over TLS, never in clear.
bool GenericHTTPClient::SendRequest(const Url& url, int kind, Handles& handles) {
  const bool post = kind == kRequestPostForm || kind == kRequestPostMultipart;
  DWORD flags = INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION;
  if (post) flags |= INTERNET_FLAG_FORMS_SUBMIT;
  if (url.protocol == "https") flags |= INTERNET_FLAG_SECURE;
  const char* accept[] = {"*/*", nullptr};
  handles.request.reset(HttpOpenRequestA(handles.connection.get(), post ? "POST" : "GET",
                                         url.object.c_str(), "HTTP/1.0", nullptr, accept, flags,
                                         0));
  HINTERNET request = handles.request.get();
  if (request == nullptr) return Failed();
  if (!HttpAddRequestHeadersA(request, "Accept: */*\r\n", kWholeText, HTTP_ADDREQ_FLAG_REPLACE)) {
    return Failed();
  }
  std::string body;
  if (kind == kRequestPostMultipart) {
    body = BuildMultipartBody();
    const std::string type =
        std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\n";
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!HttpAddRequestHeadersA(request, type.c_str(), kWholeText, HTTP_ADDREQ_FLAG_ADD_IF_NEW) ||
        !HttpAddRequestHeadersA(request, length.c_str(), kWholeText, HTTP_ADDREQ_FLAG_ADD_IF_NEW)) {
      return Failed();
    }
  }
  for (const std::string& header : m_requestHeaders) {
    if (!HttpAddRequestHeadersA(request, header.c_str(), kWholeText, HTTP_ADDREQ_FLAG_REPLACE)) {
      return Failed();
    }
  }
  if (kind == kRequestPostForm) {
    body = BuildFormBody();
    return HttpSendRequestA(request, "Content-Type: application/x-www-form-urlencoded\r\n",
                            kWholeText, body.data(), static_cast<DWORD>(body.size()))
               ? true
               : Failed();
  }
  if (kind != kRequestPostMultipart) {
    return HttpSendRequestA(request, nullptr, 0, nullptr, 0) ? true : Failed();
  }
  INTERNET_BUFFERSA buffers;
  DWORD written = 0;
  return HttpSendRequestExA(request, &buffers, nullptr, HSR_INITIATE, 0) &&
                 InternetWriteFile(request, body.data(), static_cast<DWORD>(body.size()),
                                   &written) &&
                 HttpEndRequestA(request, nullptr, HSR_INITIATE, 0)
             ? true
             : Failed();
}

// Reads the body in blocks up to the buffer's size (the rest is not read),
// then the raw response head.
bool GenericHTTPClient::ReceiveResponse(HINTERNET request) {
  m_body.clear();
  char block[kReadBlock];
  while (m_body.size() < kBufferSize) {
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(kReadBlock, kBufferSize - m_body.size()));
    DWORD got = 0;
    if (!InternetReadFile(request, block, want, &got)) return Failed();
    if (got == 0) break;
    m_body.append(block, got);
  }
  m_headers.assign(kBufferSize, '\0');
  DWORD size = static_cast<DWORD>(m_headers.size());
  if (!HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, m_headers.data(), &size, nullptr)) {
    m_headers.clear();
    return Failed();
  }
  m_headers.resize(size);
  m_bytesReceived = static_cast<DWORD>(m_body.size());
  return m_bytesReceived > 0;
}

bool GenericHTTPClient::Failed() {
  m_lastError = GetLastError();
  return false;
}

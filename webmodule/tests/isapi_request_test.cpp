/*
 * Runs ISAPI_REQUEST, the server error page and ISAPI_EXTENSION without a web server. A request
 * test builds a FakeConnection, hands its control block to an ISAPI_REQUEST, and then compares the
 * result and the last error with what the callbacks recorded. The callbacks answer from the record
 * as it stands at the time of the call, so a test sets its fields first. Table tests make a fresh
 * connection for each row, so no log or flag carries over.
 */
#include "webmodule/isapi_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/base/module_path.h"
#include "webmodule/isapi_util.h"

namespace {

// A control block whose callbacks answer from this record and log what the
// module asked for.
struct FakeConnection {
  std::map<std::string, std::string> variables;
  std::string entity;          // what ReadClient delivers after the prefetch
  DWORD readLimit = 0xFFFFFFFF;  // the most one ReadClient delivers
  DWORD readError = 0;         // non-zero: ReadClient fails with it
  DWORD supportError = 0;      // non-zero: ServerSupportFunction fails with it
  BOOL connected = TRUE;

  std::vector<std::string> calls;
  std::vector<DWORD> readSizes;
  std::string status, headers, written;
  DWORD writeFlags = 0;
  DWORD sendFlags = 0;
  DWORD doneStatus = 0;
  void* completionContext = nullptr;

  EXTENSION_CONTROL_BLOCK ecb{};
  // Backs ecb.lpbData, so it must stay alive and unchanged while a request reads the control
  // block.
  std::string prefetch;

  explicit FakeConnection(DWORD version = HSE_VERSION) {
    ecb.cbSize = sizeof ecb;
    ecb.dwVersion = version;
    // The callbacks are static and get only this handle, which leads them back to the record. A
    // copied record would still point to the original.
    ecb.ConnID = this;
    ecb.lpszMethod = const_cast<char*>("POST");
    ecb.lpszContentType = const_cast<char*>("text/plain");
    ecb.GetServerVariable = &GetVar;
    ecb.WriteClient = &Write;
    ecb.ReadClient = &Read;
    ecb.ServerSupportFunction = &Support;
  }
  // Splits the body at prefetched: with 3000 bytes and 1000 prefetched, ReadClient has 2000 left
  // to give. The total is passed on its own, so a case can announce more than will come, or
  // 0xFFFFFFFF for a chunked body.
  void SetEntity(const std::string& whole, DWORD prefetched, DWORD total) {
    prefetch = whole.substr(0, prefetched);
    entity = whole.substr(prefetched);
    ecb.lpbData = reinterpret_cast<LPBYTE>(prefetch.data());
    ecb.cbAvailable = prefetched;
    ecb.cbTotalBytes = total;
  }

  static FakeConnection& Of(HCONN c) { return *static_cast<FakeConnection*>(c); }

  // A buffer that is too small gets the needed size back and no data. The size counts the
  // terminating null, so a 1000-character value needs 1001 bytes.
  static DWORD GetVar(HCONN c, LPCSTR name, LPVOID buffer, LPDWORD size) {
    auto& f = Of(c);
    f.calls.push_back(std::string("var ") + name);
    auto it = f.variables.find(name);
    if (it == f.variables.end()) return QM_ISAPI_ERROR_INVALID_INDEX;
    const DWORD need = DWORD(it->second.size() + 1);
    if (*size < need) {
      *size = need;
      return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(buffer, it->second.c_str(), need);
    *size = need;
    return ERROR_SUCCESS;
  }
  static DWORD Write(HCONN c, LPVOID buffer, LPDWORD bytes, DWORD flags) {
    auto& f = Of(c);
    f.calls.push_back("write");
    f.written.append(static_cast<const char*>(buffer), *bytes);
    f.writeFlags = flags;
    return ERROR_SUCCESS;
  }
  static DWORD Read(HCONN c, LPVOID buffer, LPDWORD size) {
    auto& f = Of(c);
    f.calls.push_back("read");
    f.readSizes.push_back(*size);
    if (f.readError != 0) return f.readError;
    // Delivers the least of what was asked, the per-read limit and what is left. Once the entity
    // is used up that is 0 bytes with success, which is how a reader sees the end of the data.
    const DWORD n = std::min<DWORD>({*size, f.readLimit, DWORD(f.entity.size())});
    std::memcpy(buffer, f.entity.data(), n);
    f.entity.erase(0, n);
    *size = n;
    return ERROR_SUCCESS;
  }
  // Logs the request number before the call may fail, so a test sees attempts too. With
  // supportError set, nothing beyond that log entry is recorded.
  static DWORD Support(HCONN c, DWORD request, LPVOID buffer, LPDWORD, LPDWORD dataType) {
    auto& f = Of(c);
    f.calls.push_back("support " + std::to_string(request));
    if (f.supportError != 0) return f.supportError;
    switch (request) {
      case HSE_REQ_SEND_RESPONSE_HEADER:
        f.status = static_cast<const char*>(buffer);
        f.headers = reinterpret_cast<const char*>(dataType);
        break;
      case HSE_REQ_DONE_WITH_SESSION: f.doneStatus = *static_cast<DWORD*>(buffer); break;
      case HSE_REQ_IO_COMPLETION: f.completionContext = dataType; break;
      case HSE_REQ_IS_CONNECTED: *static_cast<BOOL*>(buffer) = f.connected; break;
      case HSE_REQ_TRANSMIT_FILE: {
        auto* tf = static_cast<HSE_TF_INFO*>(buffer);
        // No file content is modelled: the headers are taken from the head and the body from the
        // tail, both by length, so neither has to end in a null.
        f.status = tf->pszStatusCode;
        f.headers.assign(static_cast<const char*>(tf->pHead), tf->HeadLength);
        f.written.assign(static_cast<const char*>(tf->pTail), tf->TailLength);
        f.sendFlags = tf->dwFlags;
        f.completionContext = tf->pContext;
        break;
      }
      case HSE_REQ_VECTOR_SEND: {
        auto* v = static_cast<HSE_RESPONSE_VECTOR*>(buffer);
        f.status = v->pszStatus;
        f.headers = v->pszHeaders;
        for (DWORD i = 0; i < v->nElementCount; ++i) {
          f.written.append(static_cast<const char*>(v->lpElementArray[i].pvContext),
                           v->lpElementArray[i].cbSize);
        }
        f.sendFlags = v->dwFlags;
        break;
      }
      case HSE_REQ_GET_IMPERSONATION_TOKEN: return ERROR_NOT_SUPPORTED;
      default: break;
    }
    return ERROR_SUCCESS;
  }
};

struct HeaderCase {
  const char* status;
  const char* headers;
  BOOL ok;
  DWORD code;  // dwHttpStatusCode after a success
};

// The status must start with a number from 100 to 999, though blanks and a plus sign may come
// before it; 99, 1000 and -200 are refused. The header block must end with an empty line, so one
// header with a single line end fails while a lone line end passes. A null status is sent as 200
// OK.
TEST(IsapiRequest, SendHeadersChecksStatusAndHeaderBlock) {
  const HeaderCase cases[] = {
      {nullptr, nullptr, TRUE, 200},
      {"404 Not Found", "\r\n", TRUE, 404},
      {"200 OK", "Content-Type: text/html\r\n\r\n", TRUE, 200},
      {"  +302 Moved", "X: y\r\n\r\n", TRUE, 302},
      {"999 Odd", "\r\n", TRUE, 999},
      {"200 OK", "X: y\r\n", FALSE, 0},
      {"200 OK", "\n", FALSE, 0},
      {"200 OK", "", FALSE, 0},
      {"99 Low", "\r\n", FALSE, 0},
      {"1000 High", "\r\n", FALSE, 0},
      {"OK", "\r\n", FALSE, 0},
      {"-200 OK", "\r\n", FALSE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.status ? c.status : "null") << " / "
                                    << (c.headers ? c.headers : "null"));
    FakeConnection f;
    ISAPI_REQUEST r(&f.ecb);
    SetLastError(0);
    EXPECT_EQ(r.SendHeaders(c.status, c.headers), c.ok);
    if (c.ok) {
      EXPECT_EQ(f.ecb.dwHttpStatusCode, c.code);
      EXPECT_EQ(f.status, c.status ? c.status : "200 OK");
      EXPECT_EQ(f.headers, c.headers ? c.headers : "\r\n");
    } else {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
      EXPECT_TRUE(f.calls.empty());  // nothing sent
    }
  }
}

TEST(IsapiRequest, FailedSendsClearTheConnectedFlag) {
  FakeConnection f;
  ISAPI_REQUEST r(&f.ecb);
  EXPECT_TRUE(r.IsClientConnected());
  f.supportError = ERROR_INVALID_HANDLE;
  EXPECT_FALSE(r.SendHeaders());
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  // The server answers again from here, so the FALSE that follows can only come from the flag the
  // failed send cleared.
  f.supportError = 0;
  EXPECT_FALSE(r.IsClientConnected());
  EXPECT_EQ(GetLastError(), DWORD(QM_ISAPI_WSAECONNRESET));

  FakeConnection g;
  ISAPI_REQUEST gone(&g.ecb);
  g.connected = FALSE;
  EXPECT_FALSE(gone.IsClientConnected());
  g.connected = TRUE;  // once 0, the flag stays 0
  EXPECT_FALSE(gone.IsClientConnected());
}

TEST(IsapiRequest, ServerErrorPageIsExact) {
  FakeConnection f;
  EXPECT_EQ(sendServerErrorPage(&f.ecb), DWORD(HSE_STATUS_ERROR));
  EXPECT_EQ(f.status, "500 Server Error");
  EXPECT_EQ(f.headers, "Content-Type: text/html\r\n\r\n");
  EXPECT_EQ(f.written,
            "<html>\r\n<head> <title>500 Server Error</title> </head>\r\n<h1> Server Error </h1>\r\n"
            "<hr>\r\nThe server was unable to process your request.\r\n</html>");
  EXPECT_EQ(f.writeFlags, DWORD(HSE_IO_SYNC | HSE_IO_NODELAY));
  EXPECT_EQ(f.ecb.dwHttpStatusCode, 500u);

  // When the headers cannot be sent, the page body is not written and the return value stays the
  // same.
  FakeConnection failing;
  failing.supportError = ERROR_INVALID_HANDLE;
  EXPECT_EQ(sendServerErrorPage(&failing.ecb), DWORD(HSE_STATUS_ERROR));
  EXPECT_TRUE(failing.written.empty());
}

TEST(IsapiRequest, WriteFormatKeepsClientTextOutOfTheFormat) {
  FakeConnection f;
  ISAPI_REQUEST r(&f.ecb);
  ASSERT_TRUE(r.SendHeadersAndFormat("200 OK", "\r\n", "<p>%s</p>", "%s%n%x"));
  EXPECT_EQ(f.written, "<p>%s%n%x</p>");
  // The format limit bounds what one write may format.
  r.SetFormatLimit(512);
  const std::string big(600, 'a');
  EXPECT_FALSE(r.WriteFormat("%s", big.c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
}

TEST(IsapiRequest, VariablesUseTheTwoCallProtocol) {
  FakeConnection f;
  f.variables["HTTP_HOST"] = "example.test";
  f.variables["HTTP_COOKIE"] = std::string(1000, 'c');
  ISAPI_REQUEST r(&f.ecb);
  ISAPI_STRING v;
  ASSERT_TRUE(r.GetVariable("HTTP_HOST", v));
  EXPECT_STREQ(v.GetText(), "example.test");
  EXPECT_EQ(v.GetLength(), 12u);
  // The first value's 13 bytes fit the buffer offered at once; these 1001 do not, so the first
  // call only yields the size and a second one fetches the text.
  ASSERT_TRUE(r.GetVariable("HTTP_COOKIE", v));
  EXPECT_EQ(v.GetLength(), 1000u);
  EXPECT_EQ(f.calls.size(), 3u);  // one call, then two for the large one

  EXPECT_FALSE(r.GetVariable("HTTP_MISSING", v));
  EXPECT_EQ(GetLastError(), DWORD(QM_ISAPI_ERROR_INVALID_INDEX));
  ISAPI_STRING small(512);
  EXPECT_FALSE(r.GetVariable("HTTP_COOKIE", small));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));

  // Emptied so that the check at the end proves these names are refused before the server is
  // asked. The prefix counts in upper, lower and mixed case, and the Unicode getter in turn
  // refuses a name without it.
  f.calls.clear();
  for (const char* name : {"UNICODE_URL", "unicode_url", "Unicode_X"}) {
    SetLastError(0);
    EXPECT_FALSE(r.GetVariable(name, v)) << name;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  }
  ISAPI_STRINGW w;
  EXPECT_FALSE(r.GetUnicodeVariable("URL", w));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(f.calls.empty());
}

struct EntityCase {
  const char* name;
  std::string whole;
  DWORD prefetched;
  DWORD total;
  bool chunked;
  DWORD readLimit;
  DWORD readError;
  DWORD maxAlloc;
  BOOL ok;
  DWORD code;      // the last error after a failure
  size_t reads;    // ReadClient calls
};

// The read counts follow from the sizes. Plain, 2000 bytes at 700 a read: 700, 700, 600, so 3.
// Chunked, 5000 bytes at 2048: 2048, 2048, 904 and a final 0 that marks the end, so 4. A plain
// body announced as 4000 that stops at 3000 meets the 0 too early and fails with 38. A plain body
// over the cap is refused before a read, a chunked one only once the received bytes pass the cap.
TEST(IsapiRequest, ReadAllEntity) {
  const std::string k5000(5000, 'e');
  const std::string k3000(3000, 'p');
  const EntityCase cases[] = {
      {"all prefetched", k3000, 3000, 3000, false, ~0u, 0, 0, TRUE, 0, 0},
      {"plain in reads", k3000, 1000, 3000, false, 700, 0, 0, TRUE, 0, 3},
      {"plain closed early", k3000, 1000, 4000, false, ~0u, 0, 0, FALSE, 38, 2},
      {"plain failing read", k3000, 1000, 3000, false, ~0u, 1236, 0, FALSE, 1236, 1},
      {"plain over the cap", k5000, 100, 5000, false, ~0u, 0, 4096, FALSE, ERROR_NOT_ENOUGH_MEMORY, 0},
      {"chunked", k5000, 0, 0xFFFFFFFF, true, ~0u, 0, 0, TRUE, 0, 4},
      {"chunked with prefetch", k5000, 1500, 0xFFFFFFFF, true, 1000, 0, 0, TRUE, 0, 5},
      {"chunked over the cap", k5000, 0, 0xFFFFFFFF, true, ~0u, 0, 4096, FALSE, ERROR_NOT_ENOUGH_MEMORY, 3},
      {"chunked failing read", k5000, 0, 0xFFFFFFFF, true, ~0u, 64, 0, FALSE, 64, 1},
      {"chunked over a cap below 4 KB", k3000, 0, 0xFFFFFFFF, true, ~0u, 0, 2048, FALSE, ERROR_NOT_ENOUGH_MEMORY, 2},
  };
  // Each case into a plain buffer and into one with 4 KB of its own storage
  // (as the extension reads a request's entity): the same bytes and bounds.
  for (const bool sized : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (sized ? " (sized)" : ""));
    FakeConnection f;
    if (c.chunked) f.variables["HTTP_TRANSFER_ENCODING"] = "Chunked";
    f.SetEntity(c.whole, c.prefetched, c.total);
    f.readLimit = c.readLimit;
    f.readError = c.readError;
    ISAPI_REQUEST r(&f.ecb);
    const DWORD maxAlloc = c.maxAlloc == 0 ? ISAPI_BUFFER::kUnbounded : c.maxAlloc;
    ISAPI_BUFFER plain(maxAlloc);
    // The cap holds even where the buffer's own storage could take more: with a cap of 2048 the
    // 3000-byte body must fail here as well, although 4096 bytes are at hand.
    ISAPI_SIZED_BUFFER<4096> own(maxAlloc);
    ISAPI_BUFFER& entity = sized ? own : plain;
    SetLastError(0);
    ASSERT_EQ(r.ReadAllEntity(entity), c.ok);
    EXPECT_EQ(f.readSizes.size(), c.reads);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(entity.GetData()), entity.GetDataSize()),
                c.whole);
    } else {
      EXPECT_EQ(GetLastError(), c.code);
    }
    for (DWORD asked : f.readSizes) {
      // A chunked body has no announced size, so it is read in pieces of at most 2048 bytes.
      if (c.chunked) {
        EXPECT_LE(asked, 2048u);
      }
    }
    // The fake still reports a live connection, so the FALSE shows that a failed read clears the
    // flag as a failed send does.
    if (c.readError != 0) {
      EXPECT_FALSE(r.IsClientConnected());
    }
  }
}

struct CompleteCase {
  DWORD version;
  DWORD expiry;
  DWORD request;  // the send request
  DWORD flags;
  bool expires;
};

// The version picks the route: 7.0 sends everything in one vector, 5.1 uses the transmit request
// with head and tail, and 3.0 sends the headers and then writes the body. An expiry of 0xFFFFFFFF
// adds no Expires header, 0 adds a literal 0, and 60 adds a date and turns the flags from 0x1A
// into 0x3A.
TEST(IsapiRequest, SendCompleteResponseByServerVersion) {
  const CompleteCase cases[] = {
      {HSE_VERSION, 0xFFFFFFFF, HSE_REQ_VECTOR_SEND, 0x1A, false},
      {HSE_VERSION, 60, HSE_REQ_VECTOR_SEND, 0x3A, true},
      {HSE_VERSION, 0, HSE_REQ_VECTOR_SEND, 0x1A, true},
      {(5u << 16) | 1, 0xFFFFFFFF, HSE_REQ_TRANSMIT_FILE, 0x100A, false},
      {(3u << 16), 0xFFFFFFFF, 0, 0x1002, false},  // header send, then an async write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version << " " << c.expiry);
    FakeConnection f(c.version);
    {
      // Scoped so that the request is destroyed before the done status is checked, while the
      // connection it reports to is still alive.
      ISAPI_REQUEST r(&f.ecb);
      ASSERT_TRUE(r.AppendBodyFormat("<b>%s</b>", "body"));
      ASSERT_TRUE(r.AppendBody("!", 1));
      ASSERT_TRUE(r.SendCompleteResponse(nullptr, c.expiry));
      EXPECT_TRUE(r.IsPending());
      EXPECT_EQ(f.status, "200 OK");
      EXPECT_EQ(f.written, "<b>body</b>!");
      EXPECT_NE(f.headers.find("Content-Length: 12\r\n"), std::string::npos);
      EXPECT_EQ(f.headers.find("Expires: ") != std::string::npos, c.expires);
      if (c.expiry == 0) {
        EXPECT_NE(f.headers.find("Expires: 0\r\n"), std::string::npos);
      }
      if (c.expiry == 60) {
        EXPECT_NE(f.headers.find(" GMT\r\n"), std::string::npos);
      }
      if (c.request != 0) {
        EXPECT_EQ(f.sendFlags, c.flags);
        EXPECT_NE(std::find(f.calls.begin(), f.calls.end(), "support " + std::to_string(c.request)),
                  f.calls.end());
      } else {
        EXPECT_EQ(f.writeFlags, c.flags);
      }
      EXPECT_EQ(f.completionContext, static_cast<void*>(&r));
    }
    // A pending send is finished with keep-alive when the request goes.
    EXPECT_EQ(f.doneStatus, DWORD(HSE_STATUS_SUCCESS_AND_KEEP_CONN));
  }

  FakeConnection failing;
  {
    ISAPI_REQUEST r(&failing.ecb);
    failing.supportError = ERROR_INVALID_HANDLE;
    EXPECT_FALSE(r.SendCompleteResponse(nullptr, 0xFFFFFFFF));
    EXPECT_FALSE(r.IsPending());
    // Lifted before the request is destroyed: a done call from its destructor would now be
    // recorded, so the 0 below shows that a failed send leaves nothing to finish.
    failing.supportError = 0;
  }
  EXPECT_EQ(failing.doneStatus, 0u);
}

TEST(IsapiRequest, VersionFourMeansTheSystemVersion) {
  // The high word holds the major version, here 4. The request does not report it as it stands but
  // gives the system's major version with minor 0.
  FakeConnection f(4u << 16);
  ISAPI_REQUEST r(&f.ecb);
  EXPECT_EQ(r.GetMajorVersion(), getOsMajorVersion());
  EXPECT_EQ(r.GetMinorVersion(), 0u);
  FakeConnection g(HSE_VERSION);
  EXPECT_EQ(ISAPI_REQUEST(&g.ecb).GetMajorVersion(), 7u);
  EXPECT_FALSE(ISAPI_REQUEST(&g.ecb).StopImpersonating());  // no token here
}

TEST(IsapiExtension, FolderAndRunOnce) {
  ISAPI_EXTENSION ext;
  ASSERT_TRUE(ext.Initialize("Brackwater"));
  EXPECT_STREQ(ext.GetModuleName(), "Brackwater");
  EXPECT_EQ(std::string(ext.GetModulePath()), qm::FolderOf(qm::ProgramPath()).substr(
                                                  0, std::string(ext.GetModulePath()).size()));
  EXPECT_NE(ext.GetModulePath()[std::strlen(ext.GetModulePath()) - 1], '/');

  int runs = 0;
  struct Ctx {
    int* runs;
    BOOL answer;
  } ctx{&runs, FALSE};
  auto routine = [](void* p) -> BOOL {
    auto* c = static_cast<Ctx*>(p);
    ++*c->runs;
    return c->answer;
  };
  EXPECT_FALSE(ext.RunOnce(routine, &ctx));
  EXPECT_FALSE(ext.RunOnce(routine, &ctx));  // a failed routine runs again
  ctx.answer = TRUE;
  // The third run succeeds, and the fourth call returns TRUE without running the routine, which
  // leaves the count at 3.
  EXPECT_TRUE(ext.RunOnce(routine, &ctx));
  EXPECT_TRUE(ext.RunOnce(routine, &ctx));
  EXPECT_EQ(runs, 3);
}

}  // namespace

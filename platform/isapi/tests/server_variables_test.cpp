/*
 * Checks the text formatting and copying behind the server variables. Header lists are turned into
 * the two formatted texts, first through the C++ functions and then through their C counterparts,
 * which write into a caller's buffer. Raw header lines are cut out of a captured request head, and
 * finished values are copied out under the size protocol. Buffers are mostly filled with '#'
 * beforehand, so a byte written out of bounds shows up.
 */
#include "platform/isapi/server_variables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qm::isapi {
namespace {

// Cases for the two formatted variables. ALL_HTTP: "HTTP_" + NAME (upper
// case, "-" -> "_") + ":" + value + "\n", every header in received order;
// ALL_RAW rebuilt: "Name: value\r\n".
struct FormatCase {
  const char* what;
  std::vector<HeaderField> headers;
  std::string allHttp;
  std::string allRaw;
};

// Built on the first call and kept until the program ends. Both the C++ and the C test run over
// this one table, so the two faces can't drift apart.
const std::vector<FormatCase>& FormatCases() {
  static const std::vector<FormatCase> cases = {
      {"no headers", {}, "", ""},
      {"one header", {{"Host", "example.org"}}, "HTTP_HOST:example.org\n", "Host: example.org\r\n"},
      {"dashes and case",
       {{"x-Forwarded-For", "10.1.1.1, 10.2.2.2"}},
       "HTTP_X_FORWARDED_FOR:10.1.1.1, 10.2.2.2\n",
       "x-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n"},
      {"entity headers are included",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"Content-Length", "7"}},
       "HTTP_CONTENT_TYPE:application/x-www-form-urlencoded\nHTTP_CONTENT_LENGTH:7\n",
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 7\r\n"},
      {"received order and repeats kept",
       {{"Cookie", "a=1"}, {"Accept", "*/*"}, {"Cookie", "b=2"}},
       "HTTP_COOKIE:a=1\nHTTP_ACCEPT:*/*\nHTTP_COOKIE:b=2\n",
       "Cookie: a=1\r\nAccept: */*\r\nCookie: b=2\r\n"},
      {"empty value", {{"X-Empty", ""}}, "HTTP_X_EMPTY:\n", "X-Empty: \r\n"},
      {"value keeps colons and blanks",
       {{"Referer", "http://h:8080/a b"}},
       "HTTP_REFERER:http://h:8080/a b\n",
       "Referer: http://h:8080/a b\r\n"},
      // A folded value must not become a header line of its own.
      {"line breaks inside a value become blanks",
       {{"X-A", "one\r\nHTTP_X_B:forged"}},
       "HTTP_X_A:one  HTTP_X_B:forged\n",
       "X-A: one  HTTP_X_B:forged\r\n"},
      {"8-bit bytes pass unchanged",
       {{"X-U", "\xc3\xa9\xff"}},
       "HTTP_X_U:\xc3\xa9\xff\n",
       "X-U: \xc3\xa9\xff\r\n"},
  };
  return cases;
}

// Copies no text: each entry points at the characters of the given headers, so those must outlive
// the result. Lengths travel with the pointers, so no terminator is relied on.
std::vector<QM_ISAPI_HEADER> ToC(const std::vector<HeaderField>& headers) {
  std::vector<QM_ISAPI_HEADER> out;
  for (const HeaderField& h : headers)
    out.push_back({h.name.data(), h.name.size(), h.value.data(), h.value.size()});
  return out;
}

TEST(AllHttp, FormatsEveryHeaderInReceivedOrder) {
  for (const FormatCase& c : FormatCases()) {
    EXPECT_EQ(FormatAllHttp(c.headers), c.allHttp) << c.what;
    EXPECT_EQ(FormatAllRaw(c.headers), c.allRaw) << c.what;
  }
}

// The C face gives the same texts through a sizing call on (NULL, 0).
TEST(AllHttp, CFaceSizesThenWritesTheSameText) {
  using Formatter = size_t (*)(const QM_ISAPI_HEADER*, size_t, char*, size_t);
  for (const FormatCase& c : FormatCases()) {
    const std::vector<QM_ISAPI_HEADER> headers = ToC(c.headers);
    const std::pair<Formatter, const std::string*> runs[] = {{qm_isapi_format_all_http, &c.allHttp},
                                                             {qm_isapi_format_all_raw, &c.allRaw}};
    for (const auto& [format, expected] : runs) {
      // The returned length leaves out the terminator, which is why the buffer below gets one byte
      // more.
      const size_t length = format(headers.data(), headers.size(), nullptr, 0);
      ASSERT_EQ(length, expected->size()) << c.what;
      std::string buffer(length + 1, '#');
      EXPECT_EQ(format(headers.data(), headers.size(), buffer.data(), buffer.size()), length);
      // Comparing the whole buffer checks the text, its terminator and the exact size in one go.
      EXPECT_EQ(buffer, *expected + '\0') << c.what;
    }
  }
}

// A buffer too small gets a terminated prefix and the full length back, as
// snprintf does; nothing is written past it.
TEST(AllHttp, ShortBufferIsTerminatedAndNotOverrun) {
  const std::vector<HeaderField> fields = {{"Host", "example.org"}};
  const std::vector<QM_ISAPI_HEADER> headers = ToC(fields);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // A size of 6 leaves room for five characters and the NUL, so "HTTP_" is kept. The return value
  // is still the full length: 5 for "HTTP_", 4 for "HOST", 1 for the colon, 11 for the value and 1
  // for the line feed, 22 in all.
  EXPECT_EQ(qm_isapi_format_all_http(headers.data(), headers.size(), buffer, 6), 22u);
  EXPECT_EQ(std::string(buffer, 6), std::string("HTTP_\0", 6));
  // The array is larger than the size passed in, so this byte shows that writing stopped at the
  // stated limit.
  EXPECT_EQ(buffer[6], '#');
  // A null header array counts as no headers even with a count of 3, and the buffer still gets its
  // terminator.
  EXPECT_EQ(qm_isapi_format_all_http(nullptr, 3, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], '\0');

  // Every cut, also inside a value whose line breaks become blanks.
  const std::vector<HeaderField> broken = {{"X-A", "a\r\nb"}, {"B", "\n"}};
  const std::vector<QM_ISAPI_HEADER> c = ToC(broken);
  using Formatter = size_t (*)(const QM_ISAPI_HEADER*, size_t, char*, size_t);
  for (Formatter format :
       {Formatter{qm_isapi_format_all_raw}, Formatter{qm_isapi_format_all_http}}) {
    const size_t length = format(c.data(), c.size(), nullptr, 0);
    std::string full(length + 1, '#');
    format(c.data(), c.size(), full.data(), full.size());
    // The first line break must be the one that ends the first header, not one from its value.
    // "X-A: " is 5 characters and "a  b" is 4, so the raw form breaks at 9. "HTTP_X_A:" is 9
    // characters, so the other breaks at 13.
    EXPECT_EQ(full.find_first_of("\r\n"), format == qm_isapi_format_all_raw ? 9u : 13u) << full;
    // Runs from room for the terminator alone up to room for the whole text. Size 0 is the sizing
    // call made above.
    for (size_t size = 1; size <= length + 1; ++size) {
      // One byte longer than the largest size tried, so at least one '#' is left to guard the end
      // in every round.
      std::string cut(length + 2, '#');
      EXPECT_EQ(format(c.data(), c.size(), cut.data(), size), length);
      EXPECT_EQ(cut.substr(0, size), full.substr(0, size - 1) + '\0') << size;
      EXPECT_EQ(cut.substr(size), std::string(length + 2 - size, '#')) << size;
    }
  }
}

// ALL_RAW from a captured head: the header lines exactly as sent.
struct RawCase {
  // When found is false, lines is not compared. A head without headers is found with empty text,
  // which differs from a head that was never completed.
  const char* what;
  std::string head;
  bool found;
  std::string lines;
};

TEST(AllRaw, HeaderLinesExactlyAsReceived) {
  // Only an empty line after the request line completes a head. Empty lines before it are skipped,
  // so a capture made of nothing else is not found.
  const RawCase cases[] = {
      {"CRLF head", "GET /a?b=1 HTTP/1.1\r\nHost: h\r\nX-A:  spaced \r\n\r\n", true,
       "Host: h\r\nX-A:  spaced \r\n"},
      {"bare LF head", "GET / HTTP/1.1\nHost: h\nAccept: */*\n\n", true, "Host: h\nAccept: */*\n"},
      {"mixed line ends", "GET / HTTP/1.1\r\nHost: h\nA: b\r\n\n", true, "Host: h\nA: b\r\n"},
      {"folded line kept as sent", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\n\r\n", true,
       "X-A: one\r\n two\r\n"},
      {"no headers", "GET / HTTP/1.0\r\n\r\n", true, ""},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", true,
       "Host: h\r\n"},
      {"entity after the head is not included", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       true, "Content-Length: 3\r\n"},
      {"cut off before the empty line", "GET / HTTP/1.1\r\nHost: h\r\n", false, ""},
      {"cut off inside a line", "GET / HTTP/1.1\r\nHos", false, ""},
      {"nothing captured", "", false, ""},
      {"only empty lines", "\r\n\n", false, ""},
  };
  for (const RawCase& c : cases) {
    // The result is a view that owns no text. The head it was taken from sits in the table and
    // outlives the comparisons.
    const std::optional<std::string_view> lines = RawHeaderLines(c.head);
    ASSERT_EQ(lines.has_value(), c.found) << c.what;
    if (lines) {
      EXPECT_EQ(*lines, c.lines) << c.what;
    }
  }
}

// The two-call protocol: the first call learns the size, which counts the
// NUL; the second, with a buffer that size, gets the value.
TEST(GetServerVariable, SizeIncludesNul) {
  // The same variable serves both calls: the first sets it to 4, three characters and the NUL, and
  // the second passes that 4 back as the buffer's size.
  DWORD size = 0;
  EXPECT_EQ(CopyServerVariable("abc", nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4u);
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(CopyServerVariable("abc", buffer, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
}

TEST(GetServerVariable, SizeProtocolCases) {
  struct Case {
    // sizeIn is what the function is told about the buffer, and sizeOut is what it must leave in
    // the same variable.
    const char* what;
    std::string value;
    bool withBuffer;
    DWORD sizeIn;
    DWORD code;
    DWORD sizeOut;
  };
  // In every row sizeOut is the value's length plus one, whether the copy succeeded or not. A null
  // buffer is refused even when the size passed in would be enough.
  const Case cases[] = {
      {"no buffer, size 0", "abc", false, 0, ERROR_INSUFFICIENT_BUFFER, 4},
      {"no buffer, large size", "abc", false, 100, ERROR_INSUFFICIENT_BUFFER, 4},
      {"buffer one byte short (no room for the NUL)", "abc", true, 3, ERROR_INSUFFICIENT_BUFFER, 4},
      {"exact size", "abc", true, 4, ERROR_SUCCESS, 4},
      {"larger buffer: size becomes the bytes written", "abc", true, 64, ERROR_SUCCESS, 4},
      {"empty value needs one byte", "", false, 0, ERROR_INSUFFICIENT_BUFFER, 1},
      {"empty value", "", true, 1, ERROR_SUCCESS, 1},
      {"NUL inside is copied", std::string("a\0b", 3), true, 4, ERROR_SUCCESS, 4},
  };
  for (const Case& c : cases) {
    // The real buffer is 64 bytes whatever sizeIn says, so a copy that ignores the stated size
    // changes a '#' here and leaves other memory alone.
    std::string buffer(64, '#');
    DWORD size = c.sizeIn;
    EXPECT_EQ(CopyServerVariable(c.value, c.withBuffer ? buffer.data() : nullptr, &size), c.code)
        << c.what;
    EXPECT_EQ(size, c.sizeOut) << c.what;
    if (c.code == ERROR_SUCCESS) {
      // Compares by length, not up to the first NUL, so "a\0b" must arrive whole with its own
      // terminator after it.
      EXPECT_EQ(buffer.substr(0, c.value.size() + 1), c.value + '\0') << c.what;
    } else {
      EXPECT_EQ(buffer, std::string(64, '#')) << c.what << ": nothing may be written";
    }
  }
  // Without a size pointer there is nowhere to report the needed size, so this gets an error code
  // of its own.
  EXPECT_EQ(CopyServerVariable("abc", nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qm::isapi

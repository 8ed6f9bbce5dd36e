/*
 * Checks the helpers for HTTP dates, time differences and trace output. Dates go from FILETIME to
 * text and back and are compared as integers. The trace name and the logger are shared by the
 * whole process, so the log test sets both before it traces.
 */
#include "webmodule/isapi_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Common/foundation/ProLogger.h"
#include "platform/base/hresult.h"
#include "platform/registry/registry.h"

namespace {

// Leaves the weekday at 0, since SystemTimeToFileTime ignores it. Times are whole seconds, so an
// HTTP date can hold them without loss.
FILETIME At(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

TEST(IsapiUtil, HttpDatesRoundTrip) {
  const FILETIME t = At(1994, 11, 6, 8, 49, 37);
  ISAPI_STRING s;
  ASSERT_TRUE(formatHttpDate(t, s));
  EXPECT_STREQ(s.GetText(), "Sun, 06 Nov 1994 08:49:37 GMT");
  FILETIME back{};
  ASSERT_TRUE(parseHttpDate(s.GetText(), back));
  EXPECT_EQ(qm::FileTimeToInteger(back), qm::FileTimeToInteger(t));
  ASSERT_TRUE(formatCurrentHttpDate(s));
  // The format has a fixed width: the sample date above is 29 characters long too.
  EXPECT_EQ(s.GetLength(), 29u);
}

struct ParseCase {
  const char* text;
  bool ok;
};

TEST(IsapiUtil, ParseHttpDate) {
  // The weekday must be a known name but need not match the date: 6 Nov 1994 was a Sunday, yet Mon
  // is accepted. One-digit fields and a missing GMT pass as well, while hour 25 and 31 February
  // are refused.
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"sun, 06 NOV 1994 08:49:37 GMT", true},
      {"Mon, 6 Nov 1994 8:49:37", true},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Noe 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49", false},
      {"Sun,", false},
      {"Su", false},
      {"", false},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false},
      {"Sun, 31 Feb 1994 08:49:37 GMT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FILETIME ft{};
    SetLastError(0);
    EXPECT_EQ(parseHttpDate(c.text, ft) != FALSE, c.ok);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
  }
  FILETIME ft{};
  ASSERT_TRUE(parseHttpDate("Mon, 6 Nov 1994 8:49:37", ft));
  EXPECT_EQ(qm::FileTimeToInteger(ft), qm::FileTimeToInteger(At(1994, 11, 6, 8, 49, 37)));
}

TEST(IsapiUtil, DifferencesAndTimer) {
  const FILETIME a = At(2020, 1, 1, 0, 0, 0);
  const FILETIME b = At(2020, 1, 1, 0, 1, 1);
  // Differences carry no sign: 1 minute 1 second is 61000 ms in either order.
  EXPECT_EQ(diffMs(a, b), 61000u);
  EXPECT_EQ(diffMs(b, a), 61000u);
  EXPECT_EQ(diffSeconds(a, b), 61u);
  ASSERT_TRUE(setTraceModuleName(std::string(300, 'n').c_str()));
  EXPECT_EQ(std::string(getTraceModuleName()).size(), 260u);
  EXPECT_LT(getElapsedMs(), 60000u);
  isapiTrace("%s", std::string(5000, 'x').c_str());  // cut, never overrun
  ISAPIASSERT(1 + 1 == 2);
}

// A trace line reaches the log exactly when the log takes debug lines
// (`Log` 2 and above); it is not even formatted otherwise.
TEST(IsapiUtil, TraceWritesWhenTheLogTakesDebugLines) {
  qm::registry::RegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Log", KEY_ALL_ACCESS),
            ERROR_SUCCESS);
  ASSERT_TRUE(setTraceModuleName("tracer"));
  for (const DWORD log : {0u, 1u, 2u, 7u}) {
    SCOPED_TRACE(log);
    ASSERT_EQ(key.SetDword("Log", log), ERROR_SUCCESS);
    // Reads the level just written to the registry, so it has to come before the log is opened.
    g_Logger.initSettings();
    const std::string name = "trace" + std::to_string(log) + ".log";
    ASSERT_EQ(g_Logger.open(name.c_str(), "Trace", nullptr), S_OK);
    isapiTrace("marker %d, %s", 7, "seven");
    if (g_Logger.isOpen()) g_Logger.close();
    std::ifstream in(g_Logger.getLogFolder() + name, std::ios::binary);
    std::stringstream text;
    // If there is no file to read, the text stays empty and the marker counts as not found, as
    // levels 0 and 1 expect.
    text << in.rdbuf();
    EXPECT_EQ(text.str().find("[tracer.dll] marker 7, seven\r\n") != std::string::npos, log >= 2)
        << text.str();
  }
}

}  // namespace

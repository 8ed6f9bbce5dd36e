#include "platform/service/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/service/tests/syslog_socket.h"

namespace {

using qm_test::SyslogSocket;

TEST(EventLog, AnEntryIsOneSyslogDatagram) {
  SyslogSocket syslog;
  ASSERT_TRUE(syslog.bound());
  HANDLE h = RegisterEventSource(nullptr, "Quillmarch NX");
  ASSERT_NE(h, nullptr);
  const char* strings[] = {"a\n", "b\n", "c\n", "d\n", "e\n", "f\n", "g\n"};
  ASSERT_TRUE(ReportEvent(h, EVENTLOG_WARNING_TYPE, 1, 1001, nullptr, 7, 0, strings, nullptr));
  const std::string datagram = syslog.Receive();
  // LOG_DAEMON (3 << 3) | LOG_WARNING (4) = 28; the blank of the name becomes '_'.
  const std::regex head(R"(^<28>[A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d Quillmarch_NX\[(\d+)\]: )");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(datagram, m, head)) << datagram;
  EXPECT_EQ(m[1], std::to_string(::getpid()));
  EXPECT_EQ(SyslogSocket::MessageOf(datagram),
            "Time: a\nTarget IP: b\nSource IP: c\nOperation: d\nTarget: e\nParameters: f\n"
            "BlockingType: g\n");
  EXPECT_TRUE(DeregisterEventSource(h));
}

TEST(EventLog, ControlCharactersInsideAnInsertAreEscaped) {
  SyslogSocket syslog;
  HANDLE h = RegisterEventSource(nullptr, "RMSVC");
  ASSERT_NE(h, nullptr);
  struct Case {
    const char* insert;
    const char* message;
  };
  const Case cases[] = {
      {"x\nRMSVC[1]: forged\n", "x\\x0aRMSVC[1]: forged\n"},  // one closing line end stays
      {"tab\there\r\n", "tab\\x09here\r\n"},
      {"bell\x07\x1b[31m\x7f", "bell\\x07\\x1b[31m\\x7f"},
      {"\r\n\r\n", "\\x0d\\x0a\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    const char* strings[] = {c.insert};
    ASSERT_TRUE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    const std::string datagram = syslog.Receive();
    EXPECT_EQ(datagram.substr(0, 4), "<30>");
    EXPECT_EQ(SyslogSocket::MessageOf(datagram), c.message);
  }
  // An identifier without a text: the strings joined by blanks.
  const char* two[] = {"one", "two\n"};
  ASSERT_TRUE(ReportEvent(h, EVENTLOG_ERROR_TYPE, 0, 4711, nullptr, 2, 0, two, nullptr));
  const std::string datagram = syslog.Receive();
  EXPECT_EQ(datagram.substr(0, 4), "<27>");
  EXPECT_EQ(SyslogSocket::MessageOf(datagram), "one two\n");
  DeregisterEventSource(h);
}

TEST(EventLog, ServiceLinesAreCutAt255Characters) {
  SyslogSocket syslog;
  const std::string text(300, 'x');
  ASSERT_TRUE(qm::service::ReportServiceEvent("RMSVC", text.c_str()));
  EXPECT_EQ(SyslogSocket::MessageOf(syslog.Receive()), std::string(255, 'x'));
}

TEST(EventLog, Failures) {
  EXPECT_EQ(RegisterEventSource("OTHERHOST", "RMSVC"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSource(nullptr, ""), nullptr);
  EXPECT_EQ(RegisterEventSource(nullptr, nullptr), nullptr);

  HANDLE h = RegisterEventSource(nullptr, "RMSVC");
  ASSERT_NE(h, nullptr);
  const char* strings[] = {"x"};
  {
    // Nobody reads the socket path: the entry is refused, not waited for.
    SyslogSocket syslog;
    qm::service::SetEventLogSocketPath(syslog.path() + ".absent");
    EXPECT_FALSE(ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }
  {
    // A reader that does not keep up: the sender never blocks.
    SyslogSocket syslog;
    BOOL ok = TRUE;
    for (int i = 0; i < 100000 && ok; ++i) {
      ok = ReportEvent(h, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
  }
  EXPECT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  int notAHandle = 0;
  EXPECT_FALSE(ReportEvent(&notAHandle, 0, 0, 0, nullptr, 1, 0, strings, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

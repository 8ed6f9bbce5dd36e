/*
 * Checks an event log source by what it leaves outside itself: registry values under the
 * Application event log key and datagrams on a syslog socket. ReadRegistration turns the stored
 * values into a list in a fixed order, Expected builds the same kind of list from a message file
 * path, and the tests compare the two. Reports are observed on a SyslogSocket created before the
 * source, so that silence after an unregistered or failed source means something.
 */
#include "vettor/CEventLogSource.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/service/tests/syslog_socket.h"
#include "platform/testing/test_env.h"

namespace {

using qm_test::SyslogSocket;

// The type decides which of text and number carries the data; the other keeps its default, so
// whole values can be compared.
struct Value {
  std::string name;
  DWORD type;
  std::string text;  // REG_EXPAND_SZ without its NUL
  DWORD number;
};

std::vector<Value> ReadRegistration(const std::string& source) {
  qm::registry::RegKey key;
  if (key.Open(HKEY_LOCAL_MACHINE,
               "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\" + source,
               KEY_READ) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<Value> values;
  // Asking by fixed names makes the order independent of how the registry stores the values. An
  // absent value is skipped, which shortens the list and fails the comparison.
  for (const char* name : {"EventMessageFile", "TypesSupported", "MaxSize", "CategoryCount", "File",
                           "CategoryMessageFile"}) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (key.QueryValue(name, &type, &data) != ERROR_SUCCESS) continue;
    Value v{name, type, "", 0};
    if (type == REG_DWORD && data.size() == 4) {
      std::memcpy(&v.number, data.data(), 4);
    } else {
      v.text.assign(data.begin(), data.end());
      // Just one NUL is dropped: a string stored with two would keep one and not compare equal.
      if (!v.text.empty() && v.text.back() == '\0') v.text.pop_back();
    }
    values.push_back(v);
  }
  return values;
}

bool operator==(const Value& a, const Value& b) {
  return a.name == b.name && a.type == b.type && a.text == b.text && a.number == b.number;
}

// The order must stay that of the names in ReadRegistration, since the vectors are compared
// element by element.
std::vector<Value> Expected(const std::string& messageFile) {
  return {{"EventMessageFile", REG_EXPAND_SZ, messageFile, 0},
          {"TypesSupported", REG_DWORD, "", 31},
          {"MaxSize", REG_DWORD, "", 0x80000},
          {"CategoryCount", REG_DWORD, "", 1},
          {"File", REG_EXPAND_SZ, "%SystemRoot%\\system32\\config\\QuillmarchNX.evt", 0},
          {"CategoryMessageFile", REG_EXPAND_SZ, messageFile, 0}};
}

TEST(CEventLogSource, RegisterWritesTheValuesForTheSourceAndTheProgram) {
  EXPECT_EQ(EventMessageFile(), qm::testing::TestPrefix() + "/QVXFSHelpers.so");
  CEventLogSource log;
  EXPECT_FALSE(log.Register("", "x"));
  EXPECT_FALSE(log.Register(nullptr, "x"));
  // Both refused calls must leave no key behind.
  EXPECT_TRUE(ReadRegistration(kEventSourceName).empty());

  ASSERT_TRUE(log.Register(kEventSourceName, "/first/QVXFSHelpers.so"));
  EXPECT_EQ(ReadRegistration(kEventSourceName), Expected("/first/QVXFSHelpers.so"));
  EXPECT_EQ(ReadRegistration("RMSVC"), Expected("/first/QVXFSHelpers.so"));  // names ignore case

  // Registering again replaces the handle and rewrites the values.
  ASSERT_TRUE(log.Register(kEventSourceName, EventMessageFile().c_str()));
  EXPECT_EQ(ReadRegistration(kEventSourceName), Expected(EventMessageFile()));
  EXPECT_EQ(ReadRegistration("RMsvc"), Expected(EventMessageFile()));

  // An overlong name is cut, not refused: 600 characters go in, and 518 are kept.
  const std::string longName(600, 'n');
  ASSERT_TRUE(log.Register(longName.c_str(), "m"));
  EXPECT_EQ(log.SourceName().size(), 518u);
}

TEST(CEventLogSource, ReportIntrusionWritesEntry1001) {
  SyslogSocket syslog;
  CEventLogSource log;
  log.ReportIntrusion("<Time>t</Time>");  // not registered: nothing
  EXPECT_EQ(syslog.Receive(100), "");

  ASSERT_TRUE(log.Register(kEventSourceName, EventMessageFile().c_str()));
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      // No Parameters element: "\n" in its place.
      {"<Time>12/13/2026 22:57:10</Time>\r\n<ServerIP>10.0.0.1</ServerIP>\r\n"
       "<ClientHost>192.168.1.10</ClientHost>\r\n<Operation>GET</Operation>\r\n"
       "<Target>/index.html</Target>\r\n<BlockingType>2</BlockingType>\r\n",
       "Time: 12/13/2026 22:57:10\nTarget IP: 10.0.0.1\nSource IP: 192.168.1.10\nOperation: GET\n"
       "Target: /index.html\nParameters: \nBlockingType: 2\n"},
      // Escaped text is shown unescaped; a line break of the request is not a log line.
      {"<Target>/a&lt;b&gt;\r\nTime: forged</Target><Parameters>x=1&amp;y=2</Parameters>",
       "Time: \nTarget IP: \nSource IP: \nOperation: \nTarget: /a<b>\\x0d\\x0aTime: forged\n"
       "Parameters: x=1&y=2\nBlockingType: \n"},
  };
  for (const Case& c : cases) {
    log.ReportIntrusion(c.text);
    const std::string datagram = syslog.Receive();
    // The priority is facility * 8 + severity: 3 * 8 + 4 = 28.
    EXPECT_EQ(datagram.substr(0, 4), "<28>");  // daemon, warning
    EXPECT_NE(datagram.find(" Quillmarch_NX["), std::string::npos) << datagram;
    EXPECT_EQ(SyslogSocket::MessageOf(datagram), c.message);
  }
  // The source is registered here, so the silence comes from the null text alone.
  log.ReportIntrusion(nullptr);
  EXPECT_EQ(syslog.Receive(100), "");
}

TEST(CEventLogSource, AFailingRegistryWriteLeavesNoHandle) {
  SyslogSocket syslog;
  ::setenv("QUILLMARCH_REGISTRY_READONLY", "1", 1);
  CEventLogSource log;
  // The result is held in a variable so that the read-only setting is gone before anything is
  // checked.
  const bool registered = log.Register(kEventSourceName, "m");
  ::unsetenv("QUILLMARCH_REGISTRY_READONLY");
  EXPECT_FALSE(registered);
  // Had the failed call kept a handle, this report would reach the socket.
  log.ReportIntrusion("<Time>t</Time>");
  EXPECT_EQ(syslog.Receive(100), "");
}

}  // namespace

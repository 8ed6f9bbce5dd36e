// Messenger alerts: the recipient list, delivery to a logged-in user's
// terminal listed in utmp, and a syslog entry for anyone else.
#include "vettor/CNetSendNotifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/test_env.h"

namespace {

TEST(CNetSendNotifier, RecipientNames) {
  CNetSendNotifier n("BOX");
  // Split at the semicolons, the text gives five names: the blank one is dropped, "bob " is
  // trimmed and then dropped as a duplicate, and the star of carol* is kept.
  n.SetRecipients("alice; ;bob;bob ;carol*");
  EXPECT_EQ(n.Recipients(), (std::vector<std::string>{"alice", "bob", "carol*"}));
  n.SetRecipients("");
  EXPECT_TRUE(n.Recipients().empty());
  EXPECT_EQ(n.From(), "Quillmarch NX Security Alert from BOX");
}

TEST(CNetSendNotifier, ControlCharactersAreEscaped) {
  // Control characters become caret notation, the code XOR 0x40: 0x1b gives ^[, 0x07 gives ^G and
  // 0x7f gives ^?. The newline is the exception and becomes CR LF.
  EXPECT_EQ(EscapeTerminalText("a\x1b]0;x\x07\nb\x7f"), "a^[]0;x^G\r\nb^?");
}

// A pty listed for a user in a utmp fixture, and a crafted line that leaves
// the device folder.
class Terminals : public ::testing::Test {
 protected:
  void SetUp() override {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt have succeeded.
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    ASSERT_EQ(slave.compare(0, 5, "/dev/"), 0);
    slaveFd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);  // keeps the pty open
    targets.utmpPath = qm::testing::TestRoot() + "/utmp";
    std::ofstream out(targets.utmpPath, std::ios::binary);
    // ut_line holds the device name relative to /dev/, so the five-character prefix checked above
    // is cut off.
    Add(out, "alice", slave.substr(5));
    Add(out, "mallory", "../etc/passwd");
    targets.computerName = "BOX";
    targets.syslog = [this](const std::string& e) { syslogged.push_back(e); };
  }
  void TearDown() override {
    ::close(slaveFd);
    ::close(master);
  }
  // Appends one zero-filled utmp record. strncpy leaves no terminator when a name fills its field,
  // which the utmp format allows.
  static void Add(std::ofstream& out, const std::string& user, const std::string& line) {
    utmp u{};
    u.ut_type = USER_PROCESS;
    std::strncpy(u.ut_user, user.c_str(), sizeof u.ut_user);
    std::strncpy(u.ut_line, line.c_str(), sizeof u.ut_line);
    out.write(reinterpret_cast<const char*>(&u), sizeof u);
  }
  // Collects what arrives on the master side until the address shows up, so a message has to carry
  // it near its end. A wait of 500 ms without data also ends the loop, which keeps a missing
  // message from hanging the test.
  std::string Read() {
    std::string got;
    char buf[512];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      if (got.find("10.0.0.9") != std::string::npos) break;
    }
    return got;
  }
  int master = -1, slaveFd = -1;
  NetMessageTargets targets;
  std::vector<std::string> syslogged;
};

TEST_F(Terminals, UserComputerAndOthers) {
  CNetSendNotifier n("BOX");
  n.SetRecipients("alice;stranger");
  n.Send("<Time>t1</Time><ClientHost>10.0.0.9\x1b[2J</ClientHost>", targets);
  const std::string got = Read();
  EXPECT_NE(got.find("Quillmarch NX Security Alert from BOX"), std::string::npos) << got;
  EXPECT_NE(got.find("Time: t1"), std::string::npos);
  EXPECT_NE(got.find("10.0.0.9^[[2J"), std::string::npos);
  EXPECT_EQ(got.find('\x1b'), std::string::npos);
  ASSERT_EQ(syslogged.size(), 1u);
  // alice has a terminal in utmp, so the one syslog entry is for stranger, who has none.
  EXPECT_EQ(syslogged[0].find("message for stranger from "), 0u);
  // The computer's name reaches every terminal; the crafted line is refused.
  EXPECT_EQ(NetMessageBufferSend("box*", "me", u"x 10.0.0.9", targets), 1);
  EXPECT_EQ(syslogged.size(), 1u);
}

}  // namespace

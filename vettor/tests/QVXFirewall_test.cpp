/*
 * Checks QVXFirewall at two levels. The fixture tests run it on a recording device that keeps each
 * device call as text, a hex code followed by the bytes sent, and compare what TakeCalls returns
 * with the sequence Upload builds. The remaining tests run it on nftables in a network namespace
 * and judge it by whether loopback connections succeed. In both, an address is first added to the
 * firewall's own table and reaches the driver only when the whole table is uploaded.
 */
#include "vettor/QVXFirewall.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/rules/ASHelper.h"
#include "platform/base/text.h"
#include "platform/pfdriver/tests/netns.h"
#include "platform/pfdriver/tests/recording_device.h"

namespace {

using Calls = std::vector<std::string>;

// The first octet lands in the high byte: Ip(192, 168, 1, 10) is 0xC0A8010A. Octets are not
// masked, so a value above 255 would spill into its neighbour.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The calls of one upload of the given entries (hex, without the end entry).
Calls Upload(const std::string& entries) {
  const std::string end = "00 00 00 00 00 00 00 00 02";
  // The order matters: both queries come before any change, the table is replaced while the mode
  // is 0, and mode 2 comes last. The mode travels as a little-endian DWORD, hence 02 00 00 00.
  return {"222040", "222010", "22203C 00 00 00 00", "22200C",
          "22200C " + (entries.empty() ? end : entries + " " + end), "22203C 02 00 00 00"};
}

// The blocked set of a rules document holding these ranges.
std::unique_ptr<ASHelper> BlockedSet(std::u16string* text, const std::string& ranges) {
  *text = qm::Utf8ToUtf16(
      "<FSMappingRules><ExcludeSets><ExcludeSet id=\"blocked\" name=\"Blocked\">" + ranges +
      "</ExcludeSet></ExcludeSets></FSMappingRules>");
  // The document is written into the caller's string, so it still exists while the returned set is
  // in use.
  std::unique_ptr<ASHelper> set;
  ASHelper::InitAddressesSet(set, "blocked", text);
  return set;
}

// Equal start and end describe a single address, which SyncAddresses treats differently from a
// wider range.
std::string Range(const char* start, const char* end) {
  return std::string("<Range><Start>") + start + "</Start><End>" + end + "</End></Range>";
}

class QVXFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fw.Init();
    ASSERT_FALSE(fw.IsClosed());
    // Drops the calls made by Init, so a test compares only the calls it causes itself.
    record->TakeCalls();
  }
  // Declared first because record is copied from it. Members are destroyed in reverse order, so
  // the firewall goes before the recording device.
  qm_test::RecordingDeviceScope recording;
  std::shared_ptr<qm_test::DeviceRecord> record = recording.record;
  QVXFirewall fw;
};

TEST_F(QVXFirewallTest, AnAddressIsNineBytesAndGoesOutOnce) {
  EXPECT_TRUE(fw.AddAddress(Ip(192, 168, 1, 10)));
  fw.UploadTable(false);
  EXPECT_FALSE(fw.AddAddress(Ip(192, 168, 1, 10)));  // the caller uploads only after true
  EXPECT_TRUE(fw.Contains(Ip(192, 168, 1, 10)));
  // The same four octets with the outer two swapped must count as a different address.
  EXPECT_FALSE(fw.Contains(Ip(10, 168, 1, 192)));
  // Four address bytes, first octet first, then four mask bytes and the closing 04 make nine.
  EXPECT_EQ(record->TakeCalls(), Upload("C0 A8 01 0A FF FF FF FF 04"));
  EXPECT_EQ(record->mode, PF_MODE_FILTERING);

  // A second address sends the full table again, in the order of adding, not just the new entry.
  EXPECT_TRUE(fw.AddAddress(Ip(10, 0, 0, 1)));
  fw.UploadTable(false);
  EXPECT_EQ(record->TakeCalls(),
            Upload("C0 A8 01 0A FF FF FF FF 04 0A 00 00 01 FF FF FF FF 04"));
}

TEST_F(QVXFirewallTest, NothingIsSentWithoutEntriesOrDevice) {
  fw.UploadTable(false);
  fw.ClearTable();
  EXPECT_EQ(record->TakeCalls(), Calls{});
  fw.Close();  // an empty table: no upload, only the removal
  EXPECT_TRUE(fw.IsClosed());
  EXPECT_EQ(record->TakeCalls(), Calls{"remove"});
  // Adding still works on a closed firewall; the entry is held in memory and the upload sends
  // nothing.
  EXPECT_TRUE(fw.AddAddress(Ip(1, 2, 3, 4)));
  fw.UploadTable(true);
  std::string status = "kept";
  EXPECT_EQ(fw.GetStatusText(status), S_FALSE);
  EXPECT_EQ(status, "kept");
  EXPECT_EQ(record->TakeCalls(), Calls{});
}

TEST_F(QVXFirewallTest, CloseEmptiesAndRemovesTheDriversTable) {
  // With one entry in the table, Close first uploads the end entry alone and then removes, unlike
  // the close of an empty table.
  fw.AddAddress(Ip(1, 2, 3, 4));
  fw.Close();
  Calls calls = Upload("");
  calls.push_back("remove");
  EXPECT_EQ(record->TakeCalls(), calls);
  EXPECT_TRUE(fw.Entries().empty());
  EXPECT_TRUE(fw.IsClosed());
}

TEST_F(QVXFirewallTest, SyncFollowsTheSetsSingleAddresses) {
  std::u16string text;
  fw.AddAddress(Ip(192, 168, 1, 10));
  fw.AddAddress(Ip(10, 0, 0, 7));
  // 10.0.0.7 lies in a range of the set and stays; 192.168.1.10 goes; the
  // single address 172.16.0.1 comes in.
  auto set = BlockedSet(&text, Range("10.0.0.0", "10.0.0.255") + Range("172.16.0.1", "172.16.0.1"));
  ASSERT_TRUE(set);
  fw.SyncAddresses(set.get());
  EXPECT_EQ(record->TakeCalls(),
            Upload("0A 00 00 07 FF FF FF FF 04 AC 10 00 01 FF FF FF FF 04"));
  fw.SyncAddresses(set.get());  // no change: nothing sent
  fw.SyncAddresses(nullptr);
  EXPECT_EQ(record->TakeCalls(), Calls{});

  // A set of one range of two addresses: the table empties, the end entry
  // alone goes out.
  auto ranges = BlockedSet(&text, Range("10.1.0.1", "10.1.0.2"));
  fw.SyncAddresses(ranges.get());
  EXPECT_EQ(record->TakeCalls(), Upload(""));
  EXPECT_TRUE(fw.Entries().empty());
}

TEST_F(QVXFirewallTest, FilteringNeverStaysOff) {
  fw.AddAddress(Ip(1, 2, 3, 4));
  // A failed query cancels the upload before anything changes.
  for (const DWORD failing : {IOCTL_PF_GET_MODE, IOCTL_PF_GET_COUNT}) {
    record->failing = {failing};
    fw.UploadTable(false);
    const Calls calls = record->TakeCalls();
    // The failing call is itself recorded, so it is the last one: one call when the mode query
    // fails, two when the count query does.
    EXPECT_EQ(calls.back(), failing == IOCTL_PF_GET_MODE ? "222040" : "222010");
    EXPECT_EQ(calls.size(), failing == IOCTL_PF_GET_MODE ? 1u : 2u);
    EXPECT_EQ(record->mode, PF_MODE_FILTERING);
  }
  // A failure once mode 0 was asked for still ends in mode 2.
  for (const DWORD failing : {IOCTL_PF_SET_TABLE, IOCTL_PF_SET_MODE}) {
    record->failing = {failing};
    fw.UploadTable(false);
    const Calls calls = record->TakeCalls();
    // The request for mode 2 goes out even when setting the mode is the very call that fails.
    EXPECT_EQ(calls.back(), "22203C 02 00 00 00");
    EXPECT_EQ(record->mode, PF_MODE_FILTERING);
  }
  // The entries stay and go out with the next upload.
  record->failing.clear();
  fw.UploadTable(false);
  EXPECT_EQ(record->TakeCalls(), Upload("01 02 03 04 FF FF FF FF 04"));
}

TEST_F(QVXFirewallTest, StatusReport) {
  fw.AddAddress(Ip(192, 168, 1, 10));
  fw.AddAddress(Ip(10, 0, 0, 1));
  fw.UploadTable(false);
  record->TakeCalls();
  std::string text = "before\n";
  // The report is appended, so earlier text survives; this is why the string is cleared before the
  // later calls.
  EXPECT_EQ(fw.GetStatusText(text), S_OK);
  EXPECT_EQ(text,
            "before\nDriver version is 0x10000\nCurrent mode is Filtering\nBlocked IPs:\n"
            "192.168.1.10 mask 255.255.255.255\n10.0.0.1 mask 255.255.255.255\n");
  EXPECT_EQ(record->TakeCalls(), (Calls{"222000", "222040", "222010", "222014"}));

  const struct {
    DWORD mode;
    const char* line;
  } modes[] = {{0, "Current mode is Passing\n"}, {1, "Current mode is Blocking\n"},
               {3, "Current mode is Passthru\n"}, {9, "Current mode is Unknown!\n"}};
  for (const auto& m : modes) {
    // Sets the device's mode directly, bypassing the firewall, to reach modes an upload does not
    // leave behind. The value 9 takes the unknown branch.
    record->mode = m.mode;
    text.clear();
    fw.GetStatusText(text);
    EXPECT_NE(text.find(m.line), std::string::npos) << text;
  }
  record->failing = {IOCTL_PF_GET_VERSION, IOCTL_PF_GET_MODE, IOCTL_PF_GET_COUNT};
  text.clear();
  // Failed queries do not fail the report: two leave a line of their own, while a failed count
  // just leaves the address list empty.
  EXPECT_EQ(fw.GetStatusText(text), S_OK);
  EXPECT_EQ(text, "Failed to query version.\nFailed to query mode.\nBlocked IPs:\n");
}

TEST_F(QVXFirewallTest, ConcurrentAddsAllArrive) {
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 4; ++t) {
    // The index t is captured by value because the loop changes it while the threads run. Each
    // thread adds its own 10.t.0.x addresses, so 4 times 50 gives 200 distinct entries.
    threads.emplace_back([this, t] {
      for (std::uint32_t i = 0; i < 50; ++i) {
        if (fw.AddAddress(Ip(10, t, 0, i))) fw.UploadTable(false);
        if (i % 10 == 0) {
          std::string text;
          fw.GetStatusText(text);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fw.Entries().size(), 200u);
  // An upload of an older, shorter table finishing last would leave fewer than 200 here.
  EXPECT_EQ(record->table.size(), 200u);
  EXPECT_EQ(record->mode, PF_MODE_FILTERING);
}

// The real driver in a network namespace of the test's own.
TEST(QVXFirewallNftables, BlockedClientsCannotConnect) {
  bool skipped = false;
  std::string why;
  // Checks inside the body report through c, and their failures come back as one string, empty
  // when all held.
  const std::string failures = qm_test::RunInNetworkNamespace(
      [](qm_test::ChildChecks& c) {
        std::uint16_t port = 0;
        const int listener = qm_test::LoopbackListener(&port);
        c.Check(listener >= 0, "listener");
        // Without this baseline, a connection that fails for another reason would pass for a
        // block.
        c.Check(qm_test::ConnectsFrom("127.0.0.2", port), "127.0.0.2 connects before any block");
        QVXFirewall fw;
        fw.Init();
        if (fw.IsClosed()) c.Skip("nftables cannot be used in a network namespace here");

        fw.AddAddress(Ip(127, 0, 0, 2));
        fw.UploadTable(false);
        c.Check(!qm_test::ConnectsFrom("127.0.0.2", port), "127.0.0.2 connects once blocked");
        // A neighbouring address still connects, so the block covers the listed address and not
        // all of loopback.
        c.Check(qm_test::ConnectsFrom("127.0.0.3", port), "127.0.0.3 cannot connect");
        std::string text;
        c.Check(fw.GetStatusText(text) == S_OK, "status result");
        c.Check(text == "Driver version is 0x10000\nCurrent mode is Filtering\nBlocked IPs:\n"
                        "127.0.0.2 mask 255.255.255.255\n",
                "status text: " + text);

        std::u16string rules;
        auto set = BlockedSet(&rules, Range("127.0.0.4", "127.0.0.4"));
        fw.SyncAddresses(set.get());
        c.Check(qm_test::ConnectsFrom("127.0.0.2", port), "127.0.0.2 still blocked after the sync");
        c.Check(!qm_test::ConnectsFrom("127.0.0.4", port), "127.0.0.4 not blocked after the sync");

        fw.Close();
        c.Check(qm_test::ConnectsFrom("127.0.0.4", port), "127.0.0.4 blocked after close");
        ::close(listener);
      },
      &skipped, &why);
  if (skipped) GTEST_SKIP() << why;
  EXPECT_EQ(failures, "");
}

TEST(QVXFirewallNftables, AbsentWithoutNetworkAdministration) {
  bool skipped = false;
  std::string why;
  const std::string failures = qm_test::RunInNetworkNamespace(
      [](qm_test::ChildChecks& c) {
        // The group is changed first, because a process that has given up uid 0 may no longer
        // change it. On Linux, leaving uid 0 also clears the effective capabilities.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
          c.Check(false, "cannot drop to uid 65534");
          return;
        }
        QVXFirewall fw;
        fw.Init();
        c.Check(fw.IsClosed(), "the driver opened without CAP_NET_ADMIN");
        // After an Init that found no driver, adding and uploading must remain harmless calls, and
        // the status leaves the text empty.
        fw.AddAddress(Ip(127, 0, 0, 2));
        fw.UploadTable(true);
        std::string text;
        c.Check(fw.GetStatusText(text) == S_FALSE && text.empty(), "status of an absent driver");
      },
      &skipped, &why);
  if (skipped) GTEST_SKIP() << why;
  EXPECT_EQ(failures, "");
}

}  // namespace

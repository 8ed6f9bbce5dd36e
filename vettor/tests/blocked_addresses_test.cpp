// The blocked-address sets: automatic blocking with its counter, the
// administrators' blocks, releases and the driver-table mirror, and the
// updater's ticks.
#include "vettor/blocked_addresses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Common/rules/xml_text.h"
#include "platform/pfdriver/tests/netns.h"
#include "vettor/QVXFirewall.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"

namespace {

// The tests run BlockedAddresses on a rules document held in memory, with hooks for the policy,
// the clock and the reload, so that time and settings change between two calls without waiting. A
// spy in place of the packet filter records what is mirrored to it and in which order. CBASUpdater
// is then run on real timers and ApplyInstallOptions on registry values. The last test repeats the
// block and its release against the kernel's own filter, with real connections.
constexpr std::time_t kNow = 1'700'000'000;

// The one range is wide and has release_hours 0. It lets tests try an address that is already
// covered, and it must stay when expired blocks are released.
const char* kDoc =
    "<FSMappingRules><Events/><AllowEvents/><Classifiers/><ExcludeSets>"
    "<ExcludeSet id=\"blocked\" name=\"Blocked\">"
    "<Range><Start>1.2.0.0</Start><End>1.2.255.255</End><put_time>0</put_time>"
    "<release_hours>0</release_hours><notify>1</notify></Range>"
    "</ExcludeSet>"
    "<ExcludeSet id=\"prevblocked\" name=\"Previously Blocked\"/>"
    "</ExcludeSets><Preferences/></FSMappingRules>";

// Keeps both the state (table) and the history (ops), since some tests ask what is mirrored and
// others how many operations it took.
class SpyFilter : public AddressFilter {
 public:
  bool closed = false;
  std::set<std::uint32_t> table;
  std::vector<std::string> ops;
  bool IsClosed() override { return closed; }
  bool AddAddress(std::uint32_t a) override {
    // A repeated address is refused and leaves no entry in ops, so ops shows real changes only.
    if (!table.insert(a).second) return false;
    ops.push_back("add " + ASRange::CRange::AddressText(a));
    return true;
  }
  void UploadTable(bool) override { ops.push_back("upload"); }
  void SyncAddresses(const ASHelper* set) override {
    ops.push_back("sync");
    table.clear();
    if (!set) return;
    for (const auto& r : set->GetRanges()) {
      // Only single addresses enter the table, so the document's wide range never shows up in it.
      // A null set leaves the table empty.
      if (r.Start == r.End) table.insert(r.Start);
    }
  }
  void ClearTable() override {
    ops.push_back("clear");
    table.clear();
  }
};

std::string Intrusion(const std::string& client, int blockingType = 5, const std::string& forced = "",
                      int releaseHours = 0) {
  std::string t = "<INTRUSION_EVENT><ClientHost>" + client + "</ClientHost><BlockingTypeDW>" +
                  std::to_string(blockingType) + "</BlockingTypeDW>";
  // An empty value leaves the element out altogether, which is how an event that is not forced
  // looks.
  if (!forced.empty()) t += "<auto_block_ip>" + forced + "</auto_block_ip>";
  return t + "<release_hours>" + std::to_string(releaseHours) + "</release_hours></INTRUSION_EVENT>";
}

// The hooks read the fixture's members at each call, so a test changes now, policy or basLimit and
// the next call sees it. The sets are declared last and so destroyed first, while the members
// their hooks refer to still exist.
class BlockedAddressesTest : public ::testing::Test {
 protected:
  std::u16string text = qm::Utf8ToUtf16(kDoc);
  std::time_t now = kNow;
  BlockedAddresses::Policy policy;
  std::shared_ptr<SpyFilter> filter = std::make_shared<SpyFilter>();
  int reloads = 0;
  std::int32_t basLimit = 48, basNotify = 1;
  std::unique_ptr<BlockedAddresses> sets;

  void SetUp() override {
    policy.passive = false;
    policy.autoBlock = true;
    BlockedAddresses::Hooks hooks;
    hooks.policy = [this] { return policy; };
    hooks.reload = [this] { ++reloads; };
    hooks.counterValues = [this](std::int32_t& limit, std::int32_t& notify) {
      limit = basLimit;
      notify = basNotify;
    };
    hooks.clock = [this] { return now; };
    // Blocks are written back into this text, so it must outlive the sets, and a test that wants a
    // fresh start must restore it.
    hooks.rulesText = &text;
    sets = std::make_unique<BlockedAddresses>(filter, std::move(hooks));
    ASSERT_EQ(sets->InitAddressesSets(false, nullptr), S_OK);
    // Drops whatever the set-up itself recorded, so a test sees only its own operations.
    filter->ops.clear();
  }
  // Finds an entry for exactly this address; one that is merely inside a wider range gives null.
  const ASRange::CRange* Find(std::uint32_t address) {
    // Static so that the returned pointer stays valid after the return, but only until the next
    // call of Find replaces the list.
    static ASHelper::Ranges last;
    last = sets->Blocked();
    for (const auto& r : last) {
      if (r.Start == address && r.End == address) return &r;
    }
    return nullptr;
  }
};

const std::uint32_t kClient = ParseDottedIPv4("10.9.8.7");

TEST(ParseDottedIPv4, OnlyFourDecimalOctets) {
  // The first octet is the highest byte: 192, 168, 1, 10 are C0, A8, 01, 0A. Text that is not an
  // address gives 0, so 0 cannot stand for a real one.
  EXPECT_EQ(ParseDottedIPv4("192.168.1.10"), 0xC0A8010Au);
  for (const char* bad : {"999.1.1.1", "1.2.3", "1.2.3.4.5", "", "a.b.c.d", "1.2.3.4 ", "::1"}) {
    EXPECT_EQ(ParseDottedIPv4(bad), 0u) << bad;
  }
}

TEST_F(BlockedAddressesTest, CounterBlocksAtTheThirdAttemptWithinTheWindow) {
  policy.basCount = 3;
  policy.basTimeDiff = 60;
  // The attempts fall at 0, 20 and 40 seconds, all within the 60 second window, so the third
  // reaches basCount.
  for (int i = 0; i < 2; ++i) {
    sets->AutoBlock(Intrusion("10.9.8.7").c_str());
    now += 20;
    EXPECT_EQ(Find(kClient), nullptr);
  }
  sets->AutoBlock(Intrusion("10.9.8.7", 5, "", 3).c_str());
  const auto* r = Find(kClient);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->release_hours, 48);  // BASLimit and BASNotify replace the rule's values
  EXPECT_EQ(r->notify, 1);
  EXPECT_EQ(reloads, 1);
  // Written into the document.
  EXPECT_NE(qm::Utf16ToUtf8(text).find("10.9.8.7"), std::string::npos);
  // Already blocked: nothing more.
  sets->AutoBlock(Intrusion("10.9.8.7").c_str());
  EXPECT_EQ(reloads, 1);
}

TEST_F(BlockedAddressesTest, Table) {
  struct Case {
    const char* name;
    BlockedAddresses::Policy policy;
    std::string text;
    bool blocked;
    std::int32_t hours;
    std::vector<std::string> ops;
    int reloads;
  };
  BlockedAddresses::Policy counterOff{false, false, false, 0, 0};
  // A count of 1 blocks at the first attempt.
  BlockedAddresses::Policy filterOn{false, true, true, 1, 0};
  BlockedAddresses::Policy passive{true, true, true, 1, 0};
  // A forced block works with the counter off and keeps the event's own 7 hours, while a counted
  // one gets the 48 of basLimit. In the last row the wide range already covers the client: the set
  // and the document stay as they are, but the packet filter, which holds no ranges, still gets
  // the single address.
  const Case cases[] = {
      {"counter 0, not forced", counterOff, Intrusion("10.9.8.7"), false, 0, {}, 0},
      {"counter 0, forced", counterOff, Intrusion("10.9.8.7", 4, "yes", 7), true, 7, {}, 1},
      {"forced is exact", counterOff, Intrusion("10.9.8.7", 4, "Yes", 7), false, 0, {}, 0},
      {"quirky address", filterOn, Intrusion("999.1.1.1", 4, "yes", 7), false, 0, {}, 0},
      {"passive", passive, Intrusion("10.9.8.7", 4, "yes", 7), false, 0, {}, 0},
      {"packet filter: one upload, then reload", filterOn, Intrusion("10.9.8.7"), true, 48,
       {"add 10.9.8.7", "upload"}, 1},
      {"inside a wider range, type 2", filterOn, Intrusion("1.2.3.4", 2), false, 0,
       {"add 1.2.3.4", "upload"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again for each row to build new sets on the filter and text restored at the end of
    // the previous pass.
    SetUp();
    // Must come after SetUp, which overwrites two of the policy's members.
    policy = c.policy;
    sets->AutoBlock(c.text.c_str());
    const auto* r = Find(ParseDottedIPv4(fnGetXmlValueSz(c.text.c_str(), "ClientHost", false)));
    EXPECT_EQ(r != nullptr, c.blocked);
    if (r) {
      EXPECT_EQ(r->release_hours, c.hours);
    }
    EXPECT_EQ(filter->ops, c.ops);
    EXPECT_EQ(reloads, c.reloads);
    filter = std::make_shared<SpyFilter>();
    reloads = 0;
    // The previous row may have written its block into the text; without this the next one would
    // start with the client already blocked.
    text = qm::Utf8ToUtf16(kDoc);
  }
}

TEST_F(BlockedAddressesTest, AdministratorsBlocks) {
  EXPECT_FALSE(sets->BlockAddress(0, 1, 0));
  EXPECT_FALSE(sets->BlockAddress(ParseDottedIPv4("1.2.9.9"), 1, 0));  // inside the range
  // The second argument is the block's length in hours and the third its notify flag. A second
  // block of the same address is refused, unlike an equal range below, which is reported as
  // success.
  EXPECT_TRUE(sets->BlockAddress(kClient, 5, 1));
  EXPECT_FALSE(sets->BlockAddress(kClient, 5, 1));
  ASRange::CRange wide;
  wide.Start = ParseDottedIPv4("20.0.0.0");
  wide.End = ParseDottedIPv4("20.0.0.9");
  // Switched on only after the single address was blocked, so the empty ops list below speaks for
  // the range alone.
  policy.filterBlock = true;
  EXPECT_TRUE(sets->BlockRange(wide));
  const std::size_t count = sets->Blocked().size();
  EXPECT_TRUE(sets->BlockRange(wide));  // an equal range is there: not added again
  EXPECT_EQ(sets->Blocked().size(), count);
  EXPECT_TRUE(filter->ops.empty());      // a wider range leaves the packet filter alone
  EXPECT_FALSE(sets->IsNotBlocked("20.0.0.5"));
  EXPECT_TRUE(sets->IsNotBlocked("20.0.0.10"));
  // After Free new blocks are refused, and every address asked about counts as not blocked, even
  // one that was covered before.
  sets->Free();
  EXPECT_FALSE(sets->BlockAddress(ParseDottedIPv4("30.0.0.1"), 1, 0));
  EXPECT_TRUE(sets->IsNotBlocked("20.0.0.5"));
}

TEST_F(BlockedAddressesTest, ReleaseMovesExpiredBlocksOnce) {
  policy.filterBlock = true;
  ASSERT_TRUE(sets->BlockAddress(kClient, 1, 0));
  filter->ops.clear();
  // The block lasts one hour: at 3599 seconds it stays, at 3600 it is released.
  now += 3599;
  sets->ReleaseExpiredAddresses();  // nothing expired: nothing changes
  EXPECT_TRUE(filter->ops.empty());
  // Still zero after BlockAddress as well: an administrator's block does not call the reload hook
  // by itself.
  EXPECT_EQ(reloads, 0);
  now += 1;
  sets->ReleaseExpiredAddresses();
  EXPECT_EQ(Find(kClient), nullptr);
  const auto prev = sets->PrevBlocked();
  // One entry only: the document's range has put_time 0 but no release hours, so it is not taken
  // for expired.
  ASSERT_EQ(prev.size(), 1u);
  EXPECT_EQ(prev[0].Start, kClient);
  // The filter is brought up to date by one sync of the whole set, not address by address.
  EXPECT_EQ(filter->ops, std::vector<std::string>{"sync"});
  EXPECT_EQ(filter->table.count(kClient), 0u);
  EXPECT_EQ(reloads, 1);
}

TEST_F(BlockedAddressesTest, SyncFollowsThePolicy) {
  // Blocked while the packet filter is not in use, so the address reaches the table only through
  // the sync below.
  ASSERT_TRUE(sets->BlockAddress(kClient, 0, 0));
  policy.filterBlock = true;
  sets->SyncDriverTable();
  EXPECT_EQ(filter->table, std::set<std::uint32_t>{kClient});
  // With the policy off a sync empties the table, so no address stays blocked in the filter. A
  // closed filter is not touched at all.
  policy.filterBlock = false;
  sets->SyncDriverTable();
  EXPECT_TRUE(filter->table.empty());
  filter->closed = true;
  filter->ops.clear();
  sets->SyncDriverTable();
  EXPECT_TRUE(filter->ops.empty());
}

TEST(CBASUpdater, OptionsOnceThenReleasesOnTimerAndReset) {
  std::atomic<int> options{0}, releases{0};
  // The period is in milliseconds, but the first wait is a negative count of 100 ns units, which
  // means a time relative to now.
  CBASUpdater updater({[&](HANDLE) { ++options; }, [&] { ++releases; }}, 100, -1000000 /* 100 ms */);
  ASSERT_EQ(updater.Init(), S_OK);
  auto waitFor = [](const std::function<bool()>& done) {
    // Waits at most 400 times 5 ms, about 2 s, enough for three ticks 100 ms apart.
    for (int i = 0; i < 400 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
  };
  EXPECT_TRUE(waitFor([&] { return releases >= 3; }));  // first tick, then periodic
  EXPECT_EQ(updater.stop(CBASUpdater::kStopMs), S_OK);
  EXPECT_EQ(options, 1);
  // A second stop finds nothing running and says so with an error instead of waiting.
  EXPECT_EQ(updater.stop(CBASUpdater::kStopMs), E_UNEXPECTED);
}

TEST(CBASUpdater, ResetReleasesAtOnce) {
  std::atomic<int> releases{0};
  // The first tick is due after 5 s and the period is 15 minutes, while the loop below gives up
  // after about 2 s. A release seen there can therefore come only from Reset. The options callback
  // may be null.
  CBASUpdater updater({nullptr, [&] { ++releases; }}, 900000, -50000000);
  ASSERT_EQ(updater.Init(), S_OK);
  updater.Reset();
  for (int i = 0; i < 400 && releases == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(updater.stop(CBASUpdater::kStopMs), S_OK);
}

// The installation options act once: OWA mode through the rule maps with a
// reload, the import only in training mode with the engine on and a usable
// path; both values are deleted, the path stays.
TEST(InstallOptions, ActOnceAndAreDeleted) {
  struct Case {
    std::int32_t mode;
    std::string path;
    std::vector<std::string> expected;
  };
  // Mode 2 is the training mode, the only one here that imports. The path of 519 characters is too
  // long to be used and the empty one names nothing, so both leave only the mode change and its
  // reload.
  const Case cases[] = {
      {2, "/var/log/web", {"owa 1", "reload", "import /var/log/web"}},
      {1, "/var/log/web", {"owa 1", "reload"}},
      {2, std::string(519, 'p'), {"owa 1", "reload"}},
      {2, "", {"owa 1", "reload"}},
  };
  for (const Case& c : cases) {
    qm::registry::RegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", KEY_ALL_ACCESS),
              ERROR_SUCCESS);
    key.SetDword("inst_OWAMode", 1);
    // The import is expected with 0 stored here, so it is not a value of 1 that asks for it.
    key.SetDword("inst_Import", 0);
    key.SetString("pathToIISLog", c.path);
    std::vector<std::string> calls;
    InstallOptionHooks hooks;
    hooks.owaMode = [&](bool on) {
      calls.push_back(on ? "owa 1" : "owa 0");
      return true;
    };
    hooks.reload = [&] { calls.push_back("reload"); };
    hooks.startImport = [&](const std::string& folder) { calls.push_back("import " + folder); };
    hooks.mode = [&] { return c.mode; };
    hooks.engineSwitch = [] { return 1; };
    ApplyInstallOptions(hooks);
    EXPECT_EQ(calls, c.expected) << c.mode << " " << c.path.size();
    DWORD value = 0;
    EXPECT_NE(key.QueryDword("inst_OWAMode", &value), ERROR_SUCCESS);
    EXPECT_NE(key.QueryDword("inst_Import", &value), ERROR_SUCCESS);
    std::string path;
    EXPECT_EQ(key.QueryString("pathToIISLog", &path), ERROR_SUCCESS);
    calls.clear();
    // Both values are gone by now, so a second start must make no calls even though the path is
    // still there.
    ApplyInstallOptions(hooks);  // nothing left to do
    EXPECT_TRUE(calls.empty());
  }
}

// The real packet filter in a network namespace of the test's own: a blocked
// client's connections are dropped by the kernel until its block expires.
TEST(BlockedAddressesNftables, BlockedUntilReleased) {
  bool skipped = false;
  std::string why;
  // The checks are collected as text inside the namespace and compared with an empty string
  // afterwards, so one failure does not hide the later ones.
  const std::string failures = qm_test::RunInNetworkNamespace(
      [](qm_test::ChildChecks& c) {
        std::uint16_t port = 0;
        const int listener = qm_test::LoopbackListener(&port);
        c.Check(listener >= 0, "listener");
        g_Firewall.Init();
        if (g_Firewall.IsClosed()) c.Skip("nftables cannot be used in a network namespace here");
        std::u16string text = qm::Utf8ToUtf16(kDoc);
        std::time_t now = kNow;
        int reloads = 0;
        // No counterValues hook is needed: the only block here is forced and takes its length from
        // the event.
        BlockedAddresses::Hooks hooks;
        hooks.policy = [] { return BlockedAddresses::Policy{false, false, true, 1, 0}; };
        hooks.reload = [&] { ++reloads; };
        hooks.clock = [&] { return now; };
        hooks.rulesText = &text;
        BlockedAddresses sets(ServiceFirewall(), std::move(hooks));
        sets.InitAddressesSets(false, nullptr);
        sets.AutoBlock(Intrusion("127.0.0.2", 4, "yes", 1).c_str());
        // The text of each check names the failure, not the condition: it is reported when the
        // condition is false.
        c.Check(!qm_test::ConnectsFrom("127.0.0.2", port), "127.0.0.2 connects once blocked");
        // A second client that is not blocked shows that the listener still answers and that the
        // filter drops by address.
        c.Check(qm_test::ConnectsFrom("127.0.0.3", port), "127.0.0.3 cannot connect");
        // Two steps of 1800 seconds: after the first, half of the one hour block is left; the
        // second reaches 3600 and releases it.
        now += 1800;
        sets.ReleaseExpiredAddresses();  // nothing expired
        // The one reload counted so far came from the block itself.
        c.Check(reloads == 1, "a tick with nothing expired reloaded");
        c.Check(!qm_test::ConnectsFrom("127.0.0.2", port), "127.0.0.2 released early");
        now += 1800;
        sets.ReleaseExpiredAddresses();
        c.Check(reloads == 2, "no reload after the release");
        c.Check(sets.PrevBlocked().size() == 1, "not in prevblocked");
        c.Check(qm_test::ConnectsFrom("127.0.0.2", port), "127.0.0.2 still blocked after the release");
        g_Firewall.Close();
        ::close(listener);
      },
      &skipped, &why);
  if (skipped) GTEST_SKIP() << why;
  EXPECT_EQ(failures, "");
}

}  // namespace

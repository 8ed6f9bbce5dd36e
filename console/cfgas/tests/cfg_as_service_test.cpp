// The address-set sheet, import and export against the service's own
// administration class in another process, over the local socket: what they
// write is read back from the server's rules document.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/rules/CMappingModel.h"
#include "console/CfgASPages.h"
#include "console/CfgASRange.h"
#include "console/CfgASRecords.h"
#include "console/requests/tests/published_rules.h"
#include "console/policy/tests/service_process.h"
#include "console/tests/recording_sheet.h"
#include "platform/mmc/property_page.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace Helpers_CfgAs;

using console_test::RecordingSheetCallback;

// Gives each test a service process of its own and an administration object connected to it.
// Sets() and SetOf() build a new CAS on every call, so they show what the server holds at that
// moment and not what a test's own CAS remembers.
class AddressSetService : public admin_test::LoggedTest {
 protected:
  void SetUp() override {
    LoggedTest::SetUp();
    const char* root = std::getenv("QUILLMARCH_ROOT");
    folder = root ? root : "/tmp";
    // The published rules are set up before the service starts and, in TearDown, removed only
    // after it has stopped, so they are there for the whole life of the process.
    proxy = std::make_unique<PublishedRules>();
    service = std::make_unique<ServiceProcess>();
    ASSERT_TRUE(service->ready());
    ASSERT_EQ(admin.GetAdminConfig(&local), S_OK);
  }
  void TearDown() override {
    service.reset();
    proxy.reset();
    LoggedTest::TearDown();
  }
  // The server's sets as "id:name:description:ranges" lines.
  std::vector<std::string> Sets() {
    CAS cas(&admin);
    // Called for its effect before Sets() is read; the count itself is not used.
    cas.GetTotalRecords();
    std::vector<std::string> out;
    for (const CASDef& d : cas.Sets()) {
      std::string line = d.id + ":" + d.name + ":" + d.description + ":";
      for (const auto& r : d.ranges) line += " " + r.GetStartText() + "-" + r.GetEndText();
      out.push_back(line);
    }
    return out;
  }
  CASDef SetOf(const std::string& id) {
    CAS cas(&admin);
    cas.GetTotalRecords();
    for (const CASDef& d : cas.Sets())
      if (d.id == id) return d;
    // ADD_FAILURE marks the test as failed but lets it go on, since a function that returns a
    // value cannot use the fatal assertions; the caller then gets an empty set.
    ADD_FAILURE() << "no set " << id;
    return {};
  }

  std::unique_ptr<PublishedRules> proxy;
  std::unique_ptr<ServiceProcess> service;
  qm::ui::testing::UiTestEnvironment ui;
  CONNECTINFO local;
  CIDSAdminConfig admin;
  std::string folder;
};

// Covers both forms of the sheet: the addresses page alone, which adds a range, and the
// administrator's form, where the general page renames a set.
TEST_F(AddressSetService, SheetsStoreTheSetOnTheServer) {
  const std::vector<std::string> before = Sets();
  ASSERT_EQ(before.size(), 3u);
  // Outside administrator mode: the addresses page alone applies the set.
  {
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    int notified = 0;
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([&](LPARAM) { ++notified; });
    ASSERT_EQ(AddAddressSetPages(callback.get(), handle, SetOf("internal"), &local, false), S_OK);
    auto sheet = callback->TakeSheet();
    ASSERT_TRUE(sheet->Create());
    ui.host.Script(IDD_AS_RANGE_TRUSTED, [](qm::ui::Dialog& d) {
      d.Item<qm::ui::IpAddress>(IDC_AS_FROM)->SetAddress(0xC0A80101);
      d.Item<qm::ui::IpAddress>(IDC_AS_TO)->SetAddress(0xC0A80109);
      d.Item<qm::ui::Button>(IDOK)->UserClick();
    });
    // Page 0 is the addresses page here because the last argument of AddAddressSetPages was false;
    // with true, as further down, page 0 is the general page.
    sheet->GetPage(0)->item<qm::ui::Button>(IDC_AS_ADD)->UserClick();
    ASSERT_TRUE(sheet->UserOk());
    EXPECT_EQ(notified, 1);
  }
  // The new range is appended after the one the set already had, and the name and description stay
  // as they were.
  EXPECT_EQ(Sets()[0], "internal:Internal:Trusted IP Addresses: 10.0.0.0-10.255.255.255 "
                       "192.168.1.1-192.168.1.9");
  // Administrator mode: the general page renames a set of the administrator's.
  CAS cas(&admin);
  CASDef office;
  office.id = "office";
  office.name = "Office";
  office.description = "Front desk";
  ASSERT_TRUE(cas.AddItem(&office, true));
  {
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([](LPARAM) {});
    ASSERT_EQ(AddAddressSetPages(callback.get(), handle, SetOf("office"), &local, true), S_OK);
    auto sheet = callback->TakeSheet();
    ASSERT_TRUE(sheet->Create());
    // Only the name is typed over, so the description has to come back from the server unchanged.
    sheet->GetPage(0)->item<qm::ui::Edit>(IDC_AS_NAME)->UserType("Back office");
    ASSERT_TRUE(sheet->UserOk());
  }
  // The added set is the last in the server's list, and it had no ranges, so its line ends at the
  // colon.
  EXPECT_EQ(Sets().back(), "office:Back office:Front desk:");
  // Neither sheet may have raised a message box on the way.
  EXPECT_TRUE(ui.pickers.messageBoxes.empty());
}

// Import is tried twice: with the file just exported, which must change nothing, and with a file
// whose set ID is already known, which must merge.
TEST_F(AddressSetService, ExportThenImportChangesNothingAndKnownIdsMerge) {
  CAS cas(&admin);
  CASDef office;
  office.id = "office";
  office.name = "Office";
  office.description = "Front desk";
  ASRange::CRange r;
  r.Start = 0x0A0A0A01;
  r.End = 0x0A0A0A05;
  r.put_time = 0;
  r.release_hours = 0;
  r.notify = 0;
  office.ranges = {r};
  ASSERT_TRUE(cas.AddItem(&office, true));
  const std::vector<std::string> before = Sets();
  // The three sets that the server starts with, and the one just added.
  ASSERT_EQ(before.size(), 4u);

  const std::string path = folder + "/sets.xml";
  {
    // Opening for writing creates the file or empties one left by an earlier run, so the model
    // starts from a known state.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fclose(f);
    // The model lives only in this block, so it is gone before the next block opens the same file
    // for reading.
    CMappingModel doc(path.c_str(), false, CMappingModel::kLoadFromFile | CMappingModel::kSaveToFile);
    // The file must hold a rules root before sets can be appended.
    doc.Document().loadXML("<FSMappingRules type=\"IIS\"><ExcludeSets/></FSMappingRules>");
    ASSERT_TRUE(cas.Export(doc));
  }
  {
    CMappingModel doc(path.c_str(), false, CMappingModel::kLoadFromFile);
    // All four sets were exported, the server's own three as well as the added one.
    EXPECT_EQ(doc.GetExcludeSetsNodes().length(), 4);
    ASSERT_EQ(cas.Import(doc), S_OK);
  }
  // Every ID and range in the file is already on the server, so the import may neither duplicate a
  // set nor repeat a range.
  EXPECT_EQ(Sets(), before);

  // Another server's file: its "OFFICE" set only adds its new range.
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    const char text[] =
        "<FSMappingRules><ExcludeSets><ExcludeSet id=\"OFFICE\" name=\"Elsewhere\" description=\"x\">"
        "<Range><Start>10.10.10.1</Start><End>10.10.10.5</End></Range>"
        "<Range><Start>10.10.10.9</Start><End>10.10.10.9</End></Range>"
        "</ExcludeSet></ExcludeSets></FSMappingRules>";
    // One byte less than the array, so the string's terminating null does not end up in the file.
    std::fwrite(text, 1, sizeof text - 1, f);
    std::fclose(f);
    CMappingModel doc(path.c_str(), false, CMappingModel::kLoadFromFile);
    ASSERT_EQ(cas.Import(doc), S_OK);
  }
  const std::vector<std::string> after = Sets();
  ASSERT_EQ(after.size(), 4u);
  // The set keeps its own ID, name and description; "OFFICE", "Elsewhere" and "x" from the file
  // are not taken over, and the new range follows the existing one.
  EXPECT_EQ(after[3], "office:Office:Front desk: 10.10.10.1-10.10.10.5 10.10.10.9-10.10.10.9");
}

}  // namespace

// The Requests node and the HTTP-method sheet against the service's own
// administration class in another process, with the built-in rules: what
// the pages and the node write is read back from the service's document.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Common/admin/tests/admin_test_support.h"
#include "Common/foundation/util.h"
#include "console/CfgRequest.h"
#include "console/IDS.h"
#include "console/policy/tests/service_process.h"
#include "console/requests/RuleMapTemplates.h"
#include "console/requests/tests/published_rules.h"
#include "console/tests/fake_console.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"
#include "platform/mmc/property_page.h"
#include "platform/registry/registry.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using namespace RequestElemMap;
using console_test::FakeConsole;

// Runs the Requests node and its sheets against a service in a separate process and reads the
// method weights back from the document that the service saved, not from the console's memory. The
// fixture publishes the rules, starts the service and keeps a node, a fake console and a scripted
// user interface. Data goes from the node's list through the pages of the chosen row into a sheet;
// accepting the sheet puts a value into params, which a test hands to the node's property change
// as the console would. Small recorders take the place of the console's header and sheet callback.
// Administrator mode has to be set before the process first asks for it.
class ColumnRecorder final : public qm::ComObject<IHeaderCtrl> {
 public:
  // Kept in the order of insertion and as UTF-8, so a test can compare them with plain literals.
  std::vector<std::string> titles;
  HRESULT InsertColumn(int, LPCWSTR title, int, int) override {
    titles.push_back(qm::Utf16ToUtf8(title));
    return S_OK;
  }
  HRESULT DeleteColumn(int) override { return S_OK; }
  HRESULT SetColumnText(int, LPCWSTR) override { return S_OK; }
  HRESULT GetColumnText(int, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT SetColumnWidth(int, int) override { return S_OK; }
  HRESULT GetColumnWidth(int, int*) override { return E_NOTIMPL; }
};

// Collects the pages instead of building a sheet. The pointers are raw: whoever reads them must
// pass each page to a PropertySheet or delete it.
class RecordingSheetCallback final : public qm::ComObject<IPropertySheetCallback> {
 public:
  std::vector<CSnapInPropertyPage*> pages;
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    // A page that is no CSnapInPropertyPage would be stored as null by this cast.
    pages.push_back(dynamic_cast<CSnapInPropertyPage*>(page));
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};

class RequestsService : public admin_test::LoggedTest {
 protected:
  // The order matters: the folder and the shared rules must exist before the service starts,
  // because it reads its rules from that block.
  void SetUp() override {
    LoggedTest::SetUp();
    ::mkdir((qm::RuntimeRoot() + "/rules").c_str(), 0700);
    rules = std::make_unique<PublishedRules>();
    pid = StartAdminService();
    ASSERT_GT(pid, 0);
  }
  void TearDown() override {
    // The sheet goes first, while the service and the log are still there for whatever its pages
    // do on closing.
    sheet.reset();
    StopAdminService(pid);
    LoggedTest::TearDown();
  }
  // Reads one cell as the result pane would, asking for text and image together. Meant for
  // existing rows: it expects success and image 13 in each of them.
  std::string Cell(int row, int column) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR | RDI_IMAGE;
    item.nIndex = row;
    item.nCol = column;
    EXPECT_EQ(node.GetChildColumnInfo(&item), S_OK);
    EXPECT_EQ(item.nImage, 13);
    return qm::Utf16ToUtf8(item.str);
  }
  // Opens the sheet of a row as the console does.
  void OpenRow(int row) {
    // The node picks the pages by its current row, so the row is set before the pages are
    // requested.
    node.m_nCurrentRow = row;
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    ASSERT_EQ(node.CreatePropertyPages(callback.get(), handle, nullptr, CCT_RESULT), S_OK);
    sheet = std::make_unique<qm::ui::PropertySheet>("");
    // Ownership of each raw page passes to the sheet here; the callback's list must not be used to
    // delete them afterwards.
    for (auto* page : callback->pages) sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(page));
    ASSERT_TRUE(sheet->Create());
  }
  // The snap-in object the commands get (made on first use: making it reads
  // the console's mode).
  CSnapInObjectRootBase* Root() {
    if (!data) {
      CComPtr<CIDS> made = qm::MakeComObject<CIDS>();
      // The member holds the reference, so the raw pointer returned below stays valid for the rest
      // of the test.
      data = static_cast<IComponentData*>(made.get());
      EXPECT_EQ(data->Initialize(static_cast<IConsole2*>(console.get())), S_OK);
    }
    // The downcast holds because data is filled only above, from a CIDS.
    return static_cast<CIDS*>(data.get());
  }

  // TearDown stops the service before members are destroyed, so the shared rules outlive the
  // process that uses them.
  std::unique_ptr<PublishedRules> rules;
  pid_t pid = -1;
  qm::ui::testing::UiTestEnvironment ui;
  // A reference to the live list, so message boxes shown later appear in it; it has to follow ui,
  // which it is bound to.
  std::vector<qm::ui::MessageBoxRequest>& boxes = ui.pickers.messageBoxes;
  CComPtr<FakeConsole> console = qm::MakeComObject<FakeConsole>();
  CComPtr<IComponentData> data;
  // The node is given this object's address, so it is declared before the node and destroyed after
  // it.
  CONNECTINFO local;
  CIDSCfgRequest node{&local};
  std::vector<LPARAM> params;
  LONG_PTR handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
  std::unique_ptr<qm::ui::PropertySheet> sheet;
};

TEST_F(RequestsService, NormalModeListsTheFourRequestMaps) {
  ASSERT_TRUE(isNotAdminMode());
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(console->pane->itemCount, 4);
  // Masking leaves the one style bit under test, whatever other styles were added.
  EXPECT_EQ(console->pane->viewStyleAdded & MMC_NOSORTHEADER, MMC_NOSORTHEADER);
  std::vector<std::string> names;
  for (int r = 0; r < 4; ++r) names.push_back(Cell(r, 0));
  EXPECT_EQ(names, (std::vector<std::string>{"HTTP Methods", "URL Paths", "Parameters",
                                             "HTTP Request Headers"}));
  auto header = qm::MakeComObject<ColumnRecorder>();
  ASSERT_EQ(node.PopulateColumns(header.get()), S_OK);
  EXPECT_EQ(header->titles, (std::vector<std::string>{"Name"}));

  RESULTDATAITEM beyond{};
  beyond.mask = RDI_STR;
  // With four rows the valid indexes are 0 to 3: 4 is the first one past the end, and -1 further
  // down is the first one below.
  beyond.nIndex = 4;
  EXPECT_EQ(node.GetChildColumnInfo(&beyond), E_UNEXPECTED);
  beyond.nIndex = -1;
  EXPECT_EQ(node.GetChildColumnInfo(&beyond), E_UNEXPECTED);
  EXPECT_EQ(node.GetChildColumnInfo(nullptr), E_POINTER);

  // No sheet for the node itself or without a row.
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  // The row is valid here, so the refusal can only come from the scope type.
  node.m_nCurrentRow = 0;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), handle, nullptr, CCT_SCOPE), E_NOTIMPL);
  node.m_nCurrentRow = -1;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), handle, nullptr, CCT_RESULT), E_NOTIMPL);
  node.m_nCurrentRow = 4;
  EXPECT_EQ(node.CreatePropertyPages(callback.get(), handle, nullptr, CCT_RESULT), E_NOTIMPL);
  EXPECT_TRUE(callback->pages.empty());
  // The row is still 4, which gave E_NOTIMPL just above; E_POINTER now shows that the callback is
  // checked before the row.
  EXPECT_EQ(node.CreatePropertyPages(nullptr, handle, nullptr, CCT_RESULT), E_POINTER);
}

// The HTTP-method sheet's OWA box, through the node's property change,
// makes the service's document allow and then forbid the OWA methods.
TEST_F(RequestsService, MethodSheetAndPropertyChangeRewriteTheDocument) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  const std::set<std::string> owa = {"propfind", "proppatch", "mkcol", "lock", "search"};
  // The second pass starts from what the first one left in the document. Pass 1 finds the box
  // clear, checks it and expects weight "1"; pass 2 finds it checked, clears it and expects "255".
  for (const LPARAM expected : {LPARAM{1}, LPARAM{2}}) {
    SCOPED_TRACE(expected);
    OpenRow(0);
    auto* box = sheet->GetPage(0)->Item<qm::ui::Button>(IDC_METHOD_OWA);
    EXPECT_EQ(box->GetCheck() == BST_CHECKED, expected == 2);
    box->UserClick();
    ASSERT_TRUE(sheet->UserOk());
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], expected);
    // In the console this call follows the notification. The weights are read after it, so the
    // check covers the sheet's write and the node's handling together.
    ASSERT_EQ(node.OnPropChange(console, params[0]), S_OK);
    const auto weights = rules->MethodWeights();
    for (const std::string& method : owa) {
      ASSERT_TRUE(weights.count(method)) << method;
      EXPECT_EQ(weights.at(method), expected == 1 ? "1" : "255") << method;
    }
    EXPECT_EQ(console->pane->itemCount, 4);
    params.clear();
    // Lets the closed sheet finish its pending work before the next pass replaces it.
    ui.loop.RunPending();
    // The handle belonged to the sheet just closed, so the next sheet gets a fresh one.
    handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
  }
}

// A sheet keeps its map when the list is rebuilt under it.
TEST_F(RequestsService, OpenSheetSurvivesARebuiltList) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  OpenRow(0);
  // Both calls come between opening the sheet and accepting it, so the row the sheet was opened
  // from has been rebuilt by the time OK writes through its map.
  ASSERT_EQ(node.Refresh(console), S_OK);
  ASSERT_EQ(node.OnPropChange(console, 3), S_OK);
  sheet->GetPage(0)->Item<qm::ui::Button>(IDC_METHOD_OWA)->UserClick();
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(rules->MethodWeights().at("propfind"), "1");
}

// The steps build on each other: the file exported here is the one imported later, and boxes is
// not cleared in between, so its expected size runs 1, 2, 3, 5.
TEST_F(RequestsService, ExportAndImportGoThroughTheServiceRulesFolder) {
  ASSERT_EQ(node.OnShow(TRUE, 0, console), S_OK);
  const std::string inside = qm::RuntimeRoot() + "/rules/exported.xml";
  bool handled = false;

  // Cancelled: nothing.
  EXPECT_EQ(node.OnExportSettings(handled, Root()), S_OK);
  // No answer was queued for the file dialog, which counts as a cancel; the command is still
  // reported as handled.
  EXPECT_TRUE(handled);
  EXPECT_TRUE(boxes.empty());
  ASSERT_EQ(ui.pickers.fileRequests.size(), 1u);
  EXPECT_TRUE(ui.pickers.fileRequests[0].save);
  EXPECT_EQ(ui.pickers.fileRequests[0].filterIndex, 2);
  EXPECT_NE(ui.pickers.fileRequests[0].title.find("server"), std::string::npos);
  // It starts in the service's rules folder.
  EXPECT_EQ(ui.pickers.fileRequests[0].initialDir, qm::RuntimeRoot() + "/rules");

  // Queued answers serve one dialog each, so every command that should go through needs its own.
  ui.pickers.fileAnswers.push_back(qm::ui::FileDialogResult{inside, 2});
  EXPECT_EQ(node.OnExportSettings(handled, Root()), S_OK);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Export succeded");
  EXPECT_EQ(boxes[0].caption, "Quillmarch NX");
  struct stat st {};
  ASSERT_EQ(::stat(inside.c_str(), &st), 0);

  // A path outside the service's rules folder is refused.
  const std::string outside = qm::RuntimeRoot() + "/elsewhere.xml";
  ui.pickers.fileAnswers.push_back(qm::ui::FileDialogResult{outside, 2});
  EXPECT_TRUE(FAILED(node.OnExportSettings(handled, Root())));
  ASSERT_EQ(boxes.size(), 2u);
  // ... and the message says why.
  EXPECT_EQ(boxes[1].text, "The service writes settings only inside its rules folders (setting "
                           "RulesFolders, by default " +
                               qm::RuntimeRoot() + "/rules): " + outside + " is outside them.");
  // Nothing was written either: the refused file does not exist.
  EXPECT_NE(::stat(outside.c_str(), &st), 0);

  // An import replaces every rule: it asks first (No is the default), and
  // No replaces nothing.
  ui.pickers.existingFiles.insert(inside);
  ui.pickers.fileAnswers.push_back(qm::ui::FileDialogResult{inside, 2});
  // No answer is queued for the question, so it does not come back as Yes; declining is still a
  // success for the caller.
  EXPECT_EQ(node.OnImportSettings(handled, Root()), S_OK);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_NE(boxes[2].text.find("Import Settings replaces every rule of"), std::string::npos);
  // The masks separate the button set from the default button, so an icon flag in the same value
  // does not disturb either comparison.
  EXPECT_EQ(boxes[2].type & MB_TYPEMASK, static_cast<UINT>(MB_YESNO));
  EXPECT_EQ(boxes[2].type & MB_DEFMASK, static_cast<UINT>(MB_DEFBUTTON2));
  EXPECT_FALSE(ui.pickers.fileRequests.back().save);
  // Counts the files whose name begins with the prefix: rfind from position 0 can match only at
  // the start, so "exported.xml" adds 0 and "rules-before-import-1.xml" adds 1.
  const auto backups = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(qm::RuntimeRoot() + "/rules"))
      n += entry.path().filename().string().rfind("rules-before-import-", 0) == 0;
    return n;
  };
  EXPECT_EQ(backups(), 0);

  // Yes: the rules it replaces are kept beside the file first, and said so.
  ui.pickers.fileAnswers.push_back(qm::ui::FileDialogResult{inside, 2});
  ui.pickers.messageBoxAnswers.push_back(IDYES);
  EXPECT_EQ(node.OnImportSettings(handled, Root()), S_OK);
  // Two more boxes than before, 3 + 2 = 5: the question at index 3 and the result at index 4.
  ASSERT_EQ(boxes.size(), 5u);
  EXPECT_EQ(boxes[4].text, "Import succeded");
  EXPECT_EQ(backups(), 1);
  // Only the fixed front of the backup's path is compared; the rest of the name is left open.
  EXPECT_NE(console->statusText.find(qm::RuntimeRoot() + "/rules/rules-before-import-"),
            std::string::npos);

  // A cancelled import still refreshes the list.
  console->pane->itemCount = -1;
  // The count was set to -1 just above, a value no list has, so finding 4 afterwards proves that
  // the list was sent again.
  EXPECT_EQ(node.OnImportSettings(handled, Root()), S_OK);
  EXPECT_EQ(boxes.size(), 5u);
  EXPECT_EQ(console->pane->itemCount, 4);
  // The backup goes into the folder of the imported file, here /srv/rules.
  EXPECT_EQ(RulesBackupPath("/srv/rules/new.xml", 0).rfind("/srv/rules/rules-before-import-", 0), 0u);
}

// The administrator's console lists every event with three columns; the
// mode is read once per process, so it is set before the first reading.
TEST_F(RequestsService, AdministratorModeListsEveryEvent) {
  qm::registry::RegKey key;
  key.Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Helvik\\Quillmarch NX\\Configuration", KEY_ALL_ACCESS);
  // Stored before the first call of isNotAdminMode() in this process; a later change would not be
  // seen.
  key.SetDword("AdminMode", 1);
  ASSERT_FALSE(isNotAdminMode());
  // Built after the mode is set, unlike the fixture's own node, which already exists by now.
  CIDSCfgRequest admin(&local);
  ASSERT_EQ(admin.OnShow(TRUE, 0, console), S_OK);
  EXPECT_EQ(console->pane->itemCount, 15);
  auto header = qm::MakeComObject<ColumnRecorder>();
  ASSERT_EQ(admin.PopulateColumns(header.get()), S_OK);
  EXPECT_EQ(header->titles, (std::vector<std::string>{"Name", "Description", "Mapping"}));
  // The Operation row's sheet: General first, owning the handle.
  admin.m_nCurrentRow = -1;
  // Finds the row by its text, so the test does not depend on the order of the 15 events; without
  // a match the row stays -1 and the check after the loop stops the test.
  for (int r = 0; r < 15; ++r) {
    RESULTDATAITEM item{};
    item.mask = RDI_STR;
    item.nIndex = r;
    ASSERT_EQ(admin.GetChildColumnInfo(&item), S_OK);
    if (qm::Utf16ToUtf8(item.str) == "HTTP Methods") admin.m_nCurrentRow = r;
  }
  ASSERT_GE(admin.m_nCurrentRow, 0);
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  ASSERT_EQ(admin.CreatePropertyPages(callback.get(), handle, nullptr, CCT_RESULT), S_OK);
  ASSERT_EQ(callback->pages.size(), 2u);
  EXPECT_EQ(callback->pages[0]->Title(), "General");
  EXPECT_EQ(callback->pages[1]->Title(), "Deny");
  // No sheet takes these pages over, so the test deletes them itself.
  for (auto* page : callback->pages) delete page;
}

}  // namespace

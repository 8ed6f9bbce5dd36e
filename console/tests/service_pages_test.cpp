// The Services row's pages and the advanced engine dialog on the scripted
// window layer, over a Services node that read a recording server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "console/IDSItemConfigServices.h"
#include "console/services/ServicePages.h"
#include "console/resources.h"
#include "console/services/ServiceTemplates.h"
#include "console/tests/fake_console.h"
#include "console/tests/recording_server.h"
#include "platform/ui/controls.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/resources.h"

namespace {

using namespace Services;
using admin_test::Answer;
using admin_test::RecordedCall;
using qm::ui::Button;
using qm::ui::Dialog;
using qm::ui::Edit;
using qm::ui::Static;

// Keeps the pages a node adds.
class RecordingSheetCallback final : public qm::ComObject<IPropertySheetCallback> {
 public:
  // These pointers own nothing; Open passes the first page on to a sheet, which deletes it.
  std::vector<CSnapInPropertyPage*> pages;
  HRESULT AddPage(HPROPSHEETPAGE page) override {
    pages.push_back(dynamic_cast<CSnapInPropertyPage*>(page));
    return S_OK;
  }
  HRESULT RemovePage(HPROPSHEETPAGE) override { return E_NOTIMPL; }
};

Answer Int(std::int32_t v) { return Answer{S_OK, _variant_t(v)}; }

// Fixture for one node and the property sheet over its row. A test sets the server's answers,
// calls Open, works the page through the helpers and closes the sheet with OK or Cancel. A test
// that opens more than once hides the node with OnShow(FALSE) before the next Open replaces it.
class ServicePages : public console_test::RecordingServerTest {
 protected:
  void SetUp() override {
    RecordingServerTest::SetUp();
    // The handlers capture the fixture and read the field when the call arrives, so a test can
    // change status, pfStatus or owa between two Opens without installing a handler again.
    state->handlers["GetStatus"] = [this](const RecordedCall&) { return Int(status); };
    state->handlers["GetPFStatus"] = [this](const RecordedCall&) { return Int(pfStatus); };
    state->handlers["GetOWAMode"] = [this](const RecordedCall&) { return Int(owa); };
  }
  void TearDown() override {
    // The sheet goes first because its page works on the node. The node is then hidden, which
    // stops its refresh timer, and only after that destroyed. A dialog test never calls Open and
    // has no node here.
    sheet.reset();
    if (node) node->OnShow(FALSE, 0, console);
    node.reset();
    RecordingServerTest::TearDown();
  }

  // Shows the Services list for a server in this state and opens the row's
  // properties.
  void Open(std::int32_t mode, std::int32_t protect) {
    values["Mode"] = mode;
    values["Protect"] = protect;
    node = std::make_unique<CIDSItemConfigServices>(nullptr);
    ASSERT_EQ(node->OnShow(TRUE, 0, console), S_OK);
    // The row has to be selected: without a selection CreatePropertyPages answers E_NOTIMPL, as
    // NoPagesForTheScopeItemOrWithoutARow checks.
    ASSERT_EQ(node->OnSelect(FALSE, TRUE, console), S_OK);
    ASSERT_EQ(node->QueryPagesFor(CCT_RESULT), S_OK);
    auto callback = qm::MakeComObject<RecordingSheetCallback>();
    // What the page sends through this handle is only recorded. It does not reach the node, so a
    // test that wants the server writes calls OnPropChange itself.
    handle = qm::mmc::CreateNotifyHandle([this](LPARAM p) { params.push_back(p); });
    ASSERT_EQ(node->CreatePropertyPages(callback.get(), handle, nullptr, CCT_RESULT), S_OK);
    // Not an administrator's console: the service page only.
    ASSERT_EQ(callback->pages.size(), 1u);
    EXPECT_EQ(callback->pages[0]->Title(), "Quillmarch NX");
    // The page owns the notify handle, so destroying the sheet also ends the handle;
    // ApplyWritesTheNodeAndSendsTheMode checks that it is no longer live afterwards.
    EXPECT_TRUE(callback->pages[0]->m_bOwnsHandle);
    sheet = std::make_unique<qm::ui::PropertySheet>("");
    // From here the sheet owns the page, and the callback's raw pointer must not be deleted again.
    sheet->AddPage(std::unique_ptr<qm::ui::PropertyPage>(callback->pages[0]));
    ASSERT_TRUE(sheet->Create());
  }
  Dialog& Page() { return *sheet->GetPage(0); }
  bool Checked(int id) { return Page().item<Button>(id)->GetCheck() == BST_CHECKED; }
  bool Enabled(int id) { return Page().child(id)->enabled(); }
  bool Visible(int id) { return Page().child(id)->visible(); }
  // Turns the icon a control shows back into its resource id, or 0 when no resource is found for
  // it, for comparison with the IDI_ constants.
  int IconOf(int id) {
    const auto name = qm::ui::IconResource(Page().item<Static>(id)->GetIcon());
    return name ? name->id : 0;
  }

  std::int32_t status = 4, pfStatus = 0, owa = 0;
  CComPtr<console_test::FakeConsole> console = qm::MakeComObject<console_test::FakeConsole>();
  std::unique_ptr<CIDSItemConfigServices> node;
  std::unique_ptr<qm::ui::PropertySheet> sheet;
  LONG_PTR handle = 0;
  std::vector<LPARAM> params;
};

TEST_F(ServicePages, TheServicePageShowsTheNodesState) {
  struct Case {
    std::int32_t serverStatus, mode, protect;
    int nodeStatus;  // what the node makes of the server's answer
    int checkedRadio;
  };
  // Server status 4 becomes 2, 1 stays 1 and 3 becomes 0, but an unknown mode gives 0 as well, as
  // in {4, 0, 1}. Mode 2 checks Training whatever protect says; mode 1 checks Active for protect 1
  // and Inactive for 0. An unknown status disables the radios but keeps a known mode checked, as
  // in {3, 1, 1}.
  const Case cases[] = {
      {4, 2, 1, 2, IDC_MODE_TRAINING},  {4, 1, 1, 2, IDC_MODE_ACTIVE},
      {4, 1, 0, 2, IDC_MODE_INACTIVE},  {1, 2, 0, 1, IDC_MODE_TRAINING},
      {1, 1, 0, 1, IDC_MODE_INACTIVE},  {3, 1, 1, 0, IDC_MODE_ACTIVE},
      {3, 2, 1, 0, IDC_MODE_TRAINING},  {4, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.serverStatus << "/" << c.mode << "/" << c.protect);
    status = c.serverStatus;
    pfStatus = c.mode == 2 ? 1 : 0;
    values["RMEngineMode"] = 1;
    Open(c.mode, c.protect);
    ASSERT_EQ(node->GetServiceStatus(), c.nodeStatus);
    EXPECT_EQ(sheet->text(), "Service Properties");
    EXPECT_EQ(Page().child(IDC_SERVICE_NAME)->text(), "Quillmarch NX");
    EXPECT_EQ(Page().child(IDC_PF_NAME)->text(), "Network IP Blocking");
    EXPECT_EQ(Page().child(IDC_SERVICE_STATUS)->text(), ServiceStatusText(c.nodeStatus));
    EXPECT_EQ(Page().child(IDC_PF_STATUS)->text(), pfStatus == 0 ? "On" : "Off");
    EXPECT_EQ(IconOf(IDC_SERVICE_ICON), c.nodeStatus == 2 ? IDI_STATUS_ON : IDI_STATUS_OFF);
    EXPECT_EQ(IconOf(IDC_PF_ICON), pfStatus == 0 ? IDI_STATUS_ON : IDI_STATUS_OFF);
    for (int id : {IDC_MODE_TRAINING, IDC_MODE_INACTIVE, IDC_MODE_ACTIVE}) {
      EXPECT_EQ(Checked(id), id == c.checkedRadio) << id;
      EXPECT_EQ(Enabled(id), c.nodeStatus != 0) << id;
    }
    EXPECT_TRUE(Checked(IDC_USE_ENGINE));
    EXPECT_EQ(Enabled(IDC_USE_ENGINE), c.nodeStatus != 0);
    EXPECT_EQ(Enabled(IDC_ENGINE_ADVANCED), c.nodeStatus != 0);
    // This console manages its own computer: the alert computers are fixed.
    EXPECT_FALSE(Enabled(IDC_LOG_MACHINE));
    EXPECT_FALSE(Enabled(IDC_NOTIFY_MACHINE));
    EXPECT_FALSE(Visible(IDC_LOG_BROWSE));
    EXPECT_FALSE(Visible(IDC_NOTIFY_BROWSE));
    EXPECT_FALSE(Visible(IDC_USE_OWA));
    sheet->UserCancel();
    sheet.reset();
    // Cancel sends nothing. The vector is not cleared in this loop, so an entry left by an earlier
    // case would fail here too.
    EXPECT_TRUE(params.empty());
    ASSERT_EQ(node->OnShow(FALSE, 0, console), S_OK);
  }
}

TEST_F(ServicePages, ApplyWritesTheNodeAndSendsTheMode) {
  struct Case {
    int click;  // 0: none
    LPARAM param;
    int inactive;
  };
  // Mode 1 with protect 1 starts as Active, so no click gives 5 with m_inactive 0. Active and
  // Inactive both send 5 and differ only in m_inactive; Training sends 6 and leaves m_inactive at
  // 0.
  const Case cases[] = {
      {0, 5, 0}, {IDC_MODE_INACTIVE, 5, 1}, {IDC_MODE_TRAINING, 6, 0}, {IDC_MODE_ACTIVE, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.click);
    params.clear();
    values["EngineThresholdUntrusted"] = 70;
    values["RMEngineMode"] = 1;
    Open(1, 1);
    EXPECT_TRUE(Enabled(IDC_ENGINE_ADVANCED));
    // Changed behind the page after it was filled. The apply must put the page's own empty text
    // back, which shows that it writes the field although the user did not touch it.
    node->m_managementMachine = "changed";
    if (c.click) {
      Page().item<Button>(c.click)->UserClick();
      EXPECT_TRUE(sheet->IsApplyEnabled());
    }
    Page().item<Button>(IDC_USE_ENGINE)->UserClick();
    EXPECT_FALSE(Enabled(IDC_ENGINE_ADVANCED));
    ASSERT_TRUE(sheet->UserOk());
    sheet.reset();
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], c.param);
    EXPECT_EQ(node->m_inactive, c.inactive);
    EXPECT_EQ(node->m_engine, 0);
    EXPECT_EQ(node->m_managementMachine, "");  // the page's text
    EXPECT_EQ(node->m_untrustedThreshold, 70);
    EXPECT_FALSE(qm::mmc::IsNotifyHandleLive(handle));
    ASSERT_EQ(node->OnShow(FALSE, 0, console), S_OK);
  }
}

TEST_F(ServicePages, AnUnknownModeIsNeverApplied) {
  status = 3;
  Open(0, 1);
  // A marker set after the page was filled, so that a write by OK would show. OK still closes the
  // sheet, but with an unknown status it sends no number.
  node->m_inactive = 1;
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_TRUE(params.empty());
  EXPECT_EQ(node->m_inactive, 1);
}

TEST_F(ServicePages, TheOwaModeGoesBackAsItWasRead) {
  for (std::int32_t read : {0, 1, 2}) {
    owa = read;
    Open(2, 1);
    ASSERT_TRUE(sheet->UserOk());
    sheet.reset();
    EXPECT_EQ(node->m_owaMode, read);
    state->calls.clear();
    // The notification only reached params, so the change is handed to the node by hand; 6 goes
    // with the opened Mode 2.
    ASSERT_EQ(node->OnPropChange(console, 6), S_OK);
    const auto writes = Writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), "SetOWAMode " + std::to_string(read)),
              writes.end());
    ASSERT_EQ(node->OnShow(FALSE, 0, console), S_OK);
  }
  // A mode the server did not answer is not written back.
  state->Script("GetOWAMode", E_FAIL);
  Open(2, 1);
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(node->m_owaMode, -1);
  state->calls.clear();
  ASSERT_EQ(node->OnPropChange(console, 6), S_OK);
  for (const std::string& w : Writes()) EXPECT_EQ(w.find("SetOWAMode"), std::string::npos) << w;
}

TEST_F(ServicePages, AdvancedSettingsReachTheNodeAtTheNextApply) {
  values["RMEngineMode"] = 1;
  values["EnginePercentage"] = 250;  // shown as 100
  values["EngineThresholdUntrusted"] = 30;
  Open(2, 1);
  ASSERT_TRUE(Enabled(IDC_ENGINE_ADVANCED));
  // The script must be in place before the click: the modal dialog opens inside UserClick, and the
  // script plays the user's part in it.
  ui.host.Script(IDD_ENGINE_SETTINGS, [](Dialog& d) {
    EXPECT_EQ(d.item<Edit>(IDC_ENGINE_PERCENTAGE)->text(), "100");
    EXPECT_TRUE(d.item<Edit>(IDC_ENGINE_PERCENTAGE)->IsReadOnly());
    EXPECT_TRUE(d.item<Edit>(IDC_ENGINE_UNTRUSTED_VALUE)->UserType("55"));
    d.item<Button>(IDOK)->UserClick();
  });
  Page().item<Button>(IDC_ENGINE_ADVANCED)->UserClick();
  // The dialog's OK only changes what the page holds. It does not count as a change to the sheet,
  // so Apply stays disabled, yet the sheet's OK still writes the values.
  EXPECT_FALSE(sheet->IsApplyEnabled());
  EXPECT_EQ(node->m_untrustedThreshold, 30);  // not before the apply
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(node->m_untrustedThreshold, 55);
  // The clamped 100 replaces the stored 250 although the field is read-only: the dialog's OK hands
  // back what it showed.
  EXPECT_EQ(node->m_enginePercentage, 100);
}

TEST_F(ServicePages, AStoredPercentageIsKeptWithoutTheDialog) {
  values["EnginePercentage"] = 250;
  Open(2, 1);
  ASSERT_TRUE(sheet->UserOk());
  EXPECT_EQ(node->m_enginePercentage, 250);
}

TEST_F(ServicePages, NoPagesForTheScopeItemOrWithoutARow) {
  CIDSItemConfigServices fresh(nullptr);
  auto callback = qm::MakeComObject<RecordingSheetCallback>();
  EXPECT_EQ(fresh.CreatePropertyPages(callback.get(), 0, nullptr, CCT_RESULT), E_NOTIMPL);
  ASSERT_EQ(fresh.OnSelect(FALSE, TRUE, console), S_OK);
  EXPECT_EQ(fresh.CreatePropertyPages(callback.get(), 0, nullptr, CCT_SCOPE), E_NOTIMPL);
  EXPECT_TRUE(callback->pages.empty());
  // The query is wider than the creation: it answers S_OK for the scope item even though
  // CreatePropertyPages just refused it.
  EXPECT_EQ(fresh.QueryPagesFor(CCT_SCOPE), S_OK);
  EXPECT_EQ(fresh.QueryPagesFor(CCT_UNINITIALIZED), S_FALSE);
}

TEST_F(ServicePages, TheFirewallPageShowsTheStatusTextWhileBlocking) {
  // Each line feed comes out as one CR LF pair and a carriage return adds nothing of its own:
  // "\r\r\n\n" has two line feeds and gives two pairs, "x\r" has none and gives "x".
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"", ""}, {"a\nb", "a\r\nb"}, {"a\r\nb\r\n", "a\r\nb\r\n"}, {"\r\r\n\n", "\r\n\r\n"}, {"x\r", "x"}};
  for (const auto& [in, out] : texts) EXPECT_EQ(CIDSItemServicePFPage::LogText(in), out) << in;

  // The server answers with the full text in both rounds, so the empty log for status 1 is the
  // page's doing.
  state->handlers["GetPFStatusFull"] = [](const RecordedCall&) {
    return Answer{S_OK, _variant_t("driver up\nports closed\r\n")};
  };
  for (std::int32_t pf : {0, 1}) {
    pfStatus = pf;
    CIDSItemConfigServices services(nullptr);
    ASSERT_EQ(services.OnShow(TRUE, 0, console), S_OK);
    qm::ui::PropertySheet pfSheet("");
    // Built directly, since the node adds only the service page in this console. The handle is 0,
    // and services is declared before the sheet so that it outlives the page.
    pfSheet.AddPage(std::make_unique<CIDSItemServicePFPage>(0, &services, false, "Firewall"));
    ASSERT_TRUE(pfSheet.Create());
    Dialog& page = *pfSheet.GetPage(0);
    EXPECT_EQ(page.child(IDC_FIREWALL_STATUS)->text(), pf == 0 ? "On" : "Off");
    EXPECT_EQ(page.item<Edit>(IDC_FIREWALL_LOG)->text(), pf == 0 ? "driver up\r\nports closed\r\n" : "");
    EXPECT_TRUE(page.item<Edit>(IDC_FIREWALL_LOG)->IsReadOnly());
    EXPECT_TRUE(pfSheet.UserOk());
    ASSERT_EQ(services.OnShow(FALSE, 0, console), S_OK);
  }
}

// --- the advanced dialog ------------------------------------------------------------

TEST_F(ServicePages, EngineDialogClampsWhatItShows) {
  struct Case {
    std::int32_t untrusted, trusted, percentage;
    std::string shown[3];
  };
  const Case cases[] = {
      {101, -1, 250, {"90", "100", "100"}},
      {0, 100, 0, {"0", "100", "0"}},
      {-5, 101, 101, {"90", "100", "100"}},
  };
  for (const Case& c : cases) {
    CEngineSettingsDialog dialog;
    dialog.m_untrustedThreshold = c.untrusted;
    dialog.m_trustedThreshold = c.trusted;
    dialog.m_percentage = c.percentage;
    dialog.m_filter = kEngineTrusted;
    ui.host.Script(IDD_ENGINE_SETTINGS, [&](Dialog& d) {
      EXPECT_EQ(d.item<Edit>(IDC_ENGINE_UNTRUSTED_VALUE)->text(), c.shown[0]);
      EXPECT_EQ(d.item<Edit>(IDC_ENGINE_TRUSTED_VALUE)->text(), c.shown[1]);
      EXPECT_EQ(d.item<Edit>(IDC_ENGINE_PERCENTAGE)->text(), c.shown[2]);
      for (int id : {IDC_ENGINE_UNTRUSTED_VALUE, IDC_ENGINE_TRUSTED_VALUE, IDC_ENGINE_PERCENTAGE})
        EXPECT_EQ(d.item<Edit>(id)->GetLimitText(), 3);
      EXPECT_EQ(d.child(IDC_ENGINE_PARAMETERS)->text(), "Include Parameters");
      EXPECT_FALSE(d.item<Button>(IDC_ENGINE_UNTRUSTED)->GetCheck());
      EXPECT_TRUE(d.item<Button>(IDC_ENGINE_TRUSTED)->GetCheck());
      EXPECT_FALSE(d.item<Button>(IDC_ENGINE_PARAMETERS)->GetCheck());
      EXPECT_FALSE(d.child(IDC_ENGINE_UNTRUSTED_VALUE)->enabled());
      EXPECT_TRUE(d.child(IDC_ENGINE_TRUSTED_VALUE)->enabled());
      d.item<Button>(IDC_ENGINE_UNTRUSTED)->UserClick();
      EXPECT_TRUE(d.child(IDC_ENGINE_UNTRUSTED_VALUE)->enabled());
      d.item<Button>(IDCANCEL)->UserClick();
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(dialog.m_filter, kEngineTrusted);  // Cancel stores nothing
  }
}

TEST_F(ServicePages, EngineDialogRefusesWhatIsNoPercentage) {
  struct Case {
    std::string typed;
    bool accepted;
  };
  // Whole numbers from 0 to 100 pass; a leading blank is let through, an empty field is not.
  const Case cases[] = {{"", false}, {"-1", false}, {"0", true},     {"100", true},
                        {"101", false}, {"12a", false}, {" 7", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    boxes.clear();
    CEngineSettingsDialog dialog;
    dialog.m_untrustedThreshold = 40;
    dialog.m_trustedThreshold = 60;
    dialog.m_filter = kEngineUntrusted | kEngineTrusted;
    bool stayedOpen = false;
    ui.host.Script(IDD_ENGINE_SETTINGS, [&](Dialog& d) {
      d.item<Button>(IDC_ENGINE_PARAMETERS)->UserClick();
      ASSERT_TRUE(d.item<Edit>(IDC_ENGINE_TRUSTED_VALUE)->UserType(c.typed));
      d.item<Button>(IDOK)->UserClick();
      // A refused OK leaves the dialog open, so the script cancels it to let DoModal come back,
      // then with IDCANCEL.
      stayedOpen = !d.IsEnded();
      if (stayedOpen) d.item<Button>(IDCANCEL)->UserClick();
    });
    const INT_PTR result = dialog.DoModal();
    EXPECT_EQ(result, c.accepted ? IDOK : IDCANCEL);
    EXPECT_EQ(stayedOpen, !c.accepted);
    // The filter is taken at once, and the untrusted value before the
    // refused trusted one.
    EXPECT_EQ(dialog.m_filter, kEngineUntrusted | kEngineTrusted | kEngineParameters);
    EXPECT_EQ(dialog.m_untrustedThreshold, 40);
    if (c.accepted) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, "Please enter positive numeric value");
      EXPECT_EQ(dialog.m_trustedThreshold, 60);
    }
  }
}

// Disabling a field does not take it out of the check. Text that is no number, typed before the
// box was cleared, still makes OK fail with a message.
TEST_F(ServicePages, EngineDialogValidatesAFieldItsBoxDisabled) {
  CEngineSettingsDialog dialog;
  dialog.m_filter = kEngineUntrusted;
  ui.host.Script(IDD_ENGINE_SETTINGS, [&](Dialog& d) {
    ASSERT_TRUE(d.item<Edit>(IDC_ENGINE_UNTRUSTED_VALUE)->UserType("abc"));
    d.item<Button>(IDC_ENGINE_UNTRUSTED)->UserClick();
    EXPECT_FALSE(d.child(IDC_ENGINE_UNTRUSTED_VALUE)->enabled());
    d.item<Button>(IDOK)->UserClick();
    EXPECT_FALSE(d.IsEnded());
    d.item<Button>(IDCANCEL)->UserClick();
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ASSERT_EQ(boxes.size(), 1u);
  // The box was clear when OK was refused, and the filter had been taken by then; Cancel does not
  // bring kEngineUntrusted back.
  EXPECT_EQ(dialog.m_filter, 0);
}

}  // namespace

// The pictures the pages name are drawn by the snap-in: every one exists,
// and the running and the stopped light differ.
TEST(ConsolePictures, EveryNamedPictureIsDrawnAndTheStatusLightsDiffer) {
  console::RegisterPictures();
  for (const char* name : {"201", "204", "205", "211", "215", "225", "10002", "warnImg.gif", "warnImg2.gif"}) {
    const auto image = qm::ui::FindImage(console::kPictureModule, name);
    ASSERT_TRUE(image.has_value()) << name;
    EXPECT_GE(image->width, 32) << name;
    // Not blank: some pixels are drawn, some are left transparent.
    const auto drawn = std::count_if(image->argb.begin(), image->argb.end(), [](auto p) { return p >> 24; });
    EXPECT_GT(drawn, 0) << name;
    EXPECT_LT(static_cast<size_t>(drawn), image->argb.size()) << name;
  }
  EXPECT_NE(qm::ui::FindImage(console::kPictureModule, "204")->argb,
            qm::ui::FindImage(console::kPictureModule, "205")->argb);
}

// The Event Details dialog against a fake resolver class registered under
// the helper server's ProgID, with the user scripted.
#include "console/EventDialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Common/foundation/util.h"
#include "console/EventDetails.h"
#include "console/module.h"
#include "console/tests/fake_resolver.h"
#include "console/tests/sample_event.h"
#include "platform/com/variant.h"
#include "platform/mmc/mmc.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using qm::ui::Button;
using qm::ui::Dialog;
using qm::ui::RichEdit;

// The parameters hold <, > and &, so a copied summary shows whether they were escaped.
TrainingEvent::POST_EVENT_M Record(std::int32_t Class, std::int32_t id = 42) {
  return console_test::SampleEvent("user=<x>&y", id, Class);
}

// The dialog takes ownership of its record. Handing it a copy leaves the test its own record to
// build the expected texts from.
std::unique_ptr<TrainingEvent::POST_EVENT_M> Owned(const TrainingEvent::POST_EVENT_M& r) {
  return std::make_unique<TrainingEvent::POST_EVENT_M>(r);
}

std::string Text(const Dialog& d, int id) { return qm::ui::WindowText(GetDlgItem(d.hwnd(), id)); }

// Each test queues a script for the dialog and then calls DoModal, which runs the script's clicks
// until one of them closes the dialog. DNS lookups run on a worker that can outlive the dialog, so
// the fixture checks for leftovers before and after each test.
class EventDialogTest : public ::testing::Test {
 protected:
  // The count is shared by all dialogs, and a later test expects it to be exactly 1, so a lookup
  // left from an earlier test would spoil it.
  void SetUp() override { ASSERT_EQ(CEventDialog::LookupsRunning(), 0); }
  void TearDown() override {
    // A lookup still held would never end, so the hold is released before waiting for the workers.
    script.Release();
    EXPECT_TRUE(console_test::FakeResolver::WaitForLookups());
  }
  // Runs the posted messages until the dialog has its DNS answer.
  bool AwaitLookup(CEventDialog& d) {
    // The answer reaches the dialog as a posted message. Sleeping would not deliver it; the loop
    // has to run, for at most ten seconds.
    return ui.loop.RunUntil([&] { return d.IsLookupFinished(); }, std::chrono::seconds(10));
  }
  std::vector<std::string> Calls() { return script.Calls(); }

  // Declared before script, which is a reference into it.
  console_test::FakeResolver resolver;
  console_test::ResolverScript& script = resolver.script;
  qm::ui::testing::UiTestEnvironment ui;
};

TEST_F(EventDialogTest, ShowsTheEventResolvesItsSourceAndCopiesTheSummary) {
  const TrainingEvent::POST_EVENT_M record = Record(1);
  script.whois = _variant_t("owner: evil ]]> corp");
  CEventDialog dialog(nullptr, 0, Owned(record), false);
  ui.host.Script(151, [&](Dialog& d) {
    EXPECT_EQ(d.text(), "Event Details");
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), IDC_EVENT_UNTRUSTED), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), IDC_EVENT_TRUSTED), static_cast<UINT>(BST_UNCHECKED));
    for (int id : {IDC_EVENT_DESCRIPTION, IDC_EVENT_WHOIS}) {
      RichEdit* edit = d.Item<RichEdit>(id);
      EXPECT_EQ(edit->GetTabStops(), std::vector<LONG>{2160});
      EXPECT_FALSE(edit->UsesSystemBackground());
      EXPECT_EQ(edit->GetBackgroundColor(), RGB(240, 240, 240));
      EXPECT_TRUE(edit->IsReadOnly());
    }
    // The id field depends on the mode the test runs in, so the expected text is built with the
    // same flag.
    EXPECT_EQ(Text(d, IDC_EVENT_DESCRIPTION), eventDescription(record, !isNotAdminMode()));
    // Waiting here fixes the order of the recorded calls and makes sure the host name is known
    // before the summary is copied.
    ASSERT_TRUE(AwaitLookup(dialog));
    EXPECT_EQ(Text(d, IDC_EVENT_DNS), "host.example.net");
    d.Item<Button>(IDC_EVENT_START_LOOKUP)->UserClick();
    EXPECT_EQ(Text(d, IDC_EVENT_WHOIS), "owner: evil ]]> corp");
    d.Item<Button>(IDC_EVENT_COPY)->UserClick();
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_FALSE(dialog.IsChanged());
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "ResolveDNS 10.0.0.7");
  EXPECT_EQ(calls[1], "ResolveWhoIs 10.0.0.7");
  // The summary is built from the two answers as they were received. Escaping and splitting of ]]>
  // happen only in eventSummary.
  EXPECT_EQ(calls[2], "Put2Clipboard " + eventSummary(record, "host.example.net", "owner: evil ]]> corp"));
  EXPECT_NE(calls[2].find("<ResolvedDNS>host.example.net</ResolvedDNS>"), std::string::npos);
  EXPECT_NE(calls[2].find("<Parameters>user=&lt;x&gt;&amp;y</Parameters>"), std::string::npos) << calls[2];
}

// Clicks on the radios, then OK or Cancel -> the changed flag and the packed
// change.
TEST_F(EventDialogTest, ClassificationClicksAndThePackedChange) {
  // Each row gives the starting class, the clicks in order, the closing button and the result. The
  // change is judged on the final class against the first one, not on whether anything was
  // clicked: 3 -> 2 -> 3 is no change.
  const struct {
    std::int32_t before;
    std::vector<int> clicks;
    int end;
    bool changed;
    std::uint32_t packed;  // when changed
  } cases[] = {
      {0, {IDC_EVENT_UNTRUSTED}, IDOK, true, 0x80000000u | 42},
      {1, {IDC_EVENT_TRUSTED}, IDOK, true, 42},
      {2, {IDC_EVENT_UNTRUSTED}, IDOK, true, 0x80000000u | 42},                // 2 -> 3
      {2, {IDC_EVENT_UNTRUSTED, IDC_EVENT_TRUSTED}, IDOK, false, 0},           // back to 2
      {3, {IDC_EVENT_TRUSTED, IDC_EVENT_UNTRUSTED}, IDOK, false, 0},           // back to 3
      {3, {IDC_EVENT_UNTRUSTED}, IDOK, false, 0},                              // already checked
      {2, {IDC_EVENT_TRUSTED, IDC_EVENT_UNTRUSTED, IDC_EVENT_UNTRUSTED}, IDOK, true, 0x80000000u | 42},
      {0, {IDC_EVENT_UNTRUSTED}, IDCANCEL, false, 0},
  };
  for (const auto& c : cases) {
    CEventDialog dialog(nullptr, 0, Owned(Record(c.before)), false);
    ui.host.Script(151, [&](Dialog& d) {
      for (int id : c.clicks) d.Item<Button>(id)->UserClick();
      d.Item<Button>(c.end)->UserClick();
    });
    EXPECT_EQ(dialog.DoModal(), c.end);
    EXPECT_EQ(dialog.IsChanged(), c.changed) << c.before << " " << c.clicks.size();
    // The packed value is read only after a change; in the other rows packed is just a filler.
    if (c.changed) {
      EXPECT_EQ(dialog.GetChange(), c.packed);
    }
    // The dialog's own record takes the new class, and 2 goes to 3 rather than 1. The packed value
    // alone could not show this, since both set the top bit.
    if (c.before == 2 && c.clicks.size() == 1) {
      EXPECT_EQ(dialog.Record()->event.lClass, 3);
    }
  }
}

// The id 0x80000001 has its top bit set, which the packed form needs for the class. Packing is
// refused, so OK still closes the dialog but reports no change.
TEST_F(EventDialogTest, AVectorIdBeyond31BitsIsNoChange) {
  CEventDialog dialog(nullptr, 0, Owned(Record(0, static_cast<std::int32_t>(0x80000001u))), false);
  ui.host.Script(151, [&](Dialog& d) {
    d.Item<Button>(IDC_EVENT_UNTRUSTED)->UserClick();
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_FALSE(dialog.IsChanged());
}

// OK and Cancel close at once while the lookup runs; its answer, arriving
// later, is dropped and nothing of the dialog is touched.
TEST_F(EventDialogTest, AnAnswerAfterTheDialogClosedIsDropped) {
  for (int end : {IDOK, IDCANCEL}) {
    // Holds the worker inside its DNS call, so the dialog is sure to close before the answer
    // exists.
    script.holdDns = true;
    auto dialog = std::make_unique<CEventDialog>(nullptr, 0, Owned(Record(0)), false);
    ui.host.Script(151, [&](Dialog& d) {
      d.Item<Button>(IDC_EVENT_UNTRUSTED)->UserClick();
      d.Item<Button>(end)->UserClick();
    });
    EXPECT_EQ(dialog->DoModal(), end);
    // Closing early does not lose the click: OK keeps the change and Cancel discards it, whatever
    // the lookup does.
    EXPECT_EQ(dialog->IsChanged(), end == IDOK);
    EXPECT_EQ(CEventDialog::LookupsRunning(), 1);
    script.Release();
    ASSERT_TRUE(console_test::FakeResolver::WaitForLookups());
    // Delivers whatever the worker posted while the dialog object is still alive, so an answer
    // that was wrongly accepted would show in the next two checks.
    ui.loop.RunPending();
    EXPECT_FALSE(dialog->IsLookupFinished());
    EXPECT_EQ(dialog->ResolvedDns(), "");
    dialog.reset();
  }
  // Destroyed before the answer: the worker holds nothing of the dialog,
  // and keeps the library loaded until it ends.
  const long locks = console::ModuleLock::Count();
  script.holdDns = true;
  {
    CEventDialog dialog(nullptr, 0, Owned(Record(1)), false);
    ui.host.Script(151, [](Dialog& d) { d.Item<Button>(IDCANCEL)->UserClick(); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  }
  // The dialog is gone by now, yet the running worker's lock still keeps the library from being
  // unloaded.
  EXPECT_EQ(console::CanUnloadNow(), S_FALSE);
  script.Release();
  ASSERT_TRUE(console_test::FakeResolver::WaitForLookups());
  ui.loop.RunPending();
  EXPECT_EQ(console::ModuleLock::Count(), locks);
}

// Each row breaks the DNS step in another way: no resolver class, a failing call, or an answer
// that is a number. The lookup counts as finished in all three, but without a class the box keeps
// its first text, while the other two clear it.
TEST_F(EventDialogTest, FailingResolverLeavesTheDialogUsable) {
  const struct {
    bool registered;
    HRESULT dnsResult;
    _variant_t dns;
    std::string shown;
  } cases[] = {
      {false, S_OK, _variant_t("x"), "Resolving..."},
      {true, E_FAIL, _variant_t("x"), ""},
      {true, S_OK, _variant_t(static_cast<std::int32_t>(7)), ""},  // not a text
  };
  for (const auto& c : cases) {
    if (!c.registered) resolver.Unregister();
    script.dnsResult = c.dnsResult;
    script.dns = c.dns;
    // A number in place of text makes the WHOIS lookup fail too, even where the call itself
    // succeeds.
    script.whois = _variant_t(static_cast<std::int32_t>(1));
    CEventDialog dialog(nullptr, 0, Owned(Record(1)), false);
    ui.host.Script(151, [&](Dialog& d) {
      ASSERT_TRUE(AwaitLookup(dialog));
      EXPECT_EQ(Text(d, IDC_EVENT_DNS), c.shown);
      d.Item<Button>(IDC_EVENT_START_LOOKUP)->UserClick();
      // A failed lookup says so in the box.
      EXPECT_EQ(Text(d, IDC_EVENT_WHOIS).rfind("WHOIS lookup failed (0x", 0), 0u) << Text(d, IDC_EVENT_WHOIS);
      d.Item<Button>(IDC_EVENT_COPY)->UserClick();
      d.Item<Button>(IDC_EVENT_TRUSTED)->UserClick();
      d.Item<Button>(IDOK)->UserClick();
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(dialog.IsChanged());
    EXPECT_EQ(dialog.GetChange(), 42u);
    // The host name stays empty even when the box still reads Resolving..., so that placeholder is
    // not taken for an answer.
    EXPECT_EQ(dialog.ResolvedDns(), "");
    // The next row needs the class again.
    if (!c.registered) {
      ASSERT_TRUE(resolver.Register());
    }
  }
}

// Every text field full to its last byte without a NUL, bytes that are not
// UTF-8, an element count beyond the slots, a date no text can show, and a
// huge DNS answer.
TEST_F(EventDialogTest, HugeAndMalformedFields) {
  TrainingEvent::POST_EVENT_M record{};
  // Fills every byte, so no text field has a terminating NUL and the bytes are not valid UTF-8.
  // The fields set below then replace single values.
  std::memset(&record, 0xFF, sizeof record);
  record.event.date = 1e300;
  record.event.lClass = 7;
  record.event.nDim = 5;
  record.event.nElements = 1000;
  std::memset(record.event.aElements[0].pszOrgStrVal, 'A', sizeof record.event.aElements[0].pszOrgStrVal);
  // The address field is filled to its end without a NUL, so the expected address is the whole
  // array and nothing after it.
  const std::string address(sizeof record.event.aElements[0].pszOrgStrVal, 'A');
  script.dns = _variant_t(std::string(1 << 20, 'd').c_str());
  script.whois = _variant_t("a]]>b]]>]]>\xff\xfe");
  CEventDialog dialog(nullptr, 0, Owned(record), false);
  ui.host.Script(151, [&](Dialog& d) {
    // Neither radio: the class is neither trusted nor untrusted.
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), IDC_EVENT_TRUSTED), static_cast<UINT>(BST_UNCHECKED));
    EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), IDC_EVENT_UNTRUSTED), static_cast<UINT>(BST_UNCHECKED));
    // The parameters have no NUL either; a length of 255 shows that counting stops within the
    // field.
    EXPECT_NE(Text(d, IDC_EVENT_DESCRIPTION).find("Parameter Length:\t255\r"), std::string::npos);
    ASSERT_TRUE(AwaitLookup(dialog));
    // All 1048576 characters of the answer arrive in the box, none cut off.
    EXPECT_EQ(Text(d, IDC_EVENT_DNS).size(), 1u << 20);
    d.Item<Button>(IDC_EVENT_START_LOOKUP)->UserClick();
    d.Item<Button>(IDC_EVENT_COPY)->UserClick();
    d.Item<Button>(IDC_EVENT_TRUSTED)->UserClick();
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_TRUE(dialog.IsChanged());
  // Class 7 becomes 0 on the Trusted click, so the top bit stays clear and only the 5 set in nDim
  // is left.
  EXPECT_EQ(dialog.GetChange(), 5u);
  const std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "ResolveDNS " + address);
  const std::string& summary = calls[2];
  // A date that cannot be shown gives an empty element, not a missing one.
  EXPECT_NE(summary.find("<Time></Time>"), std::string::npos);
  // Each of the three ]]> is split, including the two that follow each other, while the bytes that
  // are not UTF-8 pass through unchanged.
  EXPECT_NE(summary.find("<WHOIS><![CDATA[\r\na]]]]><![CDATA[>b]]]]><![CDATA[>]]]]><![CDATA[>\xff\xfe\r\n]]></WHOIS>"),
            std::string::npos);
}

// With no record there is no address to look up and no class to change, so the clicks must do
// nothing and OK must still close the dialog.
TEST_F(EventDialogTest, WithoutARecordNothingIsShownOrLookedUp) {
  CEventDialog dialog(nullptr, 0, nullptr, false);
  ui.host.Script(151, [&](Dialog& d) {
    EXPECT_EQ(Text(d, IDC_EVENT_DESCRIPTION), "");
    d.Item<Button>(IDC_EVENT_UNTRUSTED)->UserClick();
    d.Item<Button>(IDC_EVENT_START_LOOKUP)->UserClick();
    d.Item<Button>(IDOK)->UserClick();
  });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_FALSE(dialog.IsChanged());
  EXPECT_TRUE(Calls().empty());
}

// The dialog is built and destroyed without being shown, so the handle must be freed by its
// destructor and not by closing the window.
TEST_F(EventDialogTest, TheNotifyHandleIsFreedWhenAsked) {
  for (bool free : {true, false}) {
    const LONG_PTR handle = qm::mmc::CreateNotifyHandle([](LPARAM) {});
    { CEventDialog dialog(nullptr, handle, nullptr, free); }
    EXPECT_EQ(qm::mmc::IsNotifyHandleLive(handle), !free);
    // When the dialog was told not to free the handle, it still belongs to the caller, here the
    // test.
    if (!free) MMCFreeNotifyHandle(handle);
  }
}

}  // namespace

// The event-details page opened through CHtmlDialog at its address, with
// the helper server's classes faked under their ProgIDs and the operator
// scripted; and the retrain question through the class this module
// registers.
#include "console/eventpage/EventDetailsView.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Common/admin/admin_activation.h"
#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "console/HtmlDialog.h"
#include "console/eventpage/tests/fake_adder.h"
#include "console/tests/fake_resolver.h"
#include "platform/com/variant.h"
#include "platform/ui/controls.h"
#include "platform/ui/testing/scripted_host.h"
#include "platform/ui/testing/scripted_pickers.h"

namespace {

using console::CEventDetailsView;
using qm::ui::Button;
using qm::ui::Dialog;

// Class 0 is a trusted event. The parameters are escaped here and decode to "user=&lt;é&gt;",
// which is 8 characters but 9 bytes in UTF-8, so the expected length of 8 shows that the page
// counts characters.
constexpr const char* kParams =
    "<params><Class>0</Class><Time>3/25/2011 2:05:07 PM</Time><BytesSent>512</BytesSent>"
    "<BytesRecvd>2048</BytesRecvd><ProcessingTime>15</ProcessingTime><ServiceStatus>403</ServiceStatus>"
    "<Win32Status>5</Win32Status><BlockingTypeD>Blocked</BlockingTypeD><BlockingType>2</BlockingType>"
    "<SecurityModeD>Protect</SecurityModeD><SecurityMode>1</SecurityMode><EventFromD>Engine</EventFromD>"
    "<EventFrom>1</EventFrom><CompNameD>web01</CompNameD><ServerIP>10.0.0.5</ServerIP>"
    "<Operation>GET</Operation><Target>/login.asp</Target><Parameters>user=&lt;é&gt;</Parameters>"
    "<ClientHost>10.1.2.3</ClientHost><Username>alice</Username></params>";

std::string Text(const Dialog& d, int id) { return qm::ui::WindowText(GetDlgItem(d.hwnd(), id)); }

class EventDetailsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count of running lookups is shared by the whole process, so one left over from an
    // earlier test would spoil the checks on it.
    ASSERT_EQ(CEventDetailsView::LookupsRunning(), 0);
    ASSERT_TRUE(adder.registered);
    console::RegisterEventDetailsPage();
  }
  void TearDown() override {
    // The release comes first: a test may have left its lookup held, and the wait below would then
    // run its full 10 seconds and fail. The page is unregistered only after the lookups have
    // ended.
    resolver.script.Release();
    for (int i = 0; i < 1000 && CEventDetailsView::LookupsRunning() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(CEventDetailsView::LookupsRunning(), 0);
    console::UnregisterEventDetailsPage();
  }
  // Opens the page as the alert log does; `script` plays the operator.
  std::string Open(const std::string& params, std::function<void(CEventDetailsView&)> script,
                   int* result = nullptr) {
    // The script has to be in place before DoModal, which returns only when the page has closed.
    // The cast relies on template 2101 being the event-details view.
    ui.host.Script(2101, [&](Dialog& d) { script(static_cast<CEventDetailsView&>(d)); });
    CHtmlDialog dialog("res://opt/quillmarch/lib/QVXFSHelpers.so/EVENTDETAILS.HTM", nullptr);
    dialog.SetDlgArgument(params);
    dialog.SetDlgOptions("status:no;help=no;dialogWidth:400px;dialogHeight:630px");
    const int r = dialog.DoModal();
    if (result) *result = r;
    // Read after the modal run, because the page sets its return string while it is open; it stays
    // empty unless an event was added.
    return dialog.GetReturnString();
  }
  // Runs the message loop instead of sleeping, so that what the lookup sends to the page is
  // delivered. False means that the lookup had not finished after 10 seconds.
  bool AwaitDns(CEventDetailsView& v) {
    return ui.loop.RunUntil([&] { return v.IsDnsFinished(); }, std::chrono::seconds(10));
  }
  static void Click(Dialog& d, int id) { d.Item<Button>(id)->UserClick(); }

  // Members are destroyed in reverse order: the user interface goes first, then the adder and the
  // resolver that its pages call.
  console_test::FakeResolver resolver;
  console_test::FakeAdder adder;
  qm::ui::testing::UiTestEnvironment ui;
};

TEST_F(EventDetailsViewTest, ShowsTheEventLooksItUpAndAddsItToTraining) {
  // The answer contains "]]&gt;", the sequence that ends a CDATA section in XML; the page has to
  // show it unchanged.
  resolver.script.whois = _variant_t("owner: ]]> corp");
  int result = 0;
  const std::string returned = Open(kParams, [&](CEventDetailsView& v) {
    EXPECT_EQ(Text(v, console::kEventHeader), "Trusted Event");
    EXPECT_EQ(Text(v, console::kEventIcon), "warnImg2.gif");
    EXPECT_EQ(Text(v, console::kEventTime), "3/25/2011 2:05:07 PM");
    EXPECT_EQ(Text(v, console::kEventType), "Blocked");
    EXPECT_EQ(Text(v, console::kEventSecurityMode), "Protect");
    EXPECT_EQ(Text(v, console::kEventSource), "Engine");
    EXPECT_EQ(Text(v, console::kEventHttpStatus), "403");
    EXPECT_EQ(Text(v, console::kEventUrl), "/login.asp");
    EXPECT_EQ(Text(v, console::kEventParameters), "user=<é>");
    EXPECT_EQ(Text(v, console::kEventParametersLength), "8");
    EXPECT_EQ(Text(v, console::kEventAddress), "10.1.2.3");
    EXPECT_EQ(Text(v, console::kEventUser), "alice");
    // Waiting here fixes the order of the resolver's calls and makes sure that the host name is
    // known when Copy builds its XML further down.
    ASSERT_TRUE(AwaitDns(v));
    EXPECT_EQ(Text(v, console::kEventDns), "host.example.net");
    Click(v, console::kEventStartLookup);
    EXPECT_EQ(Text(v, console::kEventWhois), "owner: ]]> corp");
    Click(v, console::kEventCopy);
    Click(v, console::kEventClassify);
    Click(v, IDCANCEL);
  }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(returned, "SuccessAdded");

  const std::vector<std::string> calls = resolver.script.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], "ResolveDNS 10.1.2.3");
  EXPECT_EQ(calls[1], "ResolveWhoIs 10.1.2.3");
  EXPECT_EQ(calls[2].rfind("Put2Clipboard <SecurityAlert>", 0), 0u);
  EXPECT_NE(calls[2].find("<ResolvedDNS>host.example.net</ResolvedDNS>"), std::string::npos);
  // The page shows the parameters decoded, so they have to be escaped again on their way into the
  // clipboard's XML.
  EXPECT_NE(calls[2].find("<Parameters>user=&lt;é&gt;</Parameters>"), std::string::npos);

  ASSERT_EQ(adder.script.calls.size(), 3u);
  EXPECT_EQ(adder.script.calls[0], "ConfirmAdd");
  EXPECT_EQ(adder.script.calls[1].rfind("Add2TrainDb web01 <IntrusionEvent>", 0), 0u);
  EXPECT_NE(adder.script.calls[1].find("<Class>0</Class>"), std::string::npos);
  EXPECT_EQ(adder.script.calls[2], "SuccessAdded");
}

// Each case alters the adder's script at one point and lists the calls that may still follow. A
// "No" stops after ConfirmAdd; the others get as far as Add2TrainDb. SuccessAdded is in none of
// the lists, and the page's return string has to stay empty.
TEST_F(EventDetailsViewTest, AnythingButAnAddedEventReturnsNothing) {
  struct Case {
    const char* name;
    std::function<void(console_test::AdderScript&)> setup;
    std::vector<std::string> methods;  // the calls' first words
  };
  const Case cases[] = {
      {"operator says No", [](auto& s) { s.confirmed = _variant_t(false); }, {"ConfirmAdd"}},
      {"service does not add", [](auto& s) { s.added = _variant_t(false); }, {"ConfirmAdd", "Add2TrainDb"}},
      {"service fails", [](auto& s) { s.addResult = E_ACCESSDENIED; }, {"ConfirmAdd", "Add2TrainDb"}},
      {"answer is no truth value", [](auto& s) { s.added = _variant_t("maybe"); }, {"ConfirmAdd", "Add2TrainDb"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place because the fake keeps a pointer to this object. It restores the agreeing
    // defaults and clears the calls of the previous case.
    adder.script = {};
    c.setup(adder.script);
    const std::string returned = Open(kParams, [&](CEventDetailsView& v) {
      Click(v, console::kEventClassify);
      Click(v, IDCANCEL);
    });
    EXPECT_EQ(returned, "");
    std::vector<std::string> methods;
    // Keeps the text before the first space: "Add2TrainDb web01 ..." becomes "Add2TrainDb". A call
    // without arguments has no space, find answers npos, and substr then keeps the whole string.
    for (const std::string& call : adder.script.calls) methods.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(methods, c.methods);
  }
}

TEST_F(EventDetailsViewTest, WithoutTheHelperClassesThePageStillShowsAndCloses) {
  // Takes away only the resolver's class. The DNS lookup still has to count as finished, with an
  // empty name, while the WHOIS field shows the failure with its error code.
  resolver.Unregister();
  const std::string returned = Open(kParams, [&](CEventDetailsView& v) {
    ASSERT_TRUE(AwaitDns(v));
    EXPECT_EQ(Text(v, console::kEventDns), "");
    Click(v, console::kEventStartLookup);
    EXPECT_EQ(Text(v, console::kEventWhois).rfind("WHOIS lookup failed (0x", 0), 0u);
    Click(v, console::kEventCopy);
    Click(v, IDCANCEL);
  });
  EXPECT_EQ(returned, "");
}

TEST_F(EventDetailsViewTest, MalformedOrEmptyParamsShowAnEmptyUntrustedEvent) {
  // A run of 5000 opening brackets, to see that the parser refuses it and the page still opens.
  const std::string nested = std::string(5000, '<') + "params>";
  // The inputs are no text, an unclosed root, text that is not XML, a well-formed document under
  // the wrong root, and the long run of brackets. Two of them contain Class 0 and still show
  // "Untrusted Event": an event counts as trusted only when its parameters were read properly.
  for (const std::string& params :
       {std::string(), std::string("<params><Class>0</Class>"), std::string("not xml at all"),
        std::string("<other><Class>0</Class><ClientHost>10.1.2.3</ClientHost></other>"), nested}) {
    SCOPED_TRACE(params.substr(0, 40));
    // Starts at a value other than the expected 0, so a result that was never written cannot pass.
    int result = -2;
    Open(params, [&](CEventDetailsView& v) {
      EXPECT_EQ(Text(v, console::kEventHeader), "Untrusted Event");
      EXPECT_EQ(Text(v, console::kEventIcon), "warnImg.gif");
      EXPECT_EQ(Text(v, console::kEventAddress), "");
      EXPECT_EQ(Text(v, console::kEventDns), "");
      EXPECT_EQ(Text(v, console::kEventParametersLength), "0");
      EXPECT_TRUE(v.IsDnsFinished());  // no address, no lookup
      Click(v, IDCANCEL);
    }, &result);
    EXPECT_EQ(result, 0);
  }
  // Holds for the wrong root too: its ClientHost has an address, but nothing is taken from that
  // document and so nothing is looked up.
  EXPECT_TRUE(resolver.script.Calls().empty());
}

TEST_F(EventDetailsViewTest, CloseActsAtOnceWhileTheLookupRunsAndItsAnswerIsDropped) {
  // The fake keeps the DNS call waiting until Release, which pins the page in its "Resolving..."
  // state.
  resolver.script.holdDns = true;
  Open(kParams, [&](CEventDetailsView& v) {
    EXPECT_EQ(Text(v, console::kEventDns), "Resolving...");
    EXPECT_FALSE(v.IsDnsFinished());
    Click(v, IDCANCEL);
  });
  // The page has closed, yet its lookup is still inside the fake: closing neither waits for it nor
  // ends it.
  EXPECT_EQ(CEventDetailsView::LookupsRunning(), 1);
  resolver.script.Release();
  for (int i = 0; i < 1000 && CEventDetailsView::LookupsRunning() > 0; ++i) {
    // The condition is never true, so each turn runs the loop for its 5 ms. Whatever the late
    // answer sends to the closed page is dispatched here and must do no harm.
    ui.loop.RunUntil([] { return false; }, std::chrono::milliseconds(5));
  }
  EXPECT_EQ(CEventDetailsView::LookupsRunning(), 0);
}

// The retrain question: the adder class this module registers asks through
// the retrain window; a message box tells that the event was added.
class RetrainViewTest : public ::testing::Test {
 protected:
  // No FakeAdder lives in these tests, so creating the adder class reaches the one that this call
  // registers along with the page.
  void SetUp() override { console::RegisterEventDetailsPage(); }
  void TearDown() override { console::UnregisterEventDetailsPage(); }
  // ConfirmAdd's answer with the operator scripted on template 108.
  _variant_t Confirm(std::function<void(Dialog&)> script) {
    // ConfirmAdd returns only after the question has been answered, so the operator's script is
    // set before the call. If the object cannot be created, the answer stays an empty variant,
    // which the callers' VT_BOOL check catches.
    ui.host.Script(108, std::move(script));
    CComPtr<IDispatch> adder;
    EXPECT_EQ(CoCreateInstance(CLSID_Add2TrainDb, nullptr, CLSCTX_ALL, IID_IDispatch,
                               reinterpret_cast<void**>(&adder)),
              S_OK);
    _variant_t answer;
    if (adder) {
      EXPECT_EQ(admin_link::InvokeByName(adder, "ConfirmAdd", {}, &answer), S_OK);
    }
    return answer;
  }

  qm::ui::testing::UiTestEnvironment ui;
};

TEST_F(RetrainViewTest, TheQuestionIsAskedOnScreen) {
  struct Case {
    const char* name;
    bool untick;
    int button;
    bool confirmed;
  };
  // The button alone decides the answer: unticking the box before Yes still confirms. The box is
  // expected to be ticked each time the question opens.
  for (const Case& c : {Case{"Yes", false, IDOK, true}, Case{"Yes without the box", true, IDOK, true},
                        Case{"No", false, IDCANCEL, false}}) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    const _variant_t answer = Confirm([&](Dialog& d) {
      asked = true;
      EXPECT_EQ(qm::ui::WindowText(d.hwnd()), "Quillmarch NX");
      EXPECT_EQ(IsDlgButtonChecked(d.hwnd(), fshelpers::kRetrainCheckBox), static_cast<UINT>(BST_CHECKED));
      EXPECT_EQ(Text(d, fshelpers::kIdOk), "Yes");
      if (c.untick) d.Item<Button>(fshelpers::kRetrainCheckBox)->UserClick();
      d.Item<Button>(c.button)->UserClick();
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(answer.vt, VT_BOOL);
    // The type is tested first because boolVal has a meaning only in a VT_BOOL variant.
    EXPECT_EQ(answer.vt == VT_BOOL && answer.boolVal != VARIANT_FALSE, c.confirmed);
  }
}

TEST_F(RetrainViewTest, AnAddedEventIsReportedInAMessageBox) {
  CComPtr<IDispatch> adder;
  ASSERT_EQ(CoCreateInstance(CLSID_Add2TrainDb, nullptr, CLSCTX_ALL, IID_IDispatch,
                             reinterpret_cast<void**>(&adder)),
            S_OK);
  // The answer is queued before the call, since the box takes it from this list instead of waiting
  // for an operator.
  ui.pickers.messageBoxAnswers.push_back(IDOK);
  EXPECT_EQ(admin_link::InvokeByName(adder, "SuccessAdded", {}, nullptr), S_OK);
  ASSERT_EQ(ui.pickers.messageBoxes.size(), 1u);
  EXPECT_EQ(ui.pickers.messageBoxes[0].text, "Trusted event has been added to training database");
  EXPECT_EQ(ui.pickers.messageBoxes[0].caption, "Quillmarch NX");
  // The mask keeps only the icon bits, so the button and modality flags do not matter: 0x2030
  // &amp; 0xF0 gives 0x30, which is MB_ICONWARNING.
  EXPECT_EQ(ui.pickers.messageBoxes[0].type & 0xF0u, static_cast<UINT>(MB_ICONWARNING));
}

// One unregister call takes back the page, the bound retrain window and the adder class.
TEST_F(RetrainViewTest, UnregisteringGivesBackTheProcessWithoutAQuestion) {
  console::UnregisterEventDetailsPage();
  EXPECT_FALSE(qm::ui::IsHtmlPageRegistered(console::kEventDetailsPageAddress));
  EXPECT_EQ(fshelpers::BoundRetrainUi(), nullptr);
  CComPtr<IDispatch> adder;
  EXPECT_NE(CoCreateInstance(CLSID_Add2TrainDb, nullptr, CLSCTX_ALL, IID_IDispatch,
                             reinterpret_cast<void**>(&adder)),
            S_OK);
  // Registers again to show that this works within one process, and so that TearDown has a
  // registration to take back.
  console::RegisterEventDetailsPage();
  EXPECT_TRUE(qm::ui::IsHtmlPageRegistered(console::kEventDetailsPageAddress));
}

}  // namespace

#include "console/HtmlDialog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/html_pages.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

const qm::ui::DialogTemplate kPage{
    9001, "Page", 100, 50,
    {{IDOK, qm::ui::ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 10, 10, 50, 14}}};

TEST(HtmlDialog, RunsTheRegisteredPageWithTheArgumentAndOptions) {
  qm::ui::testing::UiTestEnvironment ui;
  const std::string url = "res://QVXFSHelpers.dll/TESTPAGE.HTM";
  std::string seenArgument;
  std::optional<int> seenWidth;
  ASSERT_TRUE(qm::ui::RegisterHtmlPage(url, [] { return std::make_unique<qm::ui::HtmlPageDialog>(kPage); }));
  ui.host.Script(9001, [&](qm::ui::Dialog& d) {
    auto& page = static_cast<qm::ui::HtmlPageDialog&>(d);
    seenArgument = page.Argument();
    seenWidth = page.Features().width;
    page.SetReturnValue("reclassified <1>");
    page.Item<qm::ui::Button>(IDOK)->UserClick();
  });
  CHtmlDialog dialog("res://qvxfshelpers.so/testpage.htm", nullptr);
  EXPECT_EQ(dialog.GetReturnString(), "");  // nothing returned yet
  dialog.SetDlgArgument("<Event>é</Event>");
  dialog.SetDlgOptions("status:no;help=no;dialogWidth:400px;dialogHeight:630px");
  EXPECT_EQ(dialog.DoModal(), 0);
  EXPECT_EQ(seenArgument, "<Event>é</Event>");
  EXPECT_EQ(seenWidth, 400);
  EXPECT_EQ(dialog.GetReturnString(), "reclassified <1>");
  qm::ui::UnregisterHtmlPage(url);

  CHtmlDialog missing(url, nullptr);
  EXPECT_EQ(missing.DoModal(), -1);
  EXPECT_EQ(missing.GetReturnString(), "");
  CHtmlDialog malformed("http://example.com/x", nullptr);
  EXPECT_EQ(malformed.DoModal(), -1);
}

}  // namespace

#include "Common/foundation/util_window.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/scripted_host.h"

namespace {

using qm::ui::ControlKind;
using qm::ui::Dialog;
using qm::ui::DialogTemplate;

constexpr int kLabel = 10;

const DialogTemplate& Template() {
  static const DialogTemplate tmpl{500, "Window", 100, 100, {{kLabel, ControlKind::Static, "x", 0, 0, 0, 10, 10}}};
  return tmpl;
}

RECT RectOf(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return r;
}

class WindowHelpers : public ::testing::Test {
 protected:
  void SetUp() override { ui.host.screen = RECT{0, 0, 1280, 1024}; }
  qm::ui::testing::UiTestEnvironment ui;
};

TEST_F(WindowHelpers, CenterWindow) {
  struct Case {
    const char* what;
    RECT parent;  // screen coordinates; empty: no parent
    SIZE window;
    bool onScreen;
    POINT want;  // the window's new top-left corner on the screen
  };
  const Case cases[] = {
      {"parent wider and taller", {100, 100, 700, 500}, {200, 100}, false, {300, 250}},
      {"odd difference rounds toward zero", {100, 100, 701, 501}, {200, 100}, false, {300, 250}},
      {"parent narrower: the screen's centre across", {100, 100, 250, 500}, {200, 100}, false, {540, 250}},
      {"parent as wide: the screen's centre across", {100, 100, 300, 500}, {200, 100}, false, {540, 250}},
      {"past the right edge: the screen's centre across", {1100, 100, 1500, 500}, {300, 100}, false, {490, 250}},
      {"past the bottom edge: the screen's centre down", {100, 900, 700, 1300}, {200, 300}, false, {300, 362}},
      {"parent left of the screen", {-500, 100, 100, 500}, {200, 100}, false, {-300, 250}},
      {"on the screen", {100, 100, 700, 500}, {200, 100}, true, {540, 462}},
      {"no parent", {}, {200, 100}, false, {540, 462}},
  };
  for (const Case& c : cases) {
    Dialog parent(Template());
    HWND owner = nullptr;
    if (c.parent.right > c.parent.left) {
      ASSERT_TRUE(parent.Create());
      SetWindowPos(parent.hwnd(), nullptr, c.parent.left, c.parent.top, c.parent.width(), c.parent.height(),
                   SWP_NOZORDER);
      owner = parent.hwnd();
    }
    Dialog window(Template(), owner);
    ASSERT_TRUE(window.Create());
    SetWindowPos(window.hwnd(), nullptr, 3, 4, c.window.cx, c.window.cy, SWP_NOZORDER);
    centerWindow(window.hwnd(), c.onScreen);
    RECT r = RectOf(window.hwnd());
    EXPECT_EQ((POINT{r.left, r.top}), c.want) << c.what;
    EXPECT_EQ(r.width(), c.window.cx) << c.what;
    EXPECT_EQ(r.height(), c.window.cy) << c.what;
  }
}

TEST_F(WindowHelpers, CenterWindowMovesAChildInItsParentsCoordinates) {
  Dialog dialog(Template());
  ASSERT_TRUE(dialog.Create());
  SetWindowPos(dialog.hwnd(), nullptr, 100, 100, 600, 400, SWP_NOZORDER);
  HWND label = GetDlgItem(dialog.hwnd(), kLabel);
  SetWindowPos(label, nullptr, 0, 0, 100, 20, SWP_NOMOVE);
  centerWindow(label, false);
  EXPECT_EQ(qm::ui::FromHandle(label)->rect(), (RECT{250, 190, 350, 210}));
  EXPECT_EQ(RectOf(label).left, 350);
  centerWindow(nullptr, true);  // ignored
}

TEST_F(WindowHelpers, WindowTexts) {
  Dialog dialog(Template());
  ASSERT_TRUE(dialog.Create());
  HWND h = dialog.hwnd();
  setWindowTextChecked(h, "checked");
  EXPECT_EQ(qm::ui::WindowText(h), "checked");
  setWindowTextChecked(nullptr, "nothing");
  qm::ui::RegisterStringTable("foundation-test", {{4711, "From the table"}});
  setWindowTextFromResource(h, 4711);
  EXPECT_EQ(qm::ui::WindowText(h), "From the table");
  setWindowTextFromResource(h, 4712);  // no such string: unchanged
  EXPECT_EQ(qm::ui::WindowText(h), "From the table");
  qm::ui::UnregisterStringTable("foundation-test");
  DestroyWindow(h);
  setWindowTextChecked(h, "closed");  // a closed window's handle is refused
  EXPECT_EQ(qm::ui::WindowText(h), "");
}

TEST_F(WindowHelpers, SwitchToWindowBringsTheLatestPopupForward) {
  Dialog main(Template());
  ASSERT_TRUE(main.Create());
  ShowWindow(main.hwnd(), SW_SHOW);
  switchToWindow(main.hwnd());
  Dialog popup(Template(), main.hwnd());
  ASSERT_TRUE(popup.Create());
  ShowWindow(popup.hwnd(), SW_SHOW);
  switchToWindow(main.hwnd());
  ASSERT_EQ(ui.host.Activated().size(), 2u);
  EXPECT_EQ(ui.host.Activated()[0], main.hwnd());
  EXPECT_EQ(ui.host.Activated()[1], popup.hwnd());
  DestroyWindow(popup.hwnd());
  switchToWindow(main.hwnd());
  EXPECT_EQ(ui.host.Activated().back(), main.hwnd());
  switchToWindow(popup.hwnd());  // gone: nothing
  EXPECT_EQ(ui.host.Activated().size(), 3u);
}

}  // namespace

/*
 * Drives Shell_NotifyIcon against a recording notification area and checks both directions of
 * traffic. Records go from the caller to the area, where they are kept as Show, Balloon and Hide
 * calls; clicks come back from the area as messages posted to the owner window. Posted messages
 * arrive only when the headless loop runs, so tests call RunPending before they look at what the
 * owner received. The loop, the area and the owner are made afresh for each test.
 */
#include "platform/shell/notify_icon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/shell/recording_notification_area.h"
#include "platform/ui/message_loop.h"

namespace {

// The test thread plays the GUI thread: a headless loop bound for the test.
struct LoopBinding {
  qm::ui::HeadlessLoop loop;
  // Relies on member order: the loop exists before it is bound, and the destructor body restores
  // the previous binding before the loop is destroyed.
  qm::ui::MessageLoop* previous = qm::ui::BindMessageLoop(&loop);
  ~LoopBinding() { qm::ui::BindMessageLoop(previous); }
};

using Call = qm::shell::RecordingNotificationArea::Call;
using Posted = std::tuple<UINT, WPARAM, LPARAM>;

constexpr UINT kCallback = WM_USER;
const HICON kIcon = reinterpret_cast<HICON>(std::uintptr_t{0x103});  // what LoadIcon answers

// An owner window that records what it is posted.
struct Owner {
  // Declared before the window whose handler writes to it, so it is built first and destroyed
  // last.
  std::vector<Posted> posted;
  qm::ui::MessageWindow window{[this](UINT m, WPARAM w, LPARAM l) -> LRESULT {
    posted.emplace_back(m, w, l);
    return 0;
  }};
  HWND hwnd() const { return window.hwnd(); }
};

// Fills in the callback message and the icon whatever the flags say, which lets tests show that a
// field counts only when its flag is set.
NOTIFYICONDATAA record(HWND owner, UINT id, UINT flags) {
  NOTIFYICONDATAA d;
  d.hWnd = owner;
  d.uID = id;
  d.uFlags = flags;
  d.uCallbackMessage = kCallback;
  d.hIcon = kIcon;
  return d;
}

template <std::size_t N>
void fill(char (&field)[N], const std::string& text) {
  // Clears what an earlier case left, since one record is reused. A text of N bytes or more fills
  // the field with no NUL at the end, which the "unterminated" case depends on.
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

// The order of the members matters: the loop is bound before the owner's window is made and is
// unbound only after the window is gone.
class NotifyIcon : public ::testing::Test {
 protected:
  LoopBinding ui;
  qm::shell::RecordingNotificationArea area;
  Owner owner;
};

TEST_F(NotifyIcon, AddModifyDeleteAnswerAsTheShellDoes) {
  auto d = record(owner.hwnd(), 103, NIF_ICON | NIF_TIP | NIF_MESSAGE);
  fill(d.szTip, "Quillmarch NX");
  const struct {
    const char* name;
    DWORD message;
    UINT id;
    BOOL expected;
  } steps[] = {
      {"modify before add", NIM_MODIFY, 103, FALSE},
      {"delete before add", NIM_DELETE, 103, FALSE},
      {"add", NIM_ADD, 103, TRUE},
      {"add again", NIM_ADD, 103, FALSE},
      {"modify", NIM_MODIFY, 103, TRUE},
      {"modify another id", NIM_MODIFY, 104, FALSE},
      {"unknown message", 7, 103, FALSE},
      {"delete", NIM_DELETE, 103, TRUE},
      {"delete again", NIM_DELETE, 103, FALSE},
  };
  // The steps act on one icon and build on each other, so their order is part of the test: "add
  // again" fails only because "add" came before it.
  for (const auto& step : steps) {
    d.uID = step.id;
    EXPECT_EQ(Shell_NotifyIcon(step.message, &d), step.expected) << step.name;
  }
  const auto calls = area.Calls();
  // Nine steps leave three calls: the add, the one good modify and the first good delete. Refused
  // steps never reach the area.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].kind, Call::Show);
  EXPECT_TRUE(calls[0].setIcon);
  EXPECT_EQ(calls[0].icon, kIcon);
  EXPECT_EQ(calls[0].tip, "Quillmarch NX");
  EXPECT_EQ(calls[1].kind, Call::Show);
  EXPECT_EQ(calls[2].kind, Call::Hide);
  EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, nullptr));
}

TEST_F(NotifyIcon, TextsAreCutToTheirFieldsWithoutSplittingACharacter) {
  auto d = record(owner.hwnd(), 1, NIF_TIP);
  // The icon is added once, and each case below then modifies it.
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  const std::string umlaut = "\xC3\xA4";  // two bytes
  // The limits are 127, 255 and 63 bytes, one less than each field. With 126 letters and a
  // two-byte character the tip has 128 bytes; a cut at 127 would halve the character, so it is
  // dropped whole and 126 remain. With 125 letters the sum is exactly 127 and the character stays.
  const struct {
    const char* name;
    std::string tip, info, title;
    std::string wantTip, wantInfo, wantTitle;
  } cases[] = {
      {"short", "tip", "text", "title", "tip", "text", "title"},
      {"long", std::string(200, 't'), std::string(300, 'i'), std::string(100, 'h'), std::string(127, 't'),
       std::string(255, 'i'), std::string(63, 'h')},
      {"a character across the limit", std::string(126, 't') + umlaut, std::string(254, 'i') + umlaut,
       std::string(62, 'h') + umlaut, std::string(126, 't'), std::string(254, 'i'), std::string(62, 'h')},
      {"a character that fits", std::string(125, 't') + umlaut, std::string(253, 'i') + umlaut,
       std::string(61, 'h') + umlaut, std::string(125, 't') + umlaut, std::string(253, 'i') + umlaut,
       std::string(61, 'h') + umlaut},
      // Fields filled to the last byte, without a terminator.
      {"unterminated", std::string(128, 'x'), std::string(256, 'y'), std::string(64, 'z'),
       std::string(127, 'x'), std::string(255, 'y'), std::string(63, 'z')},
  };
  for (const auto& c : cases) {
    area.ClearCalls();
    // Two flags in one modify give two calls, the tip first and the balloon after it.
    d.uFlags = NIF_TIP | NIF_INFO;
    fill(d.szTip, c.tip);
    fill(d.szInfo, c.info);
    fill(d.szInfoTitle, c.title);
    d.dwInfoFlags = NIIF_WARNING;
    d.uTimeout = 2000;
    ASSERT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &d)) << c.name;
    const auto calls = area.Calls();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0].tip, c.wantTip) << c.name;
    // The record still holds an icon handle, but without NIF_ICON it is not passed on.
    EXPECT_FALSE(calls[0].setIcon) << c.name;
    EXPECT_EQ(calls[1].kind, Call::Balloon) << c.name;
    EXPECT_EQ(calls[1].balloon.text, c.wantInfo) << c.name;
    EXPECT_EQ(calls[1].balloon.title, c.wantTitle) << c.name;
    EXPECT_EQ(calls[1].balloon.infoFlags, NIIF_WARNING) << c.name;
    EXPECT_EQ(calls[1].balloon.timeoutMs, 2000u) << c.name;
  }
  // A balloon without text shows nothing.
  area.ClearCalls();
  // With NIF_INFO as the only flag there is no tip to show either, so the area gets no call at
  // all.
  d.uFlags = NIF_INFO;
  d.szInfo[0] = '\0';
  EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &d));
  EXPECT_TRUE(area.Calls().empty());
}

TEST_F(NotifyIcon, MouseMessagesReachTheOwnerAsItsCallbackMessage) {
  auto d = record(owner.hwnd(), 103, NIF_ICON);
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  // The record carries kCallback already, but the add did not flag it, so the icon has no message
  // to send until the modify below.
  EXPECT_FALSE(area.Click(owner.hwnd(), 103, WM_RBUTTONUP));  // no NIF_MESSAGE yet
  d.uFlags = NIF_MESSAGE;
  ASSERT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &d));
  EXPECT_TRUE(area.Click(owner.hwnd(), 103, WM_RBUTTONUP));
  EXPECT_TRUE(area.Click(owner.hwnd(), 103, WM_LBUTTONDBLCLK));
  EXPECT_FALSE(area.Click(owner.hwnd(), 104, WM_RBUTTONUP));
  ui.loop.RunPending();
  EXPECT_EQ(owner.posted, (std::vector<Posted>{{kCallback, 103, WM_RBUTTONUP}, {kCallback, 103, WM_LBUTTONDBLCLK}}));

  // The owner goes: its icon's messages are dropped, never delivered.
  EXPECT_TRUE(area.Click(owner.hwnd(), 103, WM_RBUTTONUP));
  // The click above was accepted and is still queued when the window goes, so the count stays at
  // two. Later clicks are refused outright, using the handle kept in the record.
  owner.window.DestroyWindowModel();
  ui.loop.RunPending();
  EXPECT_EQ(owner.posted.size(), 2u);
  EXPECT_FALSE(area.Click(d.hWnd, 103, WM_RBUTTONUP));
}

TEST_F(NotifyIcon, NoAreaNoIconAndANewAreaIsAnnounced) {
  Owner other;
  auto d = record(owner.hwnd(), 103, NIF_ICON | NIF_MESSAGE);
  // A refused add leaves nothing behind, so the owner gets no announcement when the area comes
  // back.
  area.SetAvailable(false);
  EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &d));
  area.SetAvailable(true);
  ui.loop.RunPending();
  EXPECT_TRUE(owner.posted.empty());  // it never had an icon

  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  // A second icon whose window is destroyed before the area is lost, so the announcement also has
  // to cope with an owner that no longer exists.
  auto gone = record(other.hwnd(), 1, NIF_ICON);
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &gone));
  other.window.DestroyWindowModel();

  // The area goes away: its icons with it; the next modify fails.
  area.SetAvailable(false);
  EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, &d));
  area.SetAvailable(true);
  area.SetAvailable(true);  // no second announcement without a loss between
  ui.loop.RunPending();
  const UINT created = RegisterWindowMessage("TaskbarCreated");
  EXPECT_EQ(created, qm::shell::TaskbarCreatedMessage());
  // One message despite two SetAvailable(true) calls: only the first followed a loss.
  EXPECT_EQ(owner.posted, (std::vector<Posted>{{created, 0, 0}}));
  EXPECT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));  // the owner adds it again

  qm::shell::BindNotificationArea(nullptr);
  EXPECT_FALSE(Shell_NotifyIcon(NIM_MODIFY, &d));
  EXPECT_FALSE(Shell_NotifyIcon(NIM_ADD, &d));
  // Puts the fixture's own area back before teardown.
  qm::shell::BindNotificationArea(&area);
}

TEST_F(NotifyIcon, CallsFromWorkersWhileTheGuiThreadDeliversClicks) {
  auto d = record(owner.hwnd(), 103, NIF_ICON | NIF_MESSAGE);
  ASSERT_TRUE(Shell_NotifyIcon(NIM_ADD, &d));
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // Each worker writes its tips into a copy of the record; the shared one is only read. The
    // counter is captured by value because the loop goes on changing it.
    workers.emplace_back([&d, t] {
      auto mine = d;
      mine.uFlags = NIF_TIP;
      for (int i = 0; i < 200; ++i) {
        std::snprintf(mine.szTip, sizeof mine.szTip, "worker %d round %d", t, i);
        EXPECT_TRUE(Shell_NotifyIcon(NIM_MODIFY, &mine));
      }
    });
  }
  // Clicks are made on the test thread, which owns the loop, while the workers modify the same
  // icon.
  for (int i = 0; i < 200; ++i) area.Click(owner.hwnd(), 103, WM_RBUTTONUP);
  for (auto& w : workers) w.join();
  ui.loop.RunPending();
  EXPECT_EQ(owner.posted.size(), 200u);
  // One Show for the add and 4 * 200 = 800 for the modifies, 801 in all: no call is lost or
  // merged.
  EXPECT_EQ(area.Calls().size(), 1u + 4 * 200);
}

}  // namespace

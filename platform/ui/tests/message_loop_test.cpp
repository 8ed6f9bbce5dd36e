/*
 * Checks how the message loop carries messages and timers between threads. Workers post to a
 * window handle, while the test thread delivers through RunPending, RunUntil or Run and moves the
 * timers' clock with AdvanceTime. Listener turns deliveries into vectors that the tests compare,
 * and LoopTest sends diagnostic lines to g_lines for the length of a test. A typical test creates
 * a window, posts or sets a timer, joins the worker, then runs the loop and looks at the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/hresult.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/testing/scripted_host.h"
#include "platform/ui/tests/fixture_dialog.h"

namespace qm::ui {
namespace {

using namespace std::chrono_literals;
using testing::UiTestEnvironment;

constexpr UINT kDone = WM_APP + 1;  // 32769, a worker's "finished" message

// The sink is a plain function with no object behind it, so its lines go to a global, and the lock
// lets it be called from more than one thread.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;
void CaptureLine(std::string_view line) {
  std::lock_guard lock(g_linesMutex);
  g_lines.emplace_back(line);
}

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink is installed before the clear, so a line arriving between the two steps is removed
    // as well.
    previousSink_ = SetDiagnosticSink(&CaptureLine);
    std::lock_guard lock(g_linesMutex);
    g_lines.clear();
  }
  void TearDown() override { SetDiagnosticSink(previousSink_); }
  // Returns a copy made under the lock, so the caller can read it while new lines come in.
  static std::vector<std::string> Lines() {
    std::lock_guard lock(g_linesMutex);
    return g_lines;
  }

  UiTestEnvironment ui;
  DiagnosticSink previousSink_ = nullptr;
};

// A dialog that records the private messages and timer ticks it gets.
class Listener : public Dialog {
 public:
  // Both handlers capture this, so they write to this very object; it must stay at its address
  // while they can run.
  Listener() : Dialog(fixture::EveryControlTemplate()) {
    MapMessage(kDone, [this](WPARAM w, LPARAM) {
      values.push_back(static_cast<int>(w));
      // One delivery off the GUI thread turns the flag false for good, as later results are
      // combined with it.
      onGuiThread = onGuiThread && CurrentMessageLoop()->IsGuiThread();
      return LRESULT{0};
    });
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
      ticks.push_back(static_cast<int>(id));
      return LRESULT{0};
    });
  }
  std::vector<int> values;
  std::vector<int> ticks;
  bool onGuiThread = true;
};

// Four workers post 250 messages each. The value holds both sender and position: 2007 is message 7
// of worker 2.
TEST_F(LoopTest, PostsFromWorkersArriveInOrderOnTheGuiThread) {
  Listener dlg;
  ASSERT_TRUE(dlg.Create());
  HWND h = dlg.hwnd();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([h, t] {
      for (int i = 0; i < 250; ++i) {
        EXPECT_TRUE(PostMessage(h, kDone, static_cast<WPARAM>(t * 1000 + i), 0));
      }
    });
  }
  // The loop runs while the workers are still posting; they are joined afterwards, as destroying a
  // joinable std::thread ends the program.
  EXPECT_TRUE(ui.loop.RunUntil([&] { return dlg.values.size() == 1000; }, 10s));
  for (auto& w : workers) {
    w.join();
  }
  // Delivers what may still be queued after the join, so the size check would also catch a message
  // too many.
  ui.loop.RunPending();
  ASSERT_EQ(dlg.values.size(), 1000u);
  EXPECT_TRUE(dlg.onGuiThread);
  // Each worker's messages keep their order.
  std::vector<int> last(4, -1);
  for (int v : dlg.values) {
    // For 3005, 5 must be greater than last[3]. The start value -1 lets message 0 pass, and a
    // repeated number would fail.
    EXPECT_GT(v % 1000, last[static_cast<size_t>(v / 1000)]);
    last[static_cast<size_t>(v / 1000)] = v % 1000;
  }
}

TEST_F(LoopTest, AMessageForAClosedDialogIsDropped) {
  auto dlg = std::make_unique<Listener>();
  ASSERT_TRUE(dlg->Create());
  HWND h = dlg->hwnd();
  // Queued while open, delivered after the window and the object are gone.
  ASSERT_TRUE(PostMessage(h, kDone, 1, 0));
  dlg.reset();
  // The result is 1 although no handler ran: a dropped message still counts as taken from the
  // queue.
  EXPECT_EQ(ui.loop.RunPending(), 1);
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("dropped"), std::string::npos);
  // Posted after it closed: refused at once.
  SetLastError(0);
  EXPECT_FALSE(PostMessage(h, kDone, 2, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(LoopTest, AWorkerThatOutlivesItsDialogKeepsOnlySharedState) {
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
  };
  // The worker holds its own shared_ptr and a copy of the handle, and no reference to the dialog,
  // so the dialog can go first.
  auto shared = std::make_shared<Shared>();
  std::thread worker;
  {
    Listener dlg;
    ASSERT_TRUE(dlg.Create());
    HWND h = dlg.hwnd();
    worker = std::thread([shared, h] {
      while (!shared->stop) {
        if (!PostMessage(h, kDone, 0, 0)) {
          ++shared->refused;
        }
        std::this_thread::yield();
      }
    });
    ui.loop.RunUntil([&] { return dlg.values.size() >= 10; }, 10s);
    // This must not be an ASSERT: returning here would destroy the running thread object without a
    // join.
    EXPECT_GE(dlg.values.size(), 10u);
  }  // the dialog goes while the worker still posts
  ui.loop.RunUntil([&] { return shared->refused > 10; }, 10s);
  // The flag has to be set before the join, or the worker would loop forever.
  shared->stop = true;
  worker.join();
  ui.loop.RunPending();
  EXPECT_GT(shared->refused, 10);
}

TEST_F(LoopTest, MessageOnlyWindowListens) {
  std::vector<std::pair<UINT, WPARAM>> got;
  MessageWindow listener([&](UINT message, WPARAM w, LPARAM) {
    got.emplace_back(message, w);
    return LRESULT{7};
  });
  EXPECT_TRUE(IsWindow(listener.hwnd()));
  EXPECT_FALSE(IsWindowVisible(listener.hwnd()));
  std::thread([h = listener.hwnd()] { PostMessage(h, WM_USER + 5, 9, 0); }).join();
  EXPECT_TRUE(got.empty());  // queued, not delivered on the worker
  ui.loop.RunPending();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (std::pair<UINT, WPARAM>{WM_USER + 5, 9}));
  // Runs the handler directly and returns its 7; this call also adds the second entry to got.
  EXPECT_EQ(SendMessage(listener.hwnd(), WM_USER, 0, 0), 7);
  // SendMessage is for the GUI thread only.
  LRESULT fromWorker = -1;
  std::thread([&] { fromWorker = SendMessage(listener.hwnd(), WM_USER, 0, 0); }).join();
  // The call from the worker returned 0 and not the handler's 7, and got still has two entries, so
  // the handler did not run.
  EXPECT_EQ(fromWorker, 0);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(LoopTest, TimersPerWindowAndId) {
  Listener dlg;
  ASSERT_TRUE(dlg.Create());
  HWND h = dlg.hwnd();
  EXPECT_EQ(SetTimer(h, 1, 100), 1u);
  EXPECT_EQ(SetTimer(h, 2, 300), 2u);
  ui.loop.AdvanceTime(350ms);
  // Timer 1 is due at 100, 200 and 300 ms and timer 2 at 300; in the tie at 300, timer 1 comes
  // first.
  EXPECT_EQ(dlg.ticks, (std::vector<int>{1, 1, 1, 2}));
  dlg.ticks.clear();
  // SetTimer again replaces the running timer and starts its interval anew.
  SetTimer(h, 1, 1000);
  // The clock stands at 350, so timer 1 is now due at 1350. Moving to 1250 gives timer 2 its ticks
  // at 600, 900 and 1200.
  ui.loop.AdvanceTime(900ms);
  EXPECT_EQ(dlg.ticks, (std::vector<int>{2, 2, 2}));
  dlg.ticks.clear();
  ui.loop.AdvanceTime(100ms);
  EXPECT_EQ(dlg.ticks, (std::vector<int>{1}));
  EXPECT_TRUE(KillTimer(h, 1));
  EXPECT_FALSE(KillTimer(h, 1));
  dlg.ticks.clear();
  ui.loop.AdvanceTime(2000ms);
  // Only ticks of timer 1 are counted, because timer 2 is still running.
  EXPECT_EQ(std::count(dlg.ticks.begin(), dlg.ticks.end(), 1), 0);
  // Destroying the window stops its timers.
  DestroyWindow(h);
  dlg.ticks.clear();
  ui.loop.AdvanceTime(2000ms);
  EXPECT_TRUE(dlg.ticks.empty());
  EXPECT_EQ(SetTimer(h, 3, 10), 0u);
  EXPECT_FALSE(KillTimer(h, 2));
}

TEST_F(LoopTest, TimersSetFromAWorkerRunOnTheGuiThread) {
  Listener dlg;
  ASSERT_TRUE(dlg.Create());
  HWND h = dlg.hwnd();
  // The worker gets the id back at once, but the timer does not run yet.
  std::thread([h] { EXPECT_EQ(SetTimer(h, 5, 50), 5u); }).join();
  ui.loop.AdvanceTime(100ms);
  EXPECT_TRUE(dlg.ticks.empty());  // the request waits for the GUI thread
  ui.loop.RunPending();
  // The interval starts when RunPending takes the request, so 100 ms from there give two ticks of
  // 50 ms.
  ui.loop.AdvanceTime(100ms);
  EXPECT_EQ(dlg.ticks, (std::vector<int>{5, 5}));
  std::thread([h] { EXPECT_TRUE(KillTimer(h, 5)); }).join();
  ui.loop.RunPending();
  dlg.ticks.clear();
  ui.loop.AdvanceTime(500ms);
  EXPECT_TRUE(dlg.ticks.empty());
  // A request for a window that closes before the GUI thread takes it.
  std::thread([h] { SetTimer(h, 6, 50); }).join();
  DestroyWindow(h);
  ui.loop.RunPending();
  ui.loop.AdvanceTime(500ms);
  EXPECT_TRUE(dlg.ticks.empty());
}

TEST_F(LoopTest, QuitAndRegisteredMessages) {
  // The quit request is made before Run starts and is kept, so Run returns with its code 3.
  std::thread([] { PostQuitMessage(3); }).join();
  EXPECT_EQ(ui.loop.Run(), 3);
  UINT a = RegisterWindowMessage("TaskbarCreated");
  // Registered messages have numbers from 0xC000 up. Names match without regard to case, and an
  // empty name gives 0.
  EXPECT_GE(a, 0xC000u);
  EXPECT_EQ(RegisterWindowMessage("taskbarcreated"), a);
  EXPECT_NE(RegisterWindowMessage("Other"), a);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST(LoopWithoutBinding, PostingNeedsALoop) {
  // The binding and the sink outlast a single test, so both are put back at the end for the tests
  // that follow.
  MessageLoop* previous = BindMessageLoop(nullptr);
  DiagnosticSink sink = SetDiagnosticSink(&CaptureLine);
  MessageWindow w(nullptr);
  EXPECT_FALSE(PostMessage(w.hwnd(), WM_USER, 0, 0));
  EXPECT_EQ(SetTimer(w.hwnd(), 1, 10), 0u);
  SetDiagnosticSink(sink);
  BindMessageLoop(previous);
}

}  // namespace
}  // namespace qm::ui

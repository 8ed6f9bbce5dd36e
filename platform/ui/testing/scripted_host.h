// A headless DialogHost for tests: no widgets, fixed font metrics and
// screen, and a script per dialog template that plays the user while the
// dialog runs modally.
//
//   qm::ui::testing::UiTestEnvironment ui;   // loop, host and pickers bound
//   ui.host.Script(106, [](qm::ui::Dialog& d) {
//     d.Item<qm::ui::Edit>(1001)->UserType("abc");
//     d.Item<qm::ui::Button>(IDOK)->UserClick();
//   });
//   EXPECT_EQ(dlg.DoModal(), IDOK);
//
// A modal dialog without a script, or whose script leaves it open, is ended
// with IDCANCEL and recorded in Unended(). Every view made is recorded with
// the model changes it was told of.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/pickers.h"
#include "platform/ui/property_sheet.h"
#include "platform/ui/testing/scripted_pickers.h"

namespace qm::ui::testing {

class ScriptedDialogHost : public DialogHost, public WindowView {
 public:
  using ScriptFn = std::function<void(Dialog&)>;

  ScriptedDialogHost();
  ~ScriptedDialogHost() override;

  // Queues a script for the next modal run of a template id (FIFO per id).
  void Script(int templateId, ScriptFn script);
  // Template ids of modal runs, in order.
  const std::vector<int>& ModalRuns() const { return modalRuns_; }
  // Template ids of modal dialogs that no script ended.
  const std::vector<int>& Unended() const { return unended_; }
  // Template ids for which a view was made (dialogs and pages), in order.
  const std::vector<int>& ViewsMade() const { return viewsMade_; }
  int SheetsMade() const { return sheetsMade_; }
  // Windows activated through the host.
  const std::vector<HWND>& Activated() const { return activated_; }
  // How often each change was told of the window with this handle.
  int ChangesOf(HWND hwnd, Change what) const;

  DialogBaseUnits baseUnits{6, 13};
  RECT screen{0, 0, 1280, 1024};

  // DialogHost
  DialogBaseUnits BaseUnits(const DialogFont& font) override;
  RECT ScreenRect() override;
  void CreateView(Dialog& dialog) override;
  void RunModal(Dialog& dialog) override;
  void CreateSheetView(PropertySheet& sheet) override;
  void DestroyView(Window& window) override;
  void Activate(Window& window) override;

  // WindowView
  void OnModelChanged(Window& window, Change what, int index) override;

 private:
  void Attach(Window& window);
  std::map<int, std::deque<std::function<void(Dialog&)>>> scripts_;
  std::vector<int> modalRuns_;
  std::vector<int> unended_;
  std::vector<int> viewsMade_;
  int sheetsMade_ = 0;
  std::vector<HWND> activated_;
  std::map<std::pair<HWND, Change>, int> changes_;
};

// A headless loop, the scripted host and the scripted pickers, bound for the
// life of the object (the previous bindings come back afterwards). Make it
// on the thread that plays the GUI thread.
class UiTestEnvironment {
 public:
  UiTestEnvironment();
  ~UiTestEnvironment();
  UiTestEnvironment(const UiTestEnvironment&) = delete;
  UiTestEnvironment& operator=(const UiTestEnvironment&) = delete;

  HeadlessLoop loop;
  ScriptedDialogHost host;
  ScriptedPickers pickers;

 private:
  MessageLoop* previousLoop_;
  DialogHost* previousHost_;
  Pickers* previousPickers_;
};

}  // namespace qm::ui::testing

/*
 * Plays the GUI without widgets: a modal run takes the next script queued for the dialog's
 * template id, lets it act on the dialog, and then sees to it that the dialog has ended. Making a
 * view only installs the host as the view of the windows, so that their later model changes come
 * back to OnModelChanged and are counted by handle and kind.
 */
#include "platform/ui/testing/scripted_host.h"

namespace qm::ui::testing {

ScriptedDialogHost::ScriptedDialogHost() = default;
ScriptedDialogHost::~ScriptedDialogHost() = default;

void ScriptedDialogHost::Script(int templateId, ScriptFn script) {
  scripts_[templateId].push_back(std::move(script));
}

int ScriptedDialogHost::ChangesOf(HWND hwnd, Change what) const {
  auto it = changes_.find({hwnd, what});
  return it == changes_.end() ? 0 : it->second;
}

DialogBaseUnits ScriptedDialogHost::BaseUnits(const DialogFont&) { return baseUnits; }

RECT ScriptedDialogHost::ScreenRect() { return screen; }

// Reaches the window and its direct children as they are now, so controls have to exist before the
// view is made.
void ScriptedDialogHost::Attach(Window& window) {
  window.SetView(this);
  for (Window* child : window.children()) {
    child->SetView(this);
  }
}

void ScriptedDialogHost::CreateView(Dialog& dialog) {
  viewsMade_.push_back(dialog.Template().id);
  Attach(dialog);
}

void ScriptedDialogHost::RunModal(Dialog& dialog) {
  int id = dialog.Template().id;
  modalRuns_.push_back(id);
  auto it = scripts_.find(id);
  if (it != scripts_.end() && !it->second.empty()) {
    // Taken off the queue before it is called, so a script that opens the same template again gets
    // the next script, not itself.
    ScriptFn script = std::move(it->second.front());
    it->second.pop_front();
    script(dialog);
  }
  if (!dialog.IsEnded()) {
    unended_.push_back(id);
    dialog.EndDialog(IDCANCEL);
  }
}

void ScriptedDialogHost::CreateSheetView(PropertySheet& sheet) {
  ++sheetsMade_;
  sheet.SetView(this);
}

void ScriptedDialogHost::DestroyView(Window&) {}

void ScriptedDialogHost::Activate(Window& window) { activated_.push_back(window.hwnd()); }

void ScriptedDialogHost::OnModelChanged(Window& window, Change what, int) { ++changes_[{window.hwnd(), what}]; }

// The bindings are the last members made, when loop, host and pickers already exist.
UiTestEnvironment::UiTestEnvironment()
    : previousLoop_(BindMessageLoop(&loop)), previousHost_(BindDialogHost(&host)), previousPickers_(BindPickers(&pickers)) {}

UiTestEnvironment::~UiTestEnvironment() {
  // Undone in the reverse order of binding, while the three bound objects are still alive.
  BindPickers(previousPickers_);
  BindDialogHost(previousHost_);
  BindMessageLoop(previousLoop_);
}

}  // namespace qm::ui::testing

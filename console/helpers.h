// The console's shared helpers: message boxes with the product's caption,
// the Yes/No question, the error box, the ordering of an address set's
// ranges, and the rules-document reader of one event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/rules/ASRange.h"
#include "Common/rulemaps/XMLDOMNodeRdr.h"
#include "platform/mmc/mmc.h"
#include "platform/ui/ui_types.h"

namespace console {

// A message box of the window layer (its bound pickers answer it). Without
// an owner it belongs to the window the snap-in's user works in
// (DefaultOwner), so it is modal to what opened it.
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);

// The console's main window, recorded when the snap-in is initialised (null
// before); the window a box or dialog of the snap-in belongs to when its
// code has none at hand.
void SetConsoleWindow(HWND window);
HWND ConsoleWindow();
// The innermost dialog running modally, else the console's main window.
HWND DefaultOwner();
// owner when it is a window, else DefaultOwner().
HWND OwnerOrDefault(HWND owner);

}  // namespace console

// Asks the text of a string id with Yes and No ("Quillmarch NX",
// task-modal, question icon); true for Yes.
bool AskYesNo(HWND owner, int stringId);
// Shows the text of a string id as an error ("Quillmarch NX", task-modal,
// error icon, OK); the box's answer.
int ShowErrorBox(HWND owner, int stringId);
// Logs a failed step of a server operation as an error of `where` and shows
// "<step>: error 0x<hr> <COM error text>" in an error box ("Quillmarch NX",
// task-modal, OK).
void ShowStepFailure(HWND owner, const char* where, const char* step, HRESULT hr);

// The ranges of an address set, in the order its list shows them.
class CRangeList : public std::vector<ASRange::CRange> {
 public:
  // By start address, ascending for true, descending for false.
  void SortRangeList(bool ascending);
};

// A reader over the rules document's event element of that name; null
// without a client or when the service has no such element.
std::unique_ptr<XMLDOMNodeRdr> GetEventNodeRdr(CIDSAdminConfig* pAdmCfg, const std::string& name,
                                               bool allow);

// Before addresses are blocked: when one of them is this computer's own
// (127.0.0.0/8, or an address of one of its interfaces), the way the
// console and the administrators reach the server, asks whether to block
// all the same (No is the default). True to go on. Addresses have their
// first octet in the high byte.
bool ConfirmBlocking(HWND owner, const std::vector<std::uint32_t>& addresses);
// After a block: the status bar says how many were blocked and where they
// are released again.
void SayBlocked(IConsole* pConsole, std::size_t count);

// Writes text into the console's status bar (IConsole2); the answer of that
// call, E_NOINTERFACE without one.
HRESULT SetConsoleStatus(IConsole* pConsole, const std::string& text);

// ---- result-list selections and context menus ------------------------------

// The list indexes of the result pane's selected rows, in order (the
// console's next-selected-item walk from -1); empty without result data.
std::vector<int> SelectedResultRows(IConsole* pConsole);

// A context-menu item: its name, status-bar text and command (0: a
// separator).
struct ContextMenuEntry {
  const char16_t* name;
  const char16_t* status;
  LONG command;
};
// Adds the entries in order at the insertion point; the first failure ends
// the list and is answered.
HRESULT AddContextMenuEntries(LPCONTEXTMENUCALLBACK pCallback,
                              const std::vector<ContextMenuEntry>& entries, LONG insertionPoint);

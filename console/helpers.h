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

// A message box of the window layer (its bound pickers answer it).
int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type);

}  // namespace console

// Asks the text of a string id with Yes and No ("Quillmarch NX",
// task-modal, question icon); true for Yes.
bool AskYesNo(HWND owner, int stringId);
// Shows the text of a string id as an error ("Quillmarch NX", task-modal,
// error icon, OK); the box's answer.
int ShowErrorBox(HWND owner, int stringId);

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

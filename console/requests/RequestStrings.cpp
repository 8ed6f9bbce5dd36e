/*
 * Looks up rule-page texts by id in the console's string table, and shows such a text as an error
 * box.
 */
#include "console/requests/RequestStrings.h"

#include "console/IDSItem.h"
#include "console/helpers.h"
#include "console/resources.h"

namespace RequestElemMap {

std::string RequestText(int id) { return console::LoadString8(id); }

int RequestErrorBox(HWND owner, int id) {
  return console::ShowMessageBox(owner, RequestText(id), kProductName8,
                                 MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

}  // namespace RequestElemMap

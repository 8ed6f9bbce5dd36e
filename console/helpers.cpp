/*
 * Gives the snap-in its message boxes and its access to the console's result list, context menus
 * and status bar. Every box here goes through ShowMessageBox, which settles the owner: the window
 * passed in, else the innermost modal dialog, else the recorded console window. That last choice
 * needs an earlier SetConsoleWindow; without it the box has no owner. The console helpers ask the
 * console for the interface they need and answer an empty list or an error code when it is not
 * there. ConfirmBlocking compares addresses with those of this machine before it asks.
 */
#include "console/helpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "Common/foundation/ProLogger.h"
#include "console/IDSItem.h"
#include "console/resources.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"
#include "platform/ui/dialog.h"
#include "platform/ui/pickers.h"

namespace console {

namespace {
// Has no lock, so it is to be set and read on that thread only.
HWND g_consoleWindow = nullptr;  // the GUI thread's
}  // namespace

void SetConsoleWindow(HWND window) { g_consoleWindow = window; }

// The window may have been destroyed since it was recorded, so the handle is tested at each use
// and a dead one answers null.
HWND ConsoleWindow() { return IsWindow(g_consoleWindow) ? g_consoleWindow : nullptr; }

HWND DefaultOwner() {
  const HWND modal = qm::ui::GetActiveModalWindow();
  return modal ? modal : ConsoleWindow();
}

HWND OwnerOrDefault(HWND owner) { return owner && IsWindow(owner) ? owner : DefaultOwner(); }

int ShowMessageBox(HWND owner, const std::string& text, const std::string& caption, UINT type) {
  return ::MessageBox(OwnerOrDefault(owner), text.c_str(), caption.c_str(), type);
}

}  // namespace console

bool AskYesNo(HWND owner, int stringId) {
  // Any answer other than IDYES counts as No.
  return console::ShowMessageBox(owner, console::LoadString8(stringId), kProductName8,
                                 MB_YESNO | MB_ICONQUESTION | MB_TASKMODAL) == IDYES;
}

int ShowErrorBox(HWND owner, int stringId) {
  return console::ShowMessageBox(owner, console::LoadString8(stringId), kProductName8,
                                 MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

void ShowStepFailure(HWND owner, const char* where, const char* step, HRESULT hr) {
  char text[512];
  const std::string reason = qm::ComErrorText(_com_error(hr));
  // The cast prints the code as its unsigned bits: E_ACCESSDENIED appears as 0x80070005. A text
  // longer than the buffer is cut off and still terminated.
  std::snprintf(text, sizeof text, "%s: error 0x%x %s", step, static_cast<unsigned>(hr),
                reason.c_str());
  // Logged first, because the box blocks until someone answers it.
  g_Logger.logEvent(ProLogger::eError, "%s %s", where, text);
  console::ShowMessageBox(owner, text, kProductName8, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

void CRangeList::SortRangeList(bool ascending) {
  // Both directions compare strictly, as std::sort requires; a negated "less" would answer true
  // for equal starts. Ranges with the same start end up in no particular order.
  std::sort(begin(), end(), [ascending](const ASRange::CRange& a, const ASRange::CRange& b) {
    return ascending ? a.Start < b.Start : a.Start > b.Start;
  });
}

std::unique_ptr<XMLDOMNodeRdr> GetEventNodeRdr(CIDSAdminConfig* pAdmCfg, const std::string& name,
                                               bool allow) {
  if (!pAdmCfg) return nullptr;
  _variant_t node;
  if (FAILED(pAdmCfg->GetEventNode(_bstr_t(name.c_str()), node, allow))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(pAdmCfg, node);
}

// ---- result-list selections and context menus ------------------------------

std::vector<int> SelectedResultRows(IConsole* pConsole) {
  std::vector<int> rows;
  CComPtr<IResultData> result = QueryResultData(pConsole);
  if (!result) return rows;
  RESULTDATAITEM item{};
  item.mask = RDI_STATE | RDI_INDEX;
  // The item is both question and answer: the search begins after nIndex, and -1 stands before the
  // first row. Each hit stores its row there, which is where the next search goes on.
  item.nIndex = -1;
  item.nState = LVIS_SELECTED;
  while (result->GetNextItem(&item) == S_OK) {
    rows.push_back(item.nIndex);
    // The call may have overwritten the state with that of the row it found, so the search
    // criterion is set again.
    item.nState = LVIS_SELECTED;
  }
  return rows;
}

HRESULT AddContextMenuEntries(LPCONTEXTMENUCALLBACK pCallback,
                              const std::vector<ContextMenuEntry>& entries, LONG insertionPoint) {
  if (!pCallback) return E_POINTER;
  for (const ContextMenuEntry& entry : entries) {
    // The menu item takes pointers to writable text, so each entry gets its own copies, which live
    // until AddItem has returned.
    std::u16string name = entry.name, status = entry.status;
    CONTEXTMENUITEM item{};
    item.strName = name.data();
    item.strStatusBarText = status.data();
    item.lCommandID = entry.command;
    item.lInsertionPointID = insertionPoint;
    // Command 0 marks a separator in both flag fields, so no real command may use 0.
    item.fFlags = entry.command ? 0 : MF_SEPARATOR;
    item.fSpecialFlags = entry.command ? 0 : CCM_SPECIAL_SEPARATOR;
    if (const HRESULT hr = pCallback->AddItem(&item); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT SetConsoleStatus(IConsole* pConsole, const std::string& text) {
  CComPtr<IConsole2> console2 = QueryAs<IConsole2>(pConsole);
  if (!console2) return E_NOINTERFACE;
  std::u16string wide = qm::Utf8ToUtf16(text);
  return console2->SetStatusText(wide.data());
}

namespace {

// This computer's IPv4 addresses, the first octet in the high byte.
std::vector<std::uint32_t> OwnAddresses() {
  std::vector<std::uint32_t> own;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed the result is empty, and ConfirmBlocking then recognises
  // only 127.x.x.x.
  if (::getifaddrs(&list) != 0) return own;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface can be listed without an address, so the pointer is tested before the family is
    // read.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    own.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
  }
  ::freeifaddrs(list);
  return own;
}

std::string DottedAddress(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace

bool ConfirmBlocking(HWND owner, const std::vector<std::uint32_t>& addresses) {
  const std::vector<std::uint32_t> own = OwnAddresses();
  std::vector<std::string> found;
  for (std::uint32_t a : addresses) {
    const bool mine = (a >> 24) == 127 || std::find(own.begin(), own.end(), a) != own.end();
    const std::string text = DottedAddress(a);
    // An address given twice is named once, in the order of first appearance, which also keeps the
    // singular or plural of the question right.
    if (mine && std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  }
  if (found.empty()) return true;
  std::string list;
  for (const std::string& f : found) list += (list.empty() ? "" : ", ") + f;
  const std::string question =
      list + (found.size() == 1 ? " is an address" : " are addresses") +
      " of this computer, from which the console and its administrators reach the server. "
      "Blocking it can lock them out until it is removed from the blocked addresses.\n\n"
      "Block it all the same?";
  return console::ShowMessageBox(owner, question, kProductName8,
                                 MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_TASKMODAL) == IDYES;
}

void SayBlocked(IConsole* pConsole, std::size_t count) {
  // The result is ignored: without a status bar the note is lost, but the block has already been
  // made.
  SetConsoleStatus(pConsole, std::to_string(count) + (count == 1 ? " address" : " addresses") +
                                 " added to the blocked addresses (Rules, IP Addresses, Blocked: "
                                 "Remove releases them).");
}


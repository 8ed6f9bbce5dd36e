// A dialog with every control kind, recording the notifications it gets.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/dialog.h"

namespace qm::ui::fixture {

// The enum is unscoped, so its values convert to int and can stand directly in template rows and
// in calls such as Item<Edit>(kName). Count tells controls apart by these numbers alone, so two
// controls must not share one.
enum : int {
  kName = 1001,       // single-line edit, limit 8 set in OnInitDialog
  kNotes = 1002,      // multi-line edit
  kPort = 1003,       // digits-only edit
  kPassword = 1004,   // password edit
  kLabel = 1010,
  kIcon = 1011,
  kGroup = 1012,
  kRemember = 1020,   // check box
  kTriState = 1021,   // three-state check box
  kRadioA = 1030,     // radio group 1: A B C
  kRadioB = 1031,
  kRadioC = 1032,
  kRadioX = 1033,     // radio group 2: X Y
  kRadioY = 1034,
  kKind = 1040,       // drop-down list combo, sorted
  kUnsorted = 1041,   // drop-down list combo, unsorted
  kHosts = 1050,      // list box
  kEvents = 1060,     // report list view, multi selection
  kSingle = 1061,     // report list view, single selection
  kOwnerData = 1062,  // owner-data report list view
  kProgress = 1070,
  kRich = 1080,
  kFrom = 1090,       // IP-address control
  kAnimation = 1100,
};

// The template is a function-local static: it is built on the first call, and later calls get a
// reference to the same object, which lives until the program ends. Dialogs can therefore share it
// without copying it first.
inline const DialogTemplate& EveryControlTemplate() {
  using K = ControlKind;
  // The order of the rows matters for the radio buttons. WS_GROUP on kRadioA starts one group and
  // on kRadioX the next, so A, B and C exclude each other apart from X and Y; WS_GROUP on kKind
  // ends the second group.
  static const DialogTemplate tmpl{
      4242, "Every control", 320, 240,
      {
          {kName, K::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 8, 8, 100, 12},
          {kNotes, K::Edit, "", ES_MULTILINE | ES_WANTRETURN, 8, 24, 100, 40},
          {kPort, K::Edit, "", ES_NUMBER, 8, 68, 40, 12},
          {kPassword, K::Edit, "", ES_PASSWORD, 8, 84, 60, 12},
          {kLabel, K::Static, "Name:", 0, 120, 8, 40, 8},
          {kIcon, K::Icon, "", 0, 120, 20, 20, 20},
          {kGroup, K::Group, "Options", 0, 160, 8, 150, 80},
          {kRemember, K::CheckBox, "Remember", BS_AUTOCHECKBOX, 168, 20, 60, 10},
          {kTriState, K::CheckBox, "Maybe", BS_AUTO3STATE, 168, 32, 60, 10},
          {kRadioA, K::RadioButton, "A", WS_GROUP, 168, 44, 30, 10},
          {kRadioB, K::RadioButton, "B", 0, 200, 44, 30, 10},
          {kRadioC, K::RadioButton, "C", 0, 232, 44, 30, 10},
          {kRadioX, K::RadioButton, "X", WS_GROUP, 168, 56, 30, 10},
          {kRadioY, K::RadioButton, "Y", 0, 200, 56, 30, 10},
          {kKind, K::ComboBox, "", CBS_DROPDOWNLIST | CBS_SORT | WS_GROUP, 8, 100, 80, 60},
          {kUnsorted, K::ComboBox, "", CBS_DROPDOWNLIST, 96, 100, 80, 60},
          {kHosts, K::ListBox, "", LBS_NOTIFY, 184, 100, 60, 40},
          {kEvents, K::ListView, "", LVS_REPORT | LVS_SHOWSELALWAYS, 8, 120, 150, 50, LVS_EX_FULLROWSELECT},
          {kSingle, K::ListView, "", LVS_REPORT | LVS_SINGLESEL, 160, 146, 150, 24},
          {kOwnerData, K::ListView, "", LVS_REPORT | LVS_OWNERDATA, 8, 172, 150, 30},
          {kProgress, K::Progress, "", 0, 160, 172, 150, 8},
          {kRich, K::RichEdit, "", ES_MULTILINE, 8, 204, 150, 20},
          {kFrom, K::IpAddress, "", 0, 160, 184, 80, 12},
          {kAnimation, K::Animation, "", 0, 250, 184, 30, 30},
          {IDOK, K::PushButton, "OK", BS_DEFPUSHBUTTON, 200, 224, 50, 14},
          {IDCANCEL, K::PushButton, "Cancel", 0, 260, 224, 50, 14},
      }};
  return tmpl;
}

// What the dialog received: (control id, code) for WM_COMMAND and WM_NOTIFY.
struct Received {
  // True for an entry from WM_NOTIFY, false for one from WM_COMMAND.
  bool notify;
  int id;
  UINT code;
  friend bool operator==(const Received&, const Received&) = default;
};

class EveryControlDialog : public Dialog {
 public:
  explicit EveryControlDialog(HWND owner = nullptr) : Dialog(EveryControlTemplate(), owner) {}

  // Entries stand in order of arrival. Nothing in this class clears them, so a test that wants the
  // effect of one action clears the vector first or compares counts.
  std::vector<Received> received;
  // Whole structures are copied because the pointer in lParam is good only while the message is
  // being handled.
  std::vector<NMLISTVIEW> itemChanges;
  // First and last row of each LVN_ODCACHEHINT, in that order.
  std::vector<std::pair<int, int>> cacheHints;
  int initCalls = 0;

  // Received entries of one (id, code).
  int Count(int id, UINT code) const {
    // The notify flag is not compared, so entries from both messages count if id and code match.
    int n = 0;
    for (const Received& r : received) {
      if (r.id == id && r.code == code) {
        ++n;
      }
    }
    return n;
  }

  // Records first and then hands the message on, so a handler run by Dialog::WindowProc already
  // finds its own notification in the vectors.
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_COMMAND) {
      // The cast through short keeps the sign of a 16-bit id: 0xFFFF becomes -1, not 65535.
      received.push_back({false, static_cast<int>(static_cast<short>(LOWORD(wParam))), HIWORD(wParam)});
    } else if (message == WM_NOTIFY) {
      // Each notification structure begins with an NMHDR, so the code can be read first and then
      // decides which larger type lParam is cast to.
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      received.push_back({true, static_cast<int>(header->idFrom), header->code});
      if (header->code == LVN_ITEMCHANGED) {
        itemChanges.push_back(*reinterpret_cast<NMLISTVIEW*>(lParam));
      } else if (header->code == LVN_ODCACHEHINT) {
        auto* hint = reinterpret_cast<NMLVCACHEHINT*>(lParam);
        cacheHints.emplace_back(hint->iFrom, hint->iTo);
      } else if (header->code == LVN_GETDISPINFO) {
        auto* info = reinterpret_cast<NMLVDISPINFO*>(lParam);
        // Rows have no stored data; the text comes from the position, so item 3, subitem 1 reads
        // "row 3/1".
        std::string text = "row " + std::to_string(info->item.iItem) + "/" + std::to_string(info->item.iSubItem);
        // Writes into the buffer that came with the request. cchTextMax counts the terminating
        // null, so longer text is cut to fit.
        std::snprintf(info->item.pszText, static_cast<size_t>(info->item.cchTextMax), "%s", text.c_str());
      }
    }
    return Dialog::WindowProc(message, wParam, lParam);
  }

 protected:
  BOOL OnInitDialog() override {
    ++initCalls;
    // The controls must exist by now, and kName must stay an edit in the template, as the pointer
    // is used without a null check.
    Item<Edit>(kName)->LimitText(8);
    return TRUE;
  }
};

}  // namespace qm::ui::fixture

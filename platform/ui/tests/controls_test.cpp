/*
 * Checks the dialog and control model without a screen: number parsing, control state,
 * notifications, modal and modeless runs, placement and the keyboard. The control tests share a
 * fixture that binds a UiTestEnvironment, creates the fixture dialog and drops what its creation
 * reported. Calls named User... act as a person at the keyboard or mouse, while setters and
 * Win32-style calls act as the program, and many cases pin down where the two differ. Modal tests
 * queue their scripts before DoModal, because each run uses up one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/testing/scripted_host.h"
#include "platform/ui/tests/fixture_dialog.h"

namespace qm::ui {
namespace {

using fixture::EveryControlDialog;
using fixture::Received;
using testing::UiTestEnvironment;
namespace f = fixture;

// Leading blanks are skipped but trailing ones are refused. The flag sets the range: 0 to
// 4294967295 unsigned, -2147483648 to 2147483647 signed. A negative number comes back as its two's
// complement, so -5 gives 4294967291. Overflow gives nothing instead of wrapping round, and it is
// judged by value, not by the number of digits, as the long row of zeros before a 1 shows.
TEST(TranslateDialogInt, Table) {
  struct Case {
    const char* text;
    bool isSigned;
    std::optional<UINT> want;
  };
  const Case cases[] = {
      {"0", false, 0u},
      {"42", false, 42u},
      {"   42", false, 42u},
      {"\t7", true, 7u},
      {"-5", true, static_cast<UINT>(-5)},
      {"-5", false, std::nullopt},   // "-" only when signed
      {"--5", true, std::nullopt},
      {"+5", true, std::nullopt},    // "+" is not taken
      {"+5", false, std::nullopt},
      {"5 ", false, std::nullopt},   // trailing blanks
      {"5x", false, std::nullopt},
      {"1 2", false, std::nullopt},
      {"", false, std::nullopt},
      {"   ", true, std::nullopt},
      {"-", true, std::nullopt},
      {"-0", true, 0u},
      {"4294967295", false, 4294967295u},
      {"4294967296", false, std::nullopt},
      {"2147483647", true, 2147483647u},
      {"2147483648", true, std::nullopt},
      {"-2147483648", true, 0x80000000u},
      {"-2147483649", true, std::nullopt},
      {"000000000000000000001", false, 1u},
      {"99999999999999999999999999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes keep leading and trailing blanks visible in a failure message.
    EXPECT_EQ(TranslateDialogInt(c.text, c.isSigned), c.want) << '"' << c.text << "\" signed=" << c.isSigned;
  }
}

class ControlsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here skips the test body, so tests may use dlg without checking it. Clearing
  // the record makes the notices a test sees its own.
  void SetUp() override {
    ASSERT_TRUE(dlg.Create());
    dlg.received.clear();
  }
  template <class T>
  T* item(int id) {
    return dlg.Item<T>(id);
  }

  // Declared before dlg, so the host is bound when the dialog is made and still bound when the
  // dialog is destroyed.
  UiTestEnvironment ui;
  EveryControlDialog dlg;
};

// Walks the template itself, so a control added there is covered without a change here. Each edge
// is scaled on its own and cut to whole pixels: at x 5 with cx 5 the edges are 7 and 15, a width
// of 8, where scaling cx alone would give 7.
TEST_F(ControlsTest, EveryTemplateControlIsMadeWithItsKindAndPixelGeometry) {
  EXPECT_EQ(dlg.children().size(), f::EveryControlTemplate().controls.size());
  for (const ControlTemplate& ct : f::EveryControlTemplate().controls) {
    auto* control = dlg.Item<Control>(ct.id);
    // Must be an ASSERT, since the lines below dereference the pointer.
    ASSERT_NE(control, nullptr) << ct.id;
    EXPECT_EQ(control->kind(), ct.kind) << ct.id;
    EXPECT_TRUE(IsWindow(control->hwnd()));
    EXPECT_EQ(GetDlgItem(dlg.hwnd(), ct.id), control->hwnd());
    EXPECT_EQ(GetDlgCtrlID(control->hwnd()), ct.id);
    EXPECT_EQ(GetParent(control->hwnd()), dlg.hwnd());
    // 6 x 13 base units: x*6/4, y*13/8.
    EXPECT_EQ(control->rect(), (RECT{ct.x * 6 / 4, ct.y * 13 / 8, (ct.x + ct.cx) * 6 / 4, (ct.y + ct.cy) * 13 / 8}));
  }
  EXPECT_EQ(dlg.initCalls, 1);
  // 320 dialog units give 480 pixels; nothing is added for a border.
  EXPECT_EQ(dlg.rect().width(), 320 * 6 / 4);
}

// Destroying a dialog also ends the handles of its children. Code may hold a handle longer than
// the window lives, so a late call has to fail with a plain result: an empty text, FALSE or null.
TEST_F(ControlsTest, ClosedWindowsAreRefusedByHandle) {
  HWND dialog = dlg.hwnd();
  HWND name = GetDlgItem(dialog, f::kName);
  ASSERT_TRUE(IsWindow(name));
  EXPECT_TRUE(DestroyWindow(dialog));
  EXPECT_FALSE(IsWindow(dialog));
  EXPECT_FALSE(IsWindow(name));
  // Starts with text in it to show that a failed read empties the buffer and does not leave the
  // old content.
  char buffer[8] = "x";
  EXPECT_EQ(GetDlgItemText(dialog, f::kName, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_FALSE(SetWindowText(name, "late"));
  EXPECT_FALSE(EnableWindow(name, FALSE));
  EXPECT_EQ(FromHandle(name), nullptr);
  // A new dialog never gets an old handle back.
  ASSERT_TRUE(dlg.Create());
  EXPECT_NE(dlg.hwnd(), dialog);
  EXPECT_NE(GetDlgItem(dlg.hwnd(), f::kName), name);
  // A made-up value has to be answered by look-up, so IsWindow cannot find out by dereferencing
  // the handle.
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(0x1234567)));
  EXPECT_FALSE(IsWindow(nullptr));
}

TEST_F(ControlsTest, DialogItemTextAndNumbers) {
  HWND h = dlg.hwnd();
  EXPECT_TRUE(SetDlgItemText(h, f::kName, "hello world"));
  // Six bytes take five characters and the NUL, so the text is cut to "hello". With a size of 1
  // only the NUL fits and the count is 0.
  char small[6];
  EXPECT_EQ(GetDlgItemText(h, f::kName, small, sizeof small), 5u);
  EXPECT_STREQ(small, "hello");
  EXPECT_EQ(GetDlgItemText(h, f::kName, small, 1), 0u);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(GetWindowTextLength(GetDlgItem(h, f::kName)), 11);
  EXPECT_FALSE(SetDlgItemText(h, 9999, "no such control"));

  BOOL ok = TRUE;
  EXPECT_TRUE(SetDlgItemInt(h, f::kPort, static_cast<UINT>(-12), TRUE));
  EXPECT_EQ(WindowText(GetDlgItem(h, f::kPort)), "-12");
  EXPECT_EQ(static_cast<INT>(GetDlgItemInt(h, f::kPort, &ok, TRUE)), -12);
  EXPECT_TRUE(ok);
  // The same "-12" read as unsigned fails. The number is 0 then, so only the flag tells a failure
  // from a field that holds zero; a missing control, below, answers the same way.
  EXPECT_EQ(GetDlgItemInt(h, f::kPort, &ok, FALSE), 0u);
  EXPECT_FALSE(ok);
  // Lies above the signed maximum of 2147483647, so it would come back as a negative text if the
  // unsigned path went through a signed number.
  SetDlgItemInt(h, f::kPort, 4000000000u, FALSE);
  EXPECT_EQ(GetDlgItemInt(h, f::kPort, &ok, FALSE), 4000000000u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(GetDlgItemInt(h, 9999, &ok, FALSE), 0u);
  EXPECT_FALSE(ok);
}

// The limit of 8 counts bytes: the last case types five two-byte characters, 10 bytes, and four of
// them, 8 bytes, remain. Input that is too long is accepted and cut to what fits. UserType
// replaces the whole text, which is why each case ends with its own text alone.
TEST_F(ControlsTest, EditLimitsApplyToTheUserOnly) {
  Edit* name = item<Edit>(f::kName);  // limit 8
  struct Case {
    const char* typed;
    bool accepted;
    const char* text;
  };
  const Case cases[] = {
      {"short", true, "short"},
      {"exactly8", true, "exactly8"},
      {"much too long", true, "much too"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},  // no half character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(name->UserType(c.typed), c.accepted) << c.typed;
    EXPECT_EQ(name->text(), c.text) << c.typed;
  }
  name->SetText("a program may set more than the limit");
  EXPECT_EQ(name->text(), "a program may set more than the limit");

  Edit* port = item<Edit>(f::kPort);
  EXPECT_TRUE(port->UserType("8080"));
  // A character that is not a digit refuses the whole input, unlike the length limit, which cuts
  // it: "80a" does not leave "80", and the earlier "8080" stays.
  EXPECT_FALSE(port->UserType("80a"));
  EXPECT_FALSE(port->UserType("-1"));
  EXPECT_EQ(port->text(), "8080");

  port->SetReadOnly(true);
  EXPECT_FALSE(port->UserType("1"));
  // Lifted again before the control is disabled, so the next refusal can come only from the
  // disabled state.
  port->SetReadOnly(false);
  EnableWindow(port->hwnd(), FALSE);
  EXPECT_FALSE(port->UserType("1"));
  EXPECT_EQ(port->text(), "8080");
  EXPECT_TRUE(item<Edit>(f::kPassword)->IsPassword());
  EXPECT_TRUE(item<Edit>(f::kNotes)->IsMultiLine());
}

// Which changes notify the dialog, and how often.
TEST_F(ControlsTest, WhichChangesNotify) {
  // The wanted list is exact, so a missing, extra or reordered notice fails the case. Its flag is
  // true for codes that travel by WM_NOTIFY (LVN_, IPN_) and false for those of WM_COMMAND (EN_,
  // BN_, CBN_, LBN_).
  struct Case {
    const char* what;
    std::function<void(EveryControlDialog&)> act;
    std::vector<Received> want;
  };
  // As in Win32, a single-line edit reports text set by the program too, while a multi-line edit
  // reports only what the user types. A handler that rewrites its own single-line field can
  // therefore be called again. Checks, selections and addresses set by the program stay silent,
  // but a list view reports state changes whoever makes them.
  const std::vector<Case> cases = {
      {"program text of a single-line edit", [](auto& d) { d.template Item<Edit>(f::kName)->SetText("x"); },
       {{false, f::kName, EN_CHANGE}}},
      {"program text of a multi-line edit", [](auto& d) { d.template Item<Edit>(f::kNotes)->SetText("x"); }, {}},
      {"SetDlgItemText of a single-line edit", [](auto& d) { SetDlgItemText(d.hwnd(), f::kName, "y"); },
       {{false, f::kName, EN_CHANGE}}},
      {"user typing in a multi-line edit", [](auto& d) { d.template Item<Edit>(f::kNotes)->UserType("a\r\nb"); },
       {{false, f::kNotes, EN_CHANGE}}},
      {"user typing the same text", [](auto& d) {
         d.template Item<Edit>(f::kNotes)->UserType("same");
         // The first typing changes the text and notifies; clearing here leaves only what the
         // second, identical one sends.
         d.received.clear();
         d.template Item<Edit>(f::kNotes)->UserType("same");
       },
       {}},
      {"program check", [](auto& d) { CheckDlgButton(d.hwnd(), f::kRemember, BST_CHECKED); }, {}},
      {"user click on a check box", [](auto& d) { d.template Item<Button>(f::kRemember)->UserClick(); },
       {{false, f::kRemember, BN_CLICKED}}},
      {"user click on a disabled check box", [](auto& d) {
         EnableWindow(GetDlgItem(d.hwnd(), f::kRemember), FALSE);
         d.template Item<Button>(f::kRemember)->UserClick();
       },
       {}},
      {"program selection of a combo", [](auto& d) {
         auto* c = d.template Item<ComboBox>(f::kUnsorted);
         // Filling the list is silent as well, so the empty expectation covers both calls.
         c->AddString("a");
         c->SetCurSel(0);
       },
       {}},
      {"user selection of a combo", [](auto& d) {
         auto* c = d.template Item<ComboBox>(f::kUnsorted);
         c->AddString("a");
         c->AddString("b");
         c->UserSelect(1);
         c->UserSelect(1);  // no change: no second notice
       },
       {{false, f::kUnsorted, CBN_SELCHANGE}}},
      {"user selection in a list box", [](auto& d) {
         d.template Item<ListBox>(f::kHosts)->AddString("h1");
         d.template Item<ListBox>(f::kHosts)->UserSelect(0);
       },
       {{false, f::kHosts, LBN_SELCHANGE}}},
      {"program list-view state", [](auto& d) {
         auto* lv = d.template Item<ListView>(f::kEvents);
         lv->InsertItem(0, "e");
         lv->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
         lv->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);  // unchanged: no notice
       },
       {{true, f::kEvents, LVN_ITEMCHANGED}}},
      {"user column click", [](auto& d) {
         auto* lv = d.template Item<ListView>(f::kEvents);
         lv->InsertColumn(0, "Time");
         lv->UserClickColumn(0);
         lv->UserClickColumn(5);  // no such column
       },
       {{true, f::kEvents, LVN_COLUMNCLICK}}},
      {"program address", [](auto& d) { d.template Item<IpAddress>(f::kFrom)->SetAddress(0x01020304); }, {}},
      {"user address field", [](auto& d) { d.template Item<IpAddress>(f::kFrom)->UserSetField(0, "10"); },
       {{true, f::kFrom, IPN_FIELDCHANGED}, {false, f::kFrom, EN_CHANGE}}},
      {"rich edit without the change mask", [](auto& d) { d.template Item<RichEdit>(f::kRich)->UserType("t"); }, {}},
      {"rich edit with the change mask", [](auto& d) {
         d.template Item<RichEdit>(f::kRich)->SetEventMask(ENM_CHANGE);
         d.template Item<RichEdit>(f::kRich)->UserType("t");
         // One notice is wanted for the typing and this call together: program text adds none even
         // with the mask set.
         d.template Item<RichEdit>(f::kRich)->SetText("program");
       },
       {{false, f::kRich, EN_CHANGE}}},
  };
  for (const Case& c : cases) {
    // A fresh dialog for each case keeps texts, selections and disabled controls of one case out
    // of the next. It has the same control ids as the fixture's dlg, which exists beside it, so
    // the cases reach controls through d alone.
    EveryControlDialog d;
    ASSERT_TRUE(d.Create());
    d.received.clear();
    c.act(d);
    EXPECT_EQ(d.received, c.want) << c.what;
  }
}

// Sets two ways of clearing against each other: CheckRadioButton works on a range of ids, a user's
// click on the group the button belongs to.
TEST_F(ControlsTest, RadioButtonsKeepToTheirGroup) {
  HWND h = dlg.hwnd();
  EXPECT_TRUE(CheckRadioButton(h, f::kRadioA, f::kRadioC, f::kRadioB));
  EXPECT_TRUE(CheckRadioButton(h, f::kRadioX, f::kRadioY, f::kRadioX));
  // Gives one digit per button in the order A, B, C, X, Y, so "01010" means B and X are checked.
  auto checked = [&] {
    std::string s;
    for (int id : {f::kRadioA, f::kRadioB, f::kRadioC, f::kRadioX, f::kRadioY}) {
      s += IsDlgButtonChecked(h, id) == BST_CHECKED ? '1' : '0';
    }
    return s;
  };
  EXPECT_EQ(checked(), "01010");
  // An id outside the range is left alone; the range may name ids that are not there.
  CheckRadioButton(h, f::kRadioA, f::kRadioB, f::kRadioA);
  // X lies outside A..B and keeps its check, while B loses its own to A.
  EXPECT_EQ(checked(), "10010");
  // Group borders do not stop the range, so X is cleared along with A although it belongs to the
  // other group.
  CheckRadioButton(h, f::kRadioA - 100, f::kRadioC + 100, f::kRadioC);
  EXPECT_EQ(checked(), "00100");  // the range covers both groups

  // A click clears the others of its own group only.
  CheckRadioButton(h, f::kRadioX, f::kRadioY, f::kRadioY);
  // C and Y are checked at this point. The click takes the check from C, in its own group, and
  // leaves Y alone.
  item<Button>(f::kRadioA)->UserClick();
  EXPECT_EQ(checked(), "10001");
  item<Button>(f::kRadioX)->UserClick();
  EXPECT_EQ(checked(), "10010");
  // A was also checked by the program above; only the click is counted.
  EXPECT_EQ(dlg.Count(f::kRadioA, BN_CLICKED), 1);
}

TEST_F(ControlsTest, ThreeStateBoxes) {
  Button* tri = item<Button>(f::kTriState);
  Button* two = item<Button>(f::kRemember);
  // Clicks cycle unchecked, checked, indeterminate.
  std::vector<int> seen;
  for (int i = 0; i < 4; ++i) {
    tri->UserClick();
    seen.push_back(tri->GetCheck());
  }
  // The box starts unchecked, and the fourth click gives the same state as the first, so the cycle
  // has three steps.
  EXPECT_EQ(seen, (std::vector<int>{BST_CHECKED, BST_INDETERMINATE, BST_UNCHECKED, BST_CHECKED}));
  struct Case {
    Button* box;
    UINT set;
    UINT read;
  };
  // A two-state box takes the values 2 (BST_INDETERMINATE) and 7 as checked; it does not refuse
  // them.
  const Case cases[] = {
      {tri, BST_INDETERMINATE, BST_INDETERMINATE},
      {two, BST_INDETERMINATE, BST_CHECKED},  // a two-state box has no third state
      {two, BST_UNCHECKED, BST_UNCHECKED},
      {two, 7, BST_CHECKED},
  };
  for (const Case& c : cases) {
    CheckDlgButton(dlg.hwnd(), c.box->id(), c.set);
    EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), c.box->id()), c.read) << c.box->id() << " " << c.set;
  }
  // Push buttons have no check.
  CheckDlgButton(dlg.hwnd(), IDOK, BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), IDOK), 0u);
}

TEST_F(ControlsTest, CombosSortWithoutCaseAndKeepTheirSelection) {
  ComboBox* sorted = item<ComboBox>(f::kKind);
  ComboBox* plain = item<ComboBox>(f::kUnsorted);
  for (const char* s : {"delta", "Alpha", "charlie", "bravo", "alpha"}) {
    sorted->AddString(s);
    plain->AddString(s);
  }
  auto texts = [](ComboBox* c) {
    std::vector<std::string> out;
    for (int i = 0; i < c->GetCount(); ++i) {
      std::string t;
      c->GetLBText(i, t);
      out.push_back(t);
    }
    return out;
  };
  // Texts that differ only in case keep the order they were added in: "Alpha" came before "alpha".
  EXPECT_EQ(texts(sorted), (std::vector<std::string>{"Alpha", "alpha", "bravo", "charlie", "delta"}));
  EXPECT_EQ(texts(plain), (std::vector<std::string>{"delta", "Alpha", "charlie", "bravo", "alpha"}));

  EXPECT_EQ(sorted->SetCurSel(2), 2);
  // Marks "bravo", so the checks after the insertion can tell that the data moved along with the
  // text and the selection.
  sorted->SetItemData(2, 77);
  EXPECT_EQ(sorted->AddString("aardvark"), 0);  // before the selection: the selection moves with its item
  EXPECT_EQ(sorted->GetCurSel(), 3);
  EXPECT_EQ(sorted->GetItemData(3), 77);
  EXPECT_EQ(sorted->text(), "bravo");
  // The list is now aardvark, Alpha, alpha, bravo, charlie, delta. FindStringExact wants the whole
  // text and FindString only its beginning; both ignore case, and a start of -1 searches from the
  // top.
  EXPECT_EQ(sorted->FindStringExact(-1, "CHARLIE"), 4);
  EXPECT_EQ(sorted->FindString(-1, "ch"), 4);
  EXPECT_EQ(sorted->FindStringExact(-1, "echo"), CB_ERR);
  EXPECT_EQ(sorted->SelectString(-1, "DEL"), 5);
  // SelectString has made "delta" the selection, and a drop-down list shows its selected item as
  // the window text: five characters.
  EXPECT_EQ(GetWindowTextLength(sorted->hwnd()), 5);
  // A bad index is not without effect: besides answering CB_ERR it drops the current selection.
  EXPECT_EQ(sorted->SetCurSel(99), CB_ERR);
  EXPECT_EQ(sorted->GetCurSel(), -1);
  EXPECT_EQ(sorted->GetItemData(99), CB_ERR);
  // Deleting the selected item leaves nothing selected; the selection does not pass to a
  // neighbour. DeleteString answers the number of items left, 5 of 6.
  sorted->SetCurSel(1);
  EXPECT_EQ(sorted->DeleteString(1), 5);
  EXPECT_EQ(sorted->GetCurSel(), -1);
  // A drop-down list takes text only as one of its items.
  SetWindowText(sorted->hwnd(), "BRAVO");
  // The match ignores case and the text takes the item's own spelling. A text that matches no
  // item, like "zulu" below, changes nothing.
  EXPECT_EQ(sorted->text(), "bravo");
  SetWindowText(sorted->hwnd(), "zulu");
  EXPECT_EQ(sorted->text(), "bravo");
  // Everything above was done by the program, so even the changes of selection have to stay
  // silent.
  EXPECT_EQ(dlg.received, std::vector<Received>{});
}

TEST_F(ControlsTest, ListViewSelection) {
  ListView* multi = item<ListView>(f::kEvents);
  ListView* single = item<ListView>(f::kSingle);
  // Both lists get the same four rows: item i has the texts t<i> and s<i> and the data 100 + i, by
  // which an item can be recognised after sorting has moved it.
  for (ListView* lv : {multi, single}) {
    lv->InsertColumn(0, "Time");
    lv->InsertColumn(1, "Source", LVCFMT_LEFT, 80);
    for (int i = 0; i < 4; ++i) {
      // The answered index, not i, addresses the second column, so its text goes to the row just
      // made wherever that landed.
      int at = lv->InsertItem(i, "t" + std::to_string(i), 100 + i);
      lv->SetItemText(at, 1, "s" + std::to_string(i));
    }
  }
  EXPECT_EQ(multi->GetItemText(2, 1), "s2");
  // A column that does not exist reads as empty text, not as an error.
  EXPECT_EQ(multi->GetItemText(2, 5), "");
  EXPECT_EQ(multi->FindItemByData(103), 3);
  EXPECT_EQ(multi->GetExtendedStyle() & LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);

  // Multi-selection: Ctrl-clicks add, a plain click replaces.
  multi->UserClickItem(1);
  // Besides adding item 3 to the selection, the Ctrl-click moves the focus and the selection mark
  // to it. GetNextItem looks after the index it is given, so -1 starts at item 0 and 1 goes on
  // with item 2.
  multi->UserClickItem(3, true);
  EXPECT_EQ(multi->GetSelectedCount(), 2);
  EXPECT_EQ(multi->GetNextItem(-1, LVNI_SELECTED), 1);
  EXPECT_EQ(multi->GetNextItem(1, LVNI_SELECTED), 3);
  EXPECT_EQ(multi->GetNextItem(-1, LVNI_FOCUSED), 3);
  EXPECT_EQ(multi->GetSelectionMark(), 3);
  multi->UserClickItem(0);
  EXPECT_EQ(multi->GetSelectedCount(), 1);
  EXPECT_EQ(multi->GetNextItem(-1, LVNI_SELECTED), 0);
  // Index -1 addresses every item. A multi-selection list allows that for selecting; the
  // single-selection list below refuses it.
  multi->SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED);
  EXPECT_EQ(multi->GetSelectedCount(), 4);
  multi->UserClickItem(-1);  // empty space clears
  EXPECT_EQ(multi->GetSelectedCount(), 0);

  // Single selection: selecting one lets the other go first, reported in that order.
  dlg.itemChanges.clear();
  single->SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
  single->SetItemState(2, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  EXPECT_EQ(single->GetSelectedCount(), 1);
  // The three notices are 1 selected, 1 cleared, 2 selected. A handler thus passes through a
  // moment with no selection, which is not the final state. Setting the selected and focused bits
  // in one call makes one notice for item 2, not two.
  ASSERT_EQ(dlg.itemChanges.size(), 3u);
  EXPECT_EQ(dlg.itemChanges[0].iItem, 1);
  EXPECT_EQ(dlg.itemChanges[0].uNewState, LVIS_SELECTED);
  EXPECT_EQ(dlg.itemChanges[1].iItem, 1);
  EXPECT_EQ(dlg.itemChanges[1].uNewState, 0u);
  EXPECT_EQ(dlg.itemChanges[2].iItem, 2);
  EXPECT_EQ(dlg.itemChanges[2].lParam, 102);
  EXPECT_FALSE(single->SetItemState(-1, LVIS_SELECTED, LVIS_SELECTED));
  single->UserClickItem(3, true);  // Ctrl does not extend a single selection
  EXPECT_EQ(single->GetSelectedCount(), 1);
  EXPECT_EQ(single->GetNextItem(-1, LVNI_SELECTED), 3);

  // The index asked for is kept and can be read back. 3 is the last of four items, so 4 is
  // refused.
  EXPECT_TRUE(single->EnsureVisible(3));
  EXPECT_EQ(single->GetEnsureVisibleRequest(), 3);
  EXPECT_FALSE(single->EnsureVisible(4));
  // Answers the mark before the call, which the click on item 3 had left there.
  EXPECT_EQ(single->SetSelectionMark(0), 3);

  // Sorting keeps each item's state and mark with it.
  multi->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
  multi->SetSelectionMark(0);
  // The comparison gets the items' data, not their positions. b - a sorts downwards: 103 comes
  // first and 100 last, so the item selected and marked at 0 is found at 3 afterwards.
  multi->SortItems([](LPARAM a, LPARAM b) { return static_cast<int>(b - a); });
  EXPECT_EQ(multi->GetItemData(0), 103);
  EXPECT_EQ(multi->GetNextItem(-1, LVNI_SELECTED), 3);
  EXPECT_EQ(multi->GetSelectionMark(), 3);
  EXPECT_EQ(multi->GetItemText(3, 0), "t0");
}

TEST_F(ControlsTest, OwnerDataListAsksItsParent) {
  ListView* lv = item<ListView>(f::kOwnerData);
  lv->InsertColumn(0, "A");
  // An owner-data list holds no rows of its own, so there is nothing to insert into. The program
  // sets a count, and texts are asked from the parent when they are needed.
  EXPECT_EQ(lv->InsertItem(0, "not here"), -1);
  lv->SetItemCount(1000);
  EXPECT_EQ(lv->GetItemCount(), 1000);
  // The parent builds the text from row and column. Row 1000 is one past the end, so the answer
  // there is empty.
  EXPECT_EQ(lv->GetItemText(998, 0), "row 998/0");
  EXPECT_EQ(lv->GetItemText(1000, 0), "");
  // The hint is cut to rows that exist before the parent hears of it: with 1000 rows, 2000 becomes
  // 999.
  lv->UserCacheHint(990, 2000);
  ASSERT_EQ(dlg.cacheHints.size(), 1u);
  EXPECT_EQ(dlg.cacheHints[0], (std::pair<int, int>{990, 999}));

  dlg.itemChanges.clear();
  lv->SetItemState(5, LVIS_SELECTED, LVIS_SELECTED);
  // The mask picks the bits and the state gives their values, so state 0 with the selected bit in
  // the mask clears the selection.
  lv->SetItemState(-1, 0, LVIS_SELECTED);  // the whole list: one notice with item -1
  ASSERT_EQ(dlg.itemChanges.size(), 2u);
  EXPECT_EQ(dlg.itemChanges[1].iItem, -1);
  EXPECT_EQ(lv->GetSelectedCount(), 0);
  lv->SetItemCount(3);
  EXPECT_EQ(lv->GetItemCount(), 3);
}

TEST_F(ControlsTest, IpAddressStates) {
  IpAddress* ip = item<IpAddress>(f::kFrom);
  struct Case {
    const char* what;
    std::function<void()> act;
    bool blank;
    int filled;
    DWORD address;
    const char* text;
  };
  // The cases run on one control, each from the state the one before left, so they cannot be
  // reordered or dropped singly. The first field is the highest byte and an empty field counts as
  // 0: "192.168..7" is 0xC0A80007 with three fields filled. A field above 255 is held at 255, so
  // 999 puts 0xFF in the third byte, while input that is not digits leaves the field as it was.
  const std::vector<Case> cases = {
      {"new", [] {}, true, 0, 0, ""},
      {"one field", [&] { ip->UserSetField(0, "192"); }, false, 1, 0xC0000000, "192..."},
      {"three fields", [&] { ip->UserSetField(1, "168"); ip->UserSetField(3, "7"); }, false, 3, 0xC0A80007, "192.168..7"},
      {"over 255", [&] { ip->UserSetField(2, "999"); }, false, 4, 0xC0A8FF07, "192.168.255.7"},
      {"not digits", [&] { EXPECT_FALSE(ip->UserSetField(2, "1a")); }, false, 4, 0xC0A8FF07, "192.168.255.7"},
      {"field blanked", [&] { ip->UserSetField(3, ""); }, false, 3, 0xC0A8FF00, "192.168.255."},
      {"cleared", [&] { ip->ClearAddress(); }, true, 0, 0, ""},
      {"set", [&] { ip->SetAddress(MAKEIPADDRESS(10, 0, 0, 1)); }, false, 4, 0x0A000001, "10.0.0.1"},
      {"zero is not blank", [&] { ip->SetAddress(0); }, false, 4, 0, "0.0.0.0"},
      {"text", [&] { SetWindowText(ip->hwnd(), "1.2"); }, false, 2, 0x01020000, "1.2.."},
  };
  for (const Case& c : cases) {
    c.act();
    // A value no case expects, so a blank control must be seen to write 0 and not leave the
    // variable alone.
    DWORD address = 0xDEADBEEF;
    EXPECT_EQ(ip->IsBlank(), c.blank) << c.what;
    EXPECT_EQ(ip->GetAddress(address), c.filled) << c.what;
    EXPECT_EQ(address, c.address) << c.what;
    EXPECT_EQ(ip->text(), c.text) << c.what;
  }
}

TEST_F(ControlsTest, ProgressRichEditAnimationAndIcon) {
  ProgressBar* bar = item<ProgressBar>(f::kProgress);
  bar->SetRange(0, 50);
  // Answers the position before the call and holds the new one inside the range: 80 becomes 50,
  // and -3 below becomes 0.
  EXPECT_EQ(bar->SetPos(80), 0);
  EXPECT_EQ(bar->GetPos(), 50);
  bar->SetPos(-3);
  EXPECT_EQ(bar->GetPos(), 0);
  bar->OffsetPos(20);
  EXPECT_EQ(bar->GetPos(), 20);

  RichEdit* rich = item<RichEdit>(f::kRich);
  rich->SetTabStops({1440, 2880});
  EXPECT_EQ(rich->GetTabStops(), (std::vector<LONG>{1440, 2880}));
  rich->SetBackgroundColor(false, RGB(0, 255, 255));
  EXPECT_EQ(rich->GetBackgroundColor(), 0xFFFF00u);  // cyan is BGR 0xFFFF00
  EXPECT_FALSE(rich->UsesSystemBackground());

  Animation* anim = item<Animation>(f::kAnimation);
  // There is nothing to play until Open has named a clip.
  EXPECT_FALSE(anim->Play());
  anim->Open("SEARCH");
  EXPECT_TRUE(anim->Play(0, -1, -1));
  EXPECT_TRUE(anim->IsPlaying());
  anim->Stop();
  EXPECT_FALSE(anim->IsPlaying());

  auto* icon = dlg.Item<Static>(f::kIcon);
  // Any value will do as a handle: SetIcon keeps it and answers the one it replaces, and nothing
  // here draws it.
  HICON first = reinterpret_cast<HICON>(0x11);
  EXPECT_EQ(icon->SetIcon(first), nullptr);
  EXPECT_EQ(icon->SetIcon(nullptr), first);
  // The host can count this only because its CreateView attached it to the child controls as well
  // as to the dialog.
  EXPECT_GT(ui.host.ChangesOf(icon->hwnd(), Change::State), 0);
}

TEST_F(ControlsTest, WindowCalls) {
  EXPECT_FALSE(IsWindowVisible(dlg.hwnd()));  // a modeless dialog without WS_VISIBLE waits to be shown
  ShowWindow(dlg.hwnd(), SW_SHOW);
  HWND name = GetDlgItem(dlg.hwnd(), f::kName);
  // Both calls answer the state before the call, but in opposite senses: EnableWindow is true when
  // the window was disabled, ShowWindow when it was visible.
  EXPECT_FALSE(EnableWindow(name, FALSE));  // was enabled
  EXPECT_TRUE(EnableWindow(name, TRUE));    // was disabled
  EXPECT_TRUE(IsWindowEnabled(name));
  EXPECT_TRUE(ShowWindow(name, SW_HIDE));   // was visible
  EXPECT_FALSE(IsWindowVisible(name));
  EXPECT_FALSE(ShowWindow(name, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(name));
  ShowWindow(dlg.hwnd(), SW_HIDE);
  EXPECT_FALSE(IsWindowVisible(name));  // a hidden parent hides its children

  // SWP_NOSIZE makes the two zeros for the size count for nothing, so the size checked below is
  // still the one the template gave. The client rectangle starts at 0,0 wherever the window is.
  SetWindowPos(name, nullptr, 5, 6, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT client;
  GetClientRect(name, &client);
  EXPECT_EQ(client, (RECT{0, 0, 150, 19}));
  RECT screen;
  GetWindowRect(name, &screen);
  RECT dialog = dlg.rect();
  // A child's position is relative to its parent, so 5,6 is added to the dialog's own corner.
  // ClientToScreen gives the same point, as the control has no border between its window and
  // client corners.
  EXPECT_EQ(screen.left, dialog.left + 5);
  EXPECT_EQ(screen.top, dialog.top + 6);
  POINT p{0, 0};
  ClientToScreen(name, &p);
  EXPECT_EQ(p, (POINT{screen.left, screen.top}));
  ScreenToClient(name, &p);
  EXPECT_EQ(p, (POINT{0, 0}));
  SetWindowPos(name, nullptr, 0, 0, 30, 40, SWP_NOMOVE);
  GetWindowRect(name, &screen);
  EXPECT_EQ(screen.width(), 30);
  EXPECT_EQ(screen.height(), 40);
}

// One dialog object is run four times. Each run makes and initialises the window anew and uses up
// one script, so the order of the scripts fixes the order of the results, and the fourth run finds
// the queue empty.
TEST(DialogTest, ModalRunWritesFieldsOnOk) {
  UiTestEnvironment ui;
  struct NameDialog : EveryControlDialog {
    std::string name;
    void OnOK() override {
      // The text has to be copied before the dialog ends: the window is gone when DoModal returns,
      // and only the member is left to read.
      name = WindowText(GetDlgItem(hwnd(), f::kName));
      EndDialog(IDOK);
    }
  };
  // 4242 is the id of the fixture's template, under which the host looks for scripts. NameDialog
  // inherits the template and so shares the id.
  ui.host.Script(4242, [](Dialog& d) {
    d.Item<Edit>(f::kName)->UserType("typed");
    d.Item<Button>(IDOK)->UserClick();
  });
  ui.host.Script(4242, [](Dialog& d) {
    d.Item<Edit>(f::kName)->UserType("dropped");
    d.UserCancel();
  });
  ui.host.Script(4242, [](Dialog& d) {
    d.Item<Edit>(f::kName)->UserType("entered");
    d.UserPressEnter();  // the default button is OK
  });
  NameDialog dlg;
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.name, "typed");
  EXPECT_FALSE(dlg.exists());
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(dlg.name, "typed");  // Cancel writes nothing
  EXPECT_EQ(dlg.DoModal(), IDOK);
  EXPECT_EQ(dlg.name, "entered");
  // No script: the host ends it with IDCANCEL and says so.
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  EXPECT_EQ(ui.host.Unended(), std::vector<int>{4242});
  EXPECT_EQ(ui.host.ModalRuns().size(), 4u);
  EXPECT_EQ(dlg.initCalls, 4);
}

TEST(DialogTest, MessageMapAndEarlyEnd) {
  UiTestEnvironment ui;
  struct Mapped : Dialog {
    // The handlers are entered in the constructor, before DoModal makes a window that could send
    // anything.
    Mapped() : Dialog(f::EveryControlTemplate()) {
      MapCommand(f::kRemember, BN_CLICKED, [this] { ++clicks; });
      // Since this handler only counts, the click on OK leaves the dialog open and the script can
      // go on to its next steps.
      MapCommand(IDOK, BN_CLICKED, [this] { ++okPresses; });  // replaces OnOK
      MapNotify(f::kEvents, LVN_COLUMNCLICK, [this](NMHDR& h) {
        // The header is the first member of NMLISTVIEW and a column click is sent with that larger
        // structure, which is what makes the cast valid for this code.
        column = reinterpret_cast<NMLISTVIEW&>(h).iSubItem;
        return LRESULT{0};
      });
      MapMessage(WM_APP + 1, [this](WPARAM w, LPARAM) {
        // The wParam becomes the result of DoModal, hence the 17.
        EndDialog(static_cast<INT_PTR>(w));
        return LRESULT{0};
      });
    }
    BOOL OnInitDialog() override {
      Item<ListView>(f::kEvents)->InsertColumn(0, "a");
      Item<ListView>(f::kEvents)->InsertColumn(1, "b");
      return TRUE;
    }
    int clicks = 0;
    int okPresses = 0;
    int column = -1;
  };
  ui.host.Script(4242, [](Dialog& d) {
    d.Item<Button>(f::kRemember)->UserClick();
    d.Item<Button>(IDOK)->UserClick();
    d.Item<ListView>(f::kEvents)->UserClickColumn(1);
    // SendMessage returns after the handler has run, so the dialog is already ended when the
    // script returns and the host does not end it with IDCANCEL.
    SendMessage(d.hwnd(), WM_APP + 1, 17, 0);
  });
  Mapped dlg;
  EXPECT_EQ(dlg.DoModal(), 17);
  EXPECT_EQ(dlg.clicks, 1);
  EXPECT_EQ(dlg.okPresses, 1);
  EXPECT_EQ(dlg.column, 1);

  struct EndsAtOnce : Dialog {
    EndsAtOnce() : Dialog(f::EveryControlTemplate()) {}
    BOOL OnInitDialog() override {
      // Ending during initialisation makes DoModal answer at once without handing the dialog to
      // the host. The number of modal runs therefore stays at the 1 left by the Mapped dialog.
      EndDialog(IDNO);
      return TRUE;
    }
  };
  EndsAtOnce early;
  EXPECT_EQ(early.DoModal(), IDNO);
  EXPECT_EQ(ui.host.ModalRuns().size(), 1u);  // never shown

  Dialog orphan(f::EveryControlTemplate(), reinterpret_cast<HWND>(0x4321));
  EXPECT_EQ(orphan.DoModal(), -1);  // the owner is not a window
}

TEST(DialogTest, ModelessDialogEndsByDestroyingItsWindow) {
  UiTestEnvironment ui;
  EveryControlDialog dlg;
  ASSERT_TRUE(dlg.Create());
  // Refused while the window exists; the handle read next is still that of the first Create.
  EXPECT_FALSE(dlg.Create());
  HWND h = dlg.hwnd();
  // The button goes away during its own click, so the code that sends the click must not rely on
  // the control afterwards.
  dlg.Item<Button>(IDOK)->UserClick();  // OnOK -> EndDialog from inside the click
  EXPECT_FALSE(IsWindow(h));
  // The result outlives the window, and with the window gone the same object can be created again.
  EXPECT_EQ(dlg.Result(), IDOK);
  EXPECT_TRUE(dlg.Create());
}

}  // namespace
}  // namespace qm::ui

namespace qm::ui {
namespace {

// Dialogs and sheets centre on their owner only when it is a window a person
// can see; otherwise on the screen; and never outside the screen.
TEST(PlacementTest, TopLevelWindowsStayOnTheScreen) {
  UiTestEnvironment ui;
  // Set here, though it equals the host's default, because the expected positions are worked out
  // from it.
  ui.host.screen = RECT{0, 0, 1280, 1024};
  Dialog owner(f::EveryControlTemplate());
  ASSERT_TRUE(owner.Create());
  struct Case {
    const char* what;
    bool visible;
    RECT ownerRect;
    POINT expectedTopLeft;  // of a 200 x 100 window
  };
  // On the screen the corner is (1280 - 200) / 2 = 540 and (1024 - 100) / 2 = 462. On the visible
  // owner it is 100 + (400 - 200) / 2 = 200 across and 100 + (300 - 100) / 2 = 200 down. The last
  // two owners would give -300,-200 and 1300,1050, which are moved in to 0,0 and to 1280 - 200 =
  // 1080 and 1024 - 100 = 924.
  const Case cases[] = {
      {"a frame without a size (the console's)", true, RECT{0, 0, 0, 0}, POINT{540, 462}},
      {"an owner never shown", false, RECT{100, 100, 500, 400}, POINT{540, 462}},
      {"a visible owner", true, RECT{100, 100, 500, 400}, POINT{200, 200}},
      {"an owner at the top left", true, RECT{-300, -200, -100, -100}, POINT{0, 0}},
      {"an owner past the bottom right", true, RECT{1200, 1000, 1600, 1200}, POINT{1080, 924}},
  };
  for (const Case& c : cases) {
    owner.SetRect(c.ownerRect);
    owner.SetVisible(c.visible);
    const RECT placed = PlaceTopLevel(SIZE{200, 100}, owner.hwnd(), ui.host);
    EXPECT_EQ(placed.left, c.expectedTopLeft.x) << c.what;
    EXPECT_EQ(placed.top, c.expectedTopLeft.y) << c.what;
    EXPECT_EQ(placed.width(), 200) << c.what;
  }
  // A window larger than the screen shows its top-left corner.
  const RECT huge = PlaceTopLevel(SIZE{2000, 1500}, nullptr, ui.host);
  // Fitting the right edge alone would put the left one at 1280 - 2000 = -720, so the left and top
  // edges have to win.
  EXPECT_EQ(huge.left, 0);
  EXPECT_EQ(huge.top, 0);

  // A dialog and a sheet owned by the frame without a size open on the screen.
  owner.SetRect(RECT{0, 0, 0, 0});
  Dialog dlg(f::EveryControlTemplate(), owner.hwnd());
  ASSERT_TRUE(dlg.Create(owner.hwnd()));
  // Centred on an empty rectangle at 0,0, the dialog would end up in the corner; a position above
  // 0 shows that the screen was used.
  EXPECT_GT(dlg.rect().left, 0);
  EXPECT_GT(dlg.rect().top, 0);
  PropertySheet sheet("Sheet", owner.hwnd());
  sheet.AddPage(std::make_unique<PropertyPage>(f::EveryControlTemplate(), "Page"));
  ASSERT_TRUE(sheet.Create());
  EXPECT_GT(sheet.rect().left, 0);
  EXPECT_GT(sheet.rect().top, 0);
  EXPECT_LE(sheet.rect().right, 1280);
}

// The dialog manager's keyboard, headless: the first focus and the Tab
// stops of the template, radio groups as one stop, arrows inside a group,
// mnemonics.
TEST(KeyboardTest, TabStopsGroupsAndMnemonics) {
  UiTestEnvironment ui;
  Dialog dlg(f::EveryControlTemplate());
  ASSERT_TRUE(dlg.Create());
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), f::kName);
  std::vector<int> order;
  // The walk ends on coming back to kName. The limit of 20 lies above the 18 stops expected and
  // ends the loop if the ring never closes.
  for (HWND at = GetFocus(); order.size() < 20;) {
    at = GetNextDlgTabItem(dlg.hwnd(), at, FALSE);
    order.push_back(GetDlgCtrlID(at));
    if (at == GetDlgItem(dlg.hwnd(), f::kName)) break;
  }
  // B, C and Y are missing because a radio group is a single stop, here its first button.
  EXPECT_EQ(order, (std::vector<int>{f::kNotes, f::kPort, f::kPassword, f::kRemember, f::kTriState, f::kRadioA,
                                     f::kRadioX, f::kKind, f::kUnsorted, f::kHosts, f::kEvents, f::kSingle,
                                     f::kOwnerData, f::kRich, f::kFrom, IDOK, IDCANCEL, f::kName}));
  // A disabled or hidden control is no stop.
  EnableWindow(GetDlgItem(dlg.hwnd(), f::kNotes), FALSE);
  ShowWindow(GetDlgItem(dlg.hwnd(), f::kPort), 0);
  // Going forward from kName passes over the disabled kNotes and the hidden kPort, and going back
  // from kPassword, with TRUE, passes over the same two.
  EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(dlg.hwnd(), GetDlgItem(dlg.hwnd(), f::kName), FALSE)), f::kPassword);
  EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(dlg.hwnd(), GetDlgItem(dlg.hwnd(), f::kPassword), TRUE)), f::kName);

  // A checked radio button stands for its group; arrows go round the group.
  CheckRadioButton(dlg.hwnd(), f::kRadioA, f::kRadioC, f::kRadioB);
  // The same step led to A in the walk above, before B was checked.
  EXPECT_EQ(GetDlgCtrlID(GetNextDlgTabItem(dlg.hwnd(), GetDlgItem(dlg.hwnd(), f::kTriState), FALSE)), f::kRadioB);
  SetFocus(GetDlgItem(dlg.hwnd(), f::kRadioB));
  // False steps forward and true steps back: from B to C, past the end to A, then past the start
  // back to C.
  EXPECT_TRUE(dlg.UserArrow(false));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), f::kRadioC);
  EXPECT_TRUE(dlg.UserArrow(false));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), f::kRadioA);  // wraps inside the group
  EXPECT_TRUE(dlg.UserArrow(true));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), f::kRadioC);
  // Checking follows the focus among automatic radio buttons.
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), f::kRadioC), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), f::kRadioB), BST_UNCHECKED);

  EXPECT_TRUE(dlg.UserTab(false));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), f::kRadioX);
  EXPECT_TRUE(dlg.UserTab(true));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), f::kRadioC);  // the group's checked button
}

// Mnemonics: a button's letter clicks it, a label's sends the focus to the
// control after it; a letter several controls share only moves the focus
// round them.
// A template that hides rows for one use: the shown controls close up and
// the window ends below the last one, hidden controls moving with their rows.
TEST(DialogTest, HiddenRowsLeaveNoEmptyBand) {
  UiTestEnvironment ui;
  using K = ControlKind;
  // The trailing true marks a control as hidden. Two hidden rows lie between the shown ones at 10
  // and 70, and a third lies below everything. OK shares the first row in a second column, so it
  // must stay put when the rows under it close up.
  static const DialogTemplate tmpl{
      4344, "Rows", 200, 150,
      {
          {101, K::Edit, "", WS_TABSTOP, 10, 10, 100, 14},
          {102, K::Edit, "", WS_TABSTOP, 10, 30, 100, 14, 0, true},  // hidden
          {103, K::Edit, "", WS_TABSTOP, 10, 50, 100, 14, 0, true},  // hidden
          {104, K::Edit, "", WS_TABSTOP, 10, 70, 100, 14},
          {IDOK, K::PushButton, "OK", BS_DEFPUSHBUTTON, 140, 10, 50, 14},
          {105, K::Edit, "", WS_TABSTOP, 10, 110, 100, 14, 0, true},  // hidden, last
      }};
  Dialog dlg(tmpl);
  ASSERT_TRUE(dlg.Create());
  const DialogBaseUnits base = ui.host.BaseUnits(tmpl.font);
  // Converts with the host's own base units, so that expectations follow the same rounding as the
  // layout: 10 units are 16 pixels (130 / 8, cut).
  auto px = [&](int dlu) { return MapDialogRect(RECT{0, 0, 0, dlu}, base).bottom; };
  auto top = [&](int id) { return dlg.child(id)->rect().top; };
  dlg.CompactToShownControls();
  EXPECT_EQ(top(101), px(10));
  EXPECT_EQ(top(IDOK), px(10));
  // The first row ends at 10 + 14 = 24 units, so the row at 70 comes up to 30.
  EXPECT_EQ(top(104), px(24) + px(6));  // 6 units below the first row
  // 7 units stay free below the last shown control; the hidden one at 110 adds nothing to the
  // height.
  EXPECT_EQ(dlg.rect().height(), dlg.child(104)->rect().bottom + px(7));
  // Nothing hidden between shown rows: a second call changes nothing.
  const RECT before = dlg.child(104)->rect();
  dlg.CompactToShownControls();
  EXPECT_EQ(dlg.child(104)->rect(), before);
}

TEST(KeyboardTest, MnemonicsClickFocusAndTakeTurns) {
  UiTestEnvironment ui;
  using K = ControlKind;
  // The letter after "&" is the mnemonic. M occurs twice, on the group box and on 103, and the
  // others once. WS_GROUP on 102 opens the radio group and on 106 begins the next one.
  static const DialogTemplate tmpl{
      4343, "Mnemonics", 200, 100,
      {
          {101, K::Group, "Security &Mode", 0, 4, 4, 190, 40},
          {102, K::RadioButton, "&Training", BS_AUTORADIOBUTTON | WS_GROUP, 8, 14, 80, 10},
          {103, K::RadioButton, "&Monitoring", BS_AUTORADIOBUTTON, 8, 26, 80, 10},
          {104, K::Static, "&Name:", 0, 8, 50, 30, 8},
          {105, K::Edit, "", WS_TABSTOP, 40, 50, 80, 12},
          {106, K::CheckBox, "&Remember", BS_AUTOCHECKBOX | WS_GROUP, 8, 66, 80, 10},
      }};
  Dialog dlg(tmpl);
  ASSERT_TRUE(dlg.Create());
  // A label cannot hold the focus, so its letter passes on to the edit that follows it in the
  // template.
  EXPECT_TRUE(dlg.UserMnemonic('N'));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 105);
  // One control alone has this letter, so it is focused and clicked in one step. Lower case
  // matches the upper-case letter of the caption.
  EXPECT_TRUE(dlg.UserMnemonic('r'));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 106);
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), 106), BST_CHECKED);
  EXPECT_TRUE(dlg.UserMnemonic('t'));
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), 102), BST_CHECKED);
  // "Security &Mode" and "&Monitoring": the focus goes round, nothing is clicked.
  EXPECT_TRUE(dlg.UserMnemonic('m'));
  // The focus was on 102 after T, so the first M goes on to 103. The second reaches the group box,
  // which hands the focus to the control after it, 102.
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 103);
  EXPECT_TRUE(dlg.UserMnemonic('m'));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 102);  // the group's first control
  EXPECT_TRUE(dlg.UserMnemonic('m'));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 103);
  // 103 has had the focus twice without being clicked, so the check set by T stays on 102. Arrows
  // differ: they check the radio button they move to.
  EXPECT_EQ(IsDlgButtonChecked(dlg.hwnd(), 103), BST_UNCHECKED);
  // False tells the caller that no control here has the letter.
  EXPECT_FALSE(dlg.UserMnemonic('z'));
}

}  // namespace
}  // namespace qm::ui

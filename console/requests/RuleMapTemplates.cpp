/*
 * Describes two property pages and five rule dialogs as plain data: control ids, kinds, texts,
 * styles and places. The pages are written out whole, while the dialogs come from two builders
 * that join their own fields, the shared blocking group and the OK/Cancel row. Where a variant
 * leaves a field out of sight, the control usually stays in the template as hidden, so its id is
 * still there. The dialogs are assembled during static initialisation, so a static initialiser in
 * another source file must not read them.
 */
#include "console/requests/RuleMapTemplates.h"

#include "console/requests/BlockingFields.h"
#include "platform/ui/ui_types.h"

namespace RequestElemMap {

using qm::ui::ControlKind;
using qm::ui::ControlTemplate;
using qm::ui::DialogTemplate;

namespace {
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION;
// Without ES_AUTOHSCROLL an edit box takes no more text than fits its visible width.
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_TABSTOP;
// A drop-down list limits the user to the offered entries. The height given to such a combo box
// includes its opened list, hence 60 where a plain edit has 14.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kButton = WS_TABSTOP;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;

// Works on its own copy, so the caller's control keeps its visibility; id, text and place are
// unchanged.
ControlTemplate Hidden(ControlTemplate control) {
  control.hidden = true;
  return control;
}

// The blocking field group at rows from `top`, with or without its Enable
// list; `shown` false hides all of it but Enable (the allow dialog).
std::vector<ControlTemplate> BlockingGroup(int top, bool withEnable, bool shown) {
  auto show = [shown](ControlTemplate c) { return shown ? c : Hidden(c); };
  // Labels sit 2 units below the top of their fields so that the texts line up. The last row ends
  // at top + 50: 122 for the method dialog (top 72) and 142 for the signature dialogs (top 92),
  // which sets how high the OK row may go.
  std::vector<ControlTemplate> group{
      show({IDC_STATIC, ControlKind::Static, "Notify:", 0, 10, top + 2, 50, 8}),
      show({IDC_BLOCK_NOTIFY, ControlKind::ComboBox, "", kList, 66, top, 60, 60}),
      show({IDC_STATIC, ControlKind::Static, "AutoBlockIP:", 0, 10, top + 20, 50, 8}),
      show({IDC_BLOCK_AUTOBLOCK, ControlKind::ComboBox, "", kList, 66, top + 18, 60, 60}),
      show({IDC_BLOCK_UNBLOCK, ControlKind::CheckBox, "Unblock after", kCheck, 10, top + 38, 60, 10}),
      show({IDC_BLOCK_RELEASE, ControlKind::Edit, "", kEdit, 74, top + 36, 40, 14}),
      show({IDC_BLOCK_UNIT, ControlKind::ComboBox, "", kList, 120, top + 36, 50, 60}),
  };
  // Enable goes to the end of the group although it is placed on the first row, to the right of
  // Notify. It bypasses show(), which is why it stays visible when the rest is hidden.
  if (withEnable) {
    group.push_back({IDC_STATIC, ControlKind::Static, "Enable:", 0, 140, top + 2, 30, 8});
    group.push_back({IDC_BLOCK_ENABLE, ControlKind::ComboBox, "", kList, 176, top, 50, 60});
  }
  return group;
}

// The ids are the standard ones, so a page can compare the result of DoModal() with IDOK.
std::vector<ControlTemplate> OkCancel(int top) {
  return {
      {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 120, top, 50, 14},
      {IDCANCEL, ControlKind::PushButton, "Cancel", kButton, 176, top, 50, 14},
  };
}

// Appends in order, so a template lists its own fields first, then the blocking group, then the
// buttons.
std::vector<ControlTemplate> Join(std::vector<ControlTemplate> first,
                                  const std::vector<ControlTemplate>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// The method dialog: 1161 (normal mode) hides the weight, 218 shows it with
// its range note and has no id on its name label.
DialogTemplate MethodTemplate(int id, bool normal) {
  // Both branches name ControlTemplate because a conditional expression cannot take bare braced
  // lists. The method name is read-only: this dialog changes the settings of a method, not which
  // method it is.
  std::vector<ControlTemplate> controls{
      normal ? ControlTemplate{IDC_METHOD_LABEL, ControlKind::Static, "Operation:", 0, 10, 12, 50, 8}
             : ControlTemplate{IDC_STATIC, ControlKind::Static, "Request:", 0, 10, 12, 50, 8},
      {IDC_METHOD_NAME, ControlKind::Edit, "", kEdit | ES_READONLY, 66, 10, 160, 14},
      {IDC_STATIC, ControlKind::Static, "Status:", 0, 10, 32, 50, 8},
      {IDC_METHOD_STATUS, ControlKind::ComboBox, "", kList, 66, 30, 60, 60},
  };
  ControlTemplate weightLabel{IDC_STATIC, ControlKind::Static, "Weight:", 0, 10, 52, 50, 8};
  ControlTemplate weight{IDC_RULE_WEIGHT, ControlKind::Edit, "", kEdit, 66, 50, 60, 14};
  // The weight edit is added in both modes, so IDC_RULE_WEIGHT can be looked up in either. The
  // range note is plain text and exists in the other mode only.
  if (normal) {
    controls.push_back(Hidden(weightLabel));
    controls.push_back(Hidden(weight));
  } else {
    controls.push_back(weightLabel);
    controls.push_back(weight);
    controls.push_back({IDC_STATIC, ControlKind::Static, "(value from 1 to 255)", 0, 132, 52, 90, 8});
  }
  return DialogTemplate{
      id, normal ? "Operation Rule Details" : "Change Request Classification", 236, 160,
      Join(Join(controls, BlockingGroup(72, false, true)), OkCancel(138))};
}

// The signature dialog: 221 shows everything; 242 hides the weight; 243
// hides all but signature, appears and Enable.
DialogTemplate SignatureTemplateOf(int id, const char* caption) {
  // With both flags false the deny layout results: weight hidden, the exception field and the
  // blocking group shown.
  const bool admin = id == IDD_SIGNATURE_ADMIN;
  const bool allow = id == IDD_SIGNATURE_ALLOW;
  auto show = [](bool shown, ControlTemplate c) { return shown ? c : Hidden(c); };
  // The & mnemonic of a static label moves the focus to the next control that can take it, so a
  // label has to stand directly before its field.
  std::vector<ControlTemplate> controls{
      {IDC_STATIC, ControlKind::Static, "&Signature:", 0, 10, 12, 50, 8},
      {IDC_SIGNATURE_TEXT, ControlKind::Edit, "", kEdit, 66, 10, 160, 14},
      {IDC_STATIC, ControlKind::Static, "&Appears:", 0, 10, 32, 50, 8},
      {IDC_SIGNATURE_APPEARS, ControlKind::ComboBox, "", kList, 66, 30, 70, 60},
      show(admin, {IDC_STATIC, ControlKind::Static, "&Weight:", 0, 10, 52, 50, 8}),
      show(admin, {IDC_RULE_WEIGHT, ControlKind::Edit, "", kEdit, 66, 50, 60, 14}),
      // Two lines high: the hidden label's longer text fits too.
      show(!allow, {IDC_STATIC, ControlKind::Static, allow ? "Exclude set, separator ;" : "Except:", 0,
                    10, 72, 54, 16}),
      show(!allow, {IDC_SIGNATURE_EXCEPT, ControlKind::Edit, "", kEdit, 66, 70, 160, 14}),
  };
  // Enable is shown in all three.
  return DialogTemplate{id, caption, 236, 170,
                        Join(Join(controls, BlockingGroup(92, true, !allow)), OkCancel(150))};
}
}  // namespace

// Only the description can be edited. ES_WANTRETURN makes Enter start a new line there instead of
// pressing the sheet's default button.
const DialogTemplate kGeneralMapPageTemplate{
    IDD_GENERAL_MAP_PAGE, "Name:", 252, 218,
    {
        {IDC_STATIC, ControlKind::Icon, "215", 0, 7, 7, 20, 20},
        {IDC_STATIC, ControlKind::Static, "&Name:", 0, 40, 10, 60, 8},
        {IDC_MAP_NAME, ControlKind::Edit, "", kEdit | ES_READONLY, 100, 8, 145, 14},
        {IDC_STATIC, ControlKind::Static, "", 0, 7, 32, 238, 1},
        {IDC_STATIC, ControlKind::Static, "&Description (optional):", 0, 7, 40, 120, 8},
        {IDC_MAP_DESCRIPTION, ControlKind::Edit, "",
         ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL | WS_TABSTOP, 7, 52, 238, 100},
        {IDC_STATIC, ControlKind::Static, "&Map:", 0, 7, 162, 60, 8},
        {IDC_MAP_ATTRIBUTE, ControlKind::Edit, "", kEdit | ES_READONLY, 7, 174, 238, 14},
    },
    kPageStyle};

// LVS_SHOWSELALWAYS keeps the chosen row marked when the focus moves to Change. The list shares id
// 215 with a field of the general page, which works because ids need to be unique only within one
// dialog.
const DialogTemplate kRequestMapPageTemplate{
    IDD_REQUEST_MAP_PAGE, "Requests", 252, 218,
    {
        {IDC_METHOD_HINT, ControlKind::Static,
         "To change the status of an Operation, highlight it, and select Change.", 0, 7, 7, 238, 16},
        {IDC_METHOD_LIST, ControlKind::ListView, "",
         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER | WS_TABSTOP, 7, 26, 238, 150},
        {IDC_METHOD_CHANGE, ControlKind::PushButton, "&Change", kButton, 195, 182, 50, 14},
        {IDC_METHOD_OWA, ControlKind::CheckBox, "Allow Outlook Web Access Operations", kCheck, 7, 184, 180,
         10},
    },
    kPageStyle};

const DialogTemplate kMethodAdminTemplate = MethodTemplate(IDD_METHOD_ADMIN, false);
const DialogTemplate kMethodNormalTemplate = MethodTemplate(IDD_METHOD_NORMAL, true);
const DialogTemplate kSignatureAdminTemplate =
    SignatureTemplateOf(IDD_SIGNATURE_ADMIN, "Add/Edit Request Target Classification");
const DialogTemplate kSignatureDenyTemplate =
    SignatureTemplateOf(IDD_SIGNATURE_DENY, "Deny Request Rule Details");
const DialogTemplate kSignatureAllowTemplate =
    SignatureTemplateOf(IDD_SIGNATURE_ALLOW, "Allow Request Rule Details");

// The reference is to a namespace-scope constant, so it stays valid until the program ends.
const DialogTemplate& SignatureTemplate(int id) {
  switch (id) {
    case IDD_SIGNATURE_DENY: return kSignatureDenyTemplate;
    case IDD_SIGNATURE_ALLOW: return kSignatureAllowTemplate;
    default: return kSignatureAdminTemplate;
  }
}

}  // namespace RequestElemMap

// Dialog templates as C++ data: what a resource script would hold. Each
// module keeps its templates beside its code, e.g.
//
//   const qm::ui::DialogTemplate kRangeDialog{
//       208, "Range", 220, 96,
//       {
//           {217, ControlKind::IpAddress, "", WS_TABSTOP, 60, 10, 100, 14},
//           {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 110, 74, 50, 14},
//       }};
//
// Geometry is in dialog units: x*baseX/4 and y*baseY/8 pixels, where baseX
// and baseY are the average character width and the height of the dialog's
// font (MapDialogRect). Control ids are per dialog; the same id may mean
// different controls in two templates.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/ui/export.h"
#include "platform/ui/ui_types.h"

namespace qm::ui {

enum class ControlKind {
  Edit,         // single- or multi-line edit (ES_*)
  Static,       // static text (SS_*)
  Icon,         // static icon (STM_SETICON)
  Group,        // group box
  PushButton,   // push button (BS_DEFPUSHBUTTON, BS_BITMAP)
  CheckBox,     // check box; three-state with BS_3STATE / BS_AUTO3STATE
  RadioButton,  // radio button; a group starts at a control with WS_GROUP
  ComboBox,     // CBS_DROPDOWNLIST or CBS_DROPDOWN, CBS_SORT
  ListBox,      // LBS_*
  ListView,     // LVS_REPORT, LVS_SINGLESEL, LVS_OWNERDATA
  Progress,     // progress bar
  RichEdit,     // rich edit (tab stops in twips, background colour)
  IpAddress,    // four-field IP-address control
  Animation,    // animation control (open/play/stop)
};

// The name of a kind ("Edit", "ListView" ...), for diagnostics.
QM_UI_API const char* ControlKindName(ControlKind kind);

// One control, in the order of a resource script's CONTROL line:
//   {1001, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 8, 8, 100, 12}
struct ControlTemplate {
  ControlTemplate() = default;
  ControlTemplate(int id, ControlKind kind, std::string text, DWORD style, int x, int y, int cx, int cy,
                  DWORD exStyle = 0, bool hidden = false)
      : id(id), kind(kind), text(std::move(text)), style(style), x(x), y(y), cx(cx), cy(cy), exStyle(exStyle),
        hidden(hidden) {}

  int id = IDC_STATIC;
  ControlKind kind = ControlKind::Static;
  std::string text;  // caption; for Icon and bitmap buttons the resource name or number
  DWORD style = 0;   // WS_DISABLED, WS_GROUP, WS_TABSTOP | kind-specific styles
  int x = 0;
  int y = 0;
  int cx = 0;
  int cy = 0;
  DWORD exStyle = 0;  // extended style (list views: LVS_EX_*)
  bool hidden = false;  // controls are visible (WS_VISIBLE) unless hidden
};

struct DialogFont {
  int pointSize = 8;
  std::string face = "MS Shell Dlg";
  friend bool operator==(const DialogFont&, const DialogFont&) = default;
};

inline constexpr DWORD kDefaultDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;

struct QM_UI_API DialogTemplate {
  DialogTemplate() = default;
  DialogTemplate(int id, std::string caption, int cx, int cy, std::vector<ControlTemplate> controls,
                 DWORD style = kDefaultDialogStyle, DialogFont font = DialogFont())
      : id(id), caption(std::move(caption)), font(std::move(font)), cx(cx), cy(cy), style(style),
        controls(std::move(controls)) {}

  int id = 0;
  std::string caption;
  DialogFont font;
  int cx = 0;  // client size in dialog units
  int cy = 0;
  DWORD style = kDefaultDialogStyle;
  std::vector<ControlTemplate> controls;
  // The control template with this id, or null.
  const ControlTemplate* find(int controlId) const;
};

// The dialog-unit base of a font: average character width and height in pixels.
struct DialogBaseUnits {
  int cx = 0;
  int cy = 0;
};

// Dialog units to pixels: x*cx/4, y*cy/8 (truncated).
QM_UI_API RECT MapDialogRect(const RECT& dialogUnits, DialogBaseUnits base);

}  // namespace qm::ui

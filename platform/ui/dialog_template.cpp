/*
 * Gives dialog template data its lookups: a printable kind name, a control found by id, and dialog
 * units turned into pixels.
 */
#include "platform/ui/dialog_template.h"

namespace qm::ui {

const char* ControlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::Edit: return "Edit";
    case ControlKind::Static: return "Static";
    case ControlKind::Icon: return "Icon";
    case ControlKind::Group: return "Group";
    case ControlKind::PushButton: return "PushButton";
    case ControlKind::CheckBox: return "CheckBox";
    case ControlKind::RadioButton: return "RadioButton";
    case ControlKind::ComboBox: return "ComboBox";
    case ControlKind::ListBox: return "ListBox";
    case ControlKind::ListView: return "ListView";
    case ControlKind::Progress: return "Progress";
    case ControlKind::RichEdit: return "RichEdit";
    case ControlKind::IpAddress: return "IpAddress";
    case ControlKind::Animation: return "Animation";
  }
  return "?";
}

// The first match in template order wins when an id such as IDC_STATIC repeats; the pointer aims
// into controls.
const ControlTemplate* DialogTemplate::find(int controlId) const {
  for (const ControlTemplate& c : controls) {
    if (c.id == controlId) {
      return &c;
    }
  }
  return nullptr;
}

RECT MapDialogRect(const RECT& du, DialogBaseUnits base) {
  // Multiplies in long long first, so the product is not cut to LONG and only the quotient is
  // truncated: 7 units at cx 6 give 42 / 4 = 10.
  auto mapX = [&](LONG v) { return static_cast<LONG>(static_cast<long long>(v) * base.cx / 4); };
  auto mapY = [&](LONG v) { return static_cast<LONG>(static_cast<long long>(v) * base.cy / 8); };
  return RECT{mapX(du.left), mapY(du.top), mapX(du.right), mapY(du.bottom)};
}

}  // namespace qm::ui

// The Qt view of dialogs and property sheets (platform/ui/dialog.h,
// property_sheet.h): a DialogHost that makes real widgets from the model.
//
// - Each dialog becomes a QDialog with one widget per control, placed by
//   the model's pixel rectangles (dialog units converted with the dialog
//   font's average character width and height: x*w/4, y*h/8; the font's
//   point size is taken at the screen's resolution).
// - Widgets and controls are bound both ways (internal/control_views.h):
//   the model's changes are rendered without raising anything, the user's
//   input goes through the controls' User* calls, which raise each
//   notification once.
// - DoModal is modal to its owner only (Qt::WindowModal under the owner's
//   window; a dialog whose owner has no window blocks nothing), and runs
//   Qt's event loop until the dialog ends, so posted messages and timers
//   keep running.
// - A sheet is a modeless frame with a tab per page, OK, Cancel and Apply;
//   page widgets are made when the engine first shows a page.
// - Enter presses the focused push button or the default one, Escape and
//   the close box cancel; Tab, the arrow keys on buttons and Alt with an
//   underlined letter move as the model says (Dialog::UserTab, UserArrow,
//   UserMnemonic); Ctrl+Tab turns a sheet's pages.
// - A sheet's frame is centred where the model placed its pages and kept
//   on the screen.
//
// GUI thread only. Make it after the QApplication; it binds itself as the
// process's host and gives the previous one back when destroyed.
#pragma once

#include <QFont>
#include <QPointer>
#include <QWidget>
#include <map>

#include "platform/ui/dialog.h"
#include "platform/ui/qt/export.h"

namespace qm::ui::qt {

class QM_UI_QT_API QtDialogHost final : public DialogHost {
 public:
  QtDialogHost();
  ~QtDialogHost() override;
  QtDialogHost(const QtDialogHost&) = delete;
  QtDialogHost& operator=(const QtDialogHost&) = delete;

  DialogBaseUnits BaseUnits(const DialogFont& font) override;
  RECT ScreenRect() override;
  void CreateView(Dialog& dialog) override;
  void RunModal(Dialog& dialog) override;
  void CreateSheetView(PropertySheet& sheet) override;
  void DestroyView(Window& window) override;
  void Activate(Window& window) override;

  // The widget of a dialog, page or sheet window (null when it has none).
  QWidget* WidgetOf(HWND hwnd) const;
  // Makes a widget of the program's own (a host's main window) the view of
  // a window that has none, so dialogs and boxes it owns are modal to it;
  // null ends the binding.
  void BindWidget(HWND hwnd, QWidget* widget);
  // The Qt font of a dialog font ("MS Shell Dlg" and its kin are the
  // desktop's sans-serif font).
  static QFont FontOf(const DialogFont& font);

 private:
  std::map<HWND, QPointer<QWidget>> m_frames;
  DialogHost* m_previous = nullptr;
};

// From the first call on, a window that a modal dialog or box blocks hands
// the keyboard to it when given it (as a click without a window manager
// does). Needs the application.
QM_UI_QT_API void KeepKeyboardWithModalDialogs();
// After a modal dialog or box has gone, the window that opened it (`owner`
// or its window) takes the keyboard again unless another window has it.
QM_UI_QT_API void GiveKeyboardBackTo(QWidget* owner);

}  // namespace qm::ui::qt

// CRetrainDialog: the retrain dialog as a presenter over template 108, and
// the small user-interface binding through which it is shown.
//
// Template 108 is held as data (kRetrainDialogTemplate); the presenter keeps
// an id-addressed control model (texts and check states), so its logic runs
// headless; a view (the console's Qt binding, or a test script) shows it
// and reports the commands. OnInitDialog puts "Quillmarch NX" in the caption
// and ticks box 262; Yes (OnOK, command 1) ends with 1 and takes the box's
// state as retrain-now; No (OnCancel, command 2) ends with 2 and leaves the
// flags cleared.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"

namespace fshelpers {

enum class ControlKind { DefaultButton, Button, CheckBox, Static, Bitmap };

struct DialogControl {
  int id;  // -1: no id
  ControlKind kind;
  std::string_view text;  // for a bitmap: its resource id as text
  int x, y, width, height;  // dialog units
};

struct DialogTemplate {
  int id;
  std::string_view caption;
  std::string_view font;
  int pointSize;
  int width, height;
  std::span<const DialogControl> controls;
};

inline constexpr int kRetrainCheckBox = 262;
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

inline constexpr DialogControl kRetrainDialogControls[] = {
    {kIdOk, ControlKind::DefaultButton, "Yes", 72, 33, 50, 16},
    {kIdCancel, ControlKind::Button, "No", 126, 33, 50, 16},
    {kRetrainCheckBox, ControlKind::CheckBox, "Retrain Metabase Now", 82, 58, 94, 13},
    {-1, ControlKind::Static, "Retrain Training Data for Behavioral Engine Now?", 44, 13, 178, 12},
    {-1, ControlKind::Bitmap, "10002", 15, 8, 22, 20},
};

inline constexpr DialogTemplate kRetrainDialogTemplate = {
    108, "Ravelmoor", "MS Sans Serif", 8, 248, 79, kRetrainDialogControls};

class CRetrainDialog {
 public:
  CRetrainDialog();

  // The dialog's messages.
  bool OnInitDialog();
  void OnOK();
  void OnCancel();
  // A command from the view: 1 OnOK, 2 OnCancel, others are ignored.
  void OnCommand(int id);

  // The control model the view shows and changes.
  const DialogTemplate& Template() const { return kRetrainDialogTemplate; }
  const std::string& Caption() const { return m_caption; }
  bool IsChecked(int id) const;
  void SetChecked(int id, bool checked);

  bool Answered() const { return m_answered; }
  bool RetrainNow() const { return m_retrainNow; }
  int EndCode() const { return m_endCode; }  // 0 while open

 private:
  std::string m_caption;
  std::map<int, bool> m_checks;
  bool m_answered = false;
  bool m_retrainNow = false;
  int m_endCode = 0;
};

// What shows the helper server's dialogs and message boxes. Without one
// bound, nothing is shown: a confirmation counts as "No" and a message box
// goes to the log.
class RetrainUi {
 public:
  virtual ~RetrainUi() = default;
  // Shows the dialog modally (OnInitDialog first); answers its end code.
  virtual int RunModal(CRetrainDialog& dialog) = 0;
  // A message box with the text, title and icon (MB_ICON* value).
  virtual void MessageBox(const std::string& text, const std::string& title, UINT icon) = 0;
};

inline constexpr UINT kIconWarning = 0x30;  // MB_ICONWARNING

// Binds the process's user interface (null: none); answers the previous one.
RetrainUi* BindRetrainUi(RetrainUi* ui);
RetrainUi* BoundRetrainUi();

}  // namespace fshelpers

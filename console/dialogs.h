// The root node's dialogs: New Computer (template 235) and About
// (template 10001).
#pragma once

#include <string>

#include "Common/foundation/CONNECTINFO.h"
#include "platform/ui/dialog.h"

extern const qm::ui::DialogTemplate kNewComputerTemplate;
extern const qm::ui::DialogTemplate kAboutTemplate;

// The machine name or address and, behind "Options >>", the account to
// connect as. The connection record is filled by OK.
class CNewComputerDlg : public qm::ui::Dialog {
 public:
  static constexpr int kCollapsedHeight = 96;
  static constexpr int kExpandedHeight = 160;

  explicit CNewComputerDlg(HWND owner = nullptr);

  std::string m_machine, m_user, m_password;
  CONNECTINFO m_connectInfo;
  bool m_bOptionsShown = true;

 protected:
  // Opens collapsed: only the name row and the buttons.
  BOOL OnInitDialog() override;
  // Takes the texts; an empty machine name warns and keeps the dialog open.
  void OnOK() override;
  // "Browse": the computer picked becomes the machine name.
  void OnBrowse();
  // "Options >>" / "Options <<": shows or hides the account rows.
  void OnOptions();
};

class CAboutDlg : public qm::ui::Dialog {
 public:
  explicit CAboutDlg(HWND owner = nullptr);

 protected:
  // Writes the product, version, date and copyright into static 10003.
  BOOL OnInitDialog() override;
};

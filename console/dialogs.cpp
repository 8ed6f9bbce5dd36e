/*
 * Lays out the New Computer and About dialogs as control templates and gives them their behaviour.
 * New Computer binds its two extra buttons in the constructor, opens collapsed, and on OK copies
 * the edit texts into public members and the connection record for the caller to read. Its account
 * rows are never hidden as controls; only the window height changes. About fills in its text when
 * it opens.
 */
#include "console/dialogs.h"

#include "console/IDS.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "platform/ui/controls.h"
#include "platform/ui/pickers.h"

using qm::ui::ControlKind;

// The Options button ends at y 55 (41 + 14) and the account rows start at 56, so a shorter window
// cuts off those rows and nothing else.
const qm::ui::DialogTemplate kNewComputerTemplate{
    IDD_NEW_COMPUTER, "New Computer", 232, 84,
    {
        {IDC_STATIC, ControlKind::Static, "Computer name or IP address:", 0, 7, 7, 150, 8},
        {IDC_MACHINE, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 7, 18, 160, 14},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 175, 7, 50, 14},
        {IDCANCEL, ControlKind::PushButton, "Cancel", WS_TABSTOP, 175, 24, 50, 14},
        {IDC_BROWSE, ControlKind::PushButton, "Browse", WS_TABSTOP, 117, 36, 50, 14},
        {IDC_OPTIONS, ControlKind::PushButton, "Options >>", WS_TABSTOP, 175, 41, 50, 14},
        {IDC_USER_LABEL, ControlKind::Static, "Connect As:", 0, 7, 58, 50, 8},
        {IDC_USER, ControlKind::Edit, "", ES_AUTOHSCROLL | WS_TABSTOP, 60, 56, 107, 12},
        {IDC_PASSWORD_LABEL, ControlKind::Static, "Password:", 0, 7, 72, 50, 8},
        {IDC_PASSWORD, ControlKind::Edit, "", ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, 60, 70,
         107, 12},
    }};

// Each text as high as its lines (the version line, an empty one, the
// copyright; the maker's two lines): no empty bands between them.
const qm::ui::DialogTemplate kAboutTemplate{
    IDD_ABOUT, "About Quillmarch NX", 285, 124,
    {
        {IDC_STATIC, ControlKind::Icon, "10002", 0, 126, 8, 32, 32},
        {IDC_ABOUT_TEXT, ControlKind::Static, "", SS_CENTER, 10, 46, 265, 28},
        {IDC_ABOUT_CONTACT, ControlKind::Static, "Helvik\nhttps://www.helvik.example/quillmarch",
         SS_CENTER, 10, 78, 265, 18},
        {IDOK, ControlKind::PushButton, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, 117, 103, 50, 14},
    }};

CNewComputerDlg::CNewComputerDlg(HWND owner) : Dialog(kNewComputerTemplate, owner) {
  MapCommand(IDC_BROWSE, BN_CLICKED, [this] { OnBrowse(); });
  MapCommand(IDC_OPTIONS, BN_CLICKED, [this] { OnOptions(); });
}

BOOL CNewComputerDlg::OnInitDialog() {
  // OnOptions flips the flag, so it must be true here: true becomes false, and the window opens at
  // kCollapsedHeight with "Options >>" on the button.
  m_bOptionsShown = true;
  OnOptions();
  return TRUE;
}

void CNewComputerDlg::OnOK() {
  m_machine = Item<qm::ui::Edit>(IDC_MACHINE)->text();
  m_user = Item<qm::ui::Edit>(IDC_USER)->text();
  m_password = Item<qm::ui::Edit>(IDC_PASSWORD)->text();
  // Filled before the check for an empty name, so a refused OK also leaves the typed texts in the
  // members; the next OK overwrites them.
  m_connectInfo.machine = m_machine;
  m_connectInfo.user = m_user;
  m_connectInfo.password = m_password;
  if (m_machine.empty()) {
    console::ShowMessageBox(hwnd(), "Computer Name or IP address required!", Template().caption,
                            MB_ICONWARNING);
    return;
  }
  EndDialog(IDOK);
}

void CNewComputerDlg::OnBrowse() {
  qm::ui::ComputerRequest request;
  request.owner = hwnd();
  request.title = "Select Computer";
  request.initial = Item<qm::ui::Edit>(IDC_MACHINE)->text();
  // No choice, or an empty one, leaves the typed name alone. OnOK reads the edit again, so the
  // text set here is what counts.
  if (const auto chosen = qm::ui::RunComputerPicker(request); chosen && !chosen->empty()) {
    m_machine = *chosen;
    Item<qm::ui::Edit>(IDC_MACHINE)->SetText(m_machine);
  }
}

void CNewComputerDlg::OnOptions() {
  m_bOptionsShown = !m_bOptionsShown;
  RECT r{};
  ::GetWindowRect(hwnd(), &r);
  const int height = m_bOptionsShown ? kExpandedHeight : kCollapsedHeight;
  ::MoveWindow(hwnd(), r.left, r.top, r.right - r.left, height, TRUE);
  Item<qm::ui::Button>(IDC_OPTIONS)->SetText(m_bOptionsShown ? "Options <<" : "Options >>");
}

CAboutDlg::CAboutDlg(HWND owner) : Dialog(kAboutTemplate, owner) {}

BOOL CAboutDlg::OnInitDialog() {
  std::string text = AboutDialogText();
  // The limit counts bytes: a text of 300 keeps its first 260, and a shorter one passes unchanged.
  if (text.size() > 260) text.resize(260);
  Item<qm::ui::Static>(IDC_ABOUT_TEXT)->SetText(text);
  return TRUE;
}

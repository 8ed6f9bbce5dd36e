#include "console/dialogs.h"

#include "console/IDS.h"
#include "console/helpers.h"
#include "console/resource.h"
#include "platform/ui/controls.h"
#include "platform/ui/pickers.h"

using qm::ui::ControlKind;

const qm::ui::DialogTemplate kNewComputerTemplate{
    .id = IDD_NEW_COMPUTER,
    .caption = "New Computer",
    .cx = 232,
    .cy = 84,
    .controls = {
        {.kind = ControlKind::Static, .text = "Computer name or IP address:", .x = 7, .y = 7,
         .cx = 150, .cy = 8},
        {.id = IDC_MACHINE, .kind = ControlKind::Edit, .style = ES_AUTOHSCROLL | WS_TABSTOP,
         .x = 7, .y = 18, .cx = 160, .cy = 14},
        {.id = IDOK, .kind = ControlKind::PushButton, .text = "OK",
         .style = BS_DEFPUSHBUTTON | WS_TABSTOP, .x = 175, .y = 7, .cx = 50, .cy = 14},
        {.id = IDCANCEL, .kind = ControlKind::PushButton, .text = "Cancel", .style = WS_TABSTOP,
         .x = 175, .y = 24, .cx = 50, .cy = 14},
        {.id = IDC_BROWSE, .kind = ControlKind::PushButton, .text = "Browse", .style = WS_TABSTOP,
         .x = 117, .y = 36, .cx = 50, .cy = 14},
        {.id = IDC_OPTIONS, .kind = ControlKind::PushButton, .text = "Options >>",
         .style = WS_TABSTOP, .x = 175, .y = 41, .cx = 50, .cy = 14},
        {.id = IDC_USER_LABEL, .kind = ControlKind::Static, .text = "Connect As:", .x = 7,
         .y = 58, .cx = 50, .cy = 8},
        {.id = IDC_USER, .kind = ControlKind::Edit, .style = ES_AUTOHSCROLL | WS_TABSTOP, .x = 60,
         .y = 56, .cx = 107, .cy = 12},
        {.id = IDC_PASSWORD_LABEL, .kind = ControlKind::Static, .text = "Password:", .x = 7,
         .y = 72, .cx = 50, .cy = 8},
        {.id = IDC_PASSWORD, .kind = ControlKind::Edit,
         .style = ES_PASSWORD | ES_AUTOHSCROLL | WS_TABSTOP, .x = 60, .y = 70, .cx = 107, .cy = 12},
    }};

const qm::ui::DialogTemplate kAboutTemplate{
    .id = IDD_ABOUT,
    .caption = "About Quillmarch NX",
    .cx = 285,
    .cy = 178,
    .controls = {
        {.kind = ControlKind::Icon, .text = "10002", .x = 126, .y = 10, .cx = 32, .cy = 32},
        {.id = IDC_ABOUT_TEXT, .kind = ControlKind::Static, .style = SS_CENTER, .x = 10, .y = 50,
         .cx = 265, .cy = 40},
        {.id = IDC_ABOUT_CONTACT, .kind = ControlKind::Static,
         .text = "Helvik\nhttps://www.helvik.example/quillmarch", .style = SS_CENTER, .x = 10,
         .y = 100, .cx = 265, .cy = 40},
        {.id = IDOK, .kind = ControlKind::PushButton, .text = "OK",
         .style = BS_DEFPUSHBUTTON | WS_TABSTOP, .x = 117, .y = 152, .cx = 50, .cy = 14},
    }};

CNewComputerDlg::CNewComputerDlg(HWND owner) : Dialog(kNewComputerTemplate, owner) {
  MapCommand(IDC_BROWSE, BN_CLICKED, [this] { OnBrowse(); });
  MapCommand(IDC_OPTIONS, BN_CLICKED, [this] { OnOptions(); });
}

BOOL CNewComputerDlg::OnInitDialog() {
  m_bOptionsShown = true;
  OnOptions();
  return TRUE;
}

void CNewComputerDlg::OnOK() {
  m_machine = Item<qm::ui::Edit>(IDC_MACHINE)->text();
  m_user = Item<qm::ui::Edit>(IDC_USER)->text();
  m_password = Item<qm::ui::Edit>(IDC_PASSWORD)->text();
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
  if (text.size() > 260) text.resize(260);
  Item<qm::ui::Static>(IDC_ABOUT_TEXT)->SetText(text);
  return TRUE;
}

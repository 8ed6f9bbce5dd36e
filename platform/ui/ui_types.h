// The window vocabulary the console and the tray are written in: handles,
// message parameters, rectangles, colours, and the message, notification,
// style and result numbers with their Win32 values.
//
// Handles are opaque numbers looked up in the window table (window.h); they
// are never dereferenced. Text is 8-bit "ANSI" text, that is UTF-8.
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"

// Each kind of handle points to its own incomplete struct, so passing an HICON where an HWND is
// expected, or dereferencing either, does not compile.
struct HWND__;
using HWND = HWND__*;  // a window: a dialog, a control, a sheet, a message-only window
struct HICON__;
using HICON = HICON__*;  // an icon resource of a module (see LoadIcon)
struct HBITMAP__;
using HBITMAP = HBITMAP__*;  // a bitmap resource of a module (see LoadBitmap)

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;

// Colours are 0x00BBGGRR: 0xFFFF00 is cyan.
using COLORREF = DWORD;
// Red goes into the low byte, the reverse of the usual RRGGBB notation: RGB(255, 128, 0) is
// 0x000080FF. Each byte is widened before its shift so that the arithmetic stays unsigned.
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
// These three undo RGB: 0x000080FF gives red 255, green 128 and blue 0. The top byte is ignored.
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

// The zero initialisers here and in SIZE and RECT mean that a default-made value is never garbage.
struct POINT {
  LONG x = 0;
  LONG y = 0;
  friend bool operator==(const POINT&, const POINT&) = default;
};
struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
  friend bool operator==(const SIZE&, const SIZE&) = default;
};
// Holds four edges, not a position and a size. The right and bottom edges are exclusive: left 10
// and right 60 make a width of 50. Nothing keeps right from being less than left, in which case
// width() is negative.
struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
  LONG width() const { return right - left; }
  LONG height() const { return bottom - top; }
  // Window::SetRect relies on this comparison to leave the view alone when nothing has moved.
  friend bool operator==(const RECT&, const RECT&) = default;
};

// The header of every WM_NOTIFY; the longer notification records begin with it.
struct NMHDR {
  // The sender's handle and id let one WM_NOTIFY handler tell several controls apart.
  HWND hwndFrom = nullptr;
  UINT_PTR idFrom = 0;
  // The codes of the common controls, such as NM_CLICK, are negative numbers cast to UINT. Compare
  // with the constants; a test for less than zero is never true.
  UINT code = 0;
};

// --- window messages -------------------------------------------------------
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_GETTEXT = 0x000D;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
// The lParam of this message points to an NMHDR. The handler reads the code there first and only
// then casts to the longer record that the code implies.
inline constexpr UINT WM_NOTIFY = 0x004E;
inline constexpr UINT WM_INITDIALOG = 0x0110;
// The low word of wParam is the control id and the high word the notification code, so a click on
// the OK button arrives as MAKEWPARAM(IDOK, BN_CLICKED), which is 1.
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
// Private messages start here. A new one numbered below WM_USER could clash with a system message.
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// Bits above the low 32 are ignored. For 0x0300000A, LOWORD gives control id 10 and HIWORD gives
// 0x0300, which is EN_CHANGE.
constexpr WORD LOWORD(std::uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(std::uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
// The high word is widened before the shift. Shifted as an int, a value from 0x8000 up would reach
// the sign bit and spread into the upper half of a 64-bit WPARAM.
constexpr WPARAM MAKEWPARAM(WORD low, WORD high) {
  return static_cast<WPARAM>(low) | (static_cast<WPARAM>(high) << 16);
}

// --- dialog results and standard ids ---------------------------------------
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
// Meant for labels that are not looked up. Several controls may share it, and Window::child would
// return just the first of them.
inline constexpr int IDC_STATIC = -1;

// --- window styles -----------------------------------------------------------
inline constexpr DWORD WS_POPUP = 0x80000000u;
// The upper 16 bits mean the same for every window, while the lower 16 belong to the control type.
// 0x0001 is ES_CENTER on an edit but BS_DEFPUSHBUTTON on a button, so a low bit can be read only
// once the kind of control is known.
inline constexpr DWORD WS_CHILD = 0x40000000u;
// Window mirrors this bit and WS_DISABLED in its visible_ and enabled_ members, and whatever
// changes one side has to change the other.
inline constexpr DWORD WS_VISIBLE = 0x10000000u;
inline constexpr DWORD WS_DISABLED = 0x08000000u;
// Two bits, one of them WS_BORDER. To test for a caption, compare the masked value with
// WS_CAPTION; a test for nonzero also accepts a window with only a border.
inline constexpr DWORD WS_CAPTION = 0x00C00000u;
inline constexpr DWORD WS_BORDER = 0x00800000u;
inline constexpr DWORD WS_SYSMENU = 0x00080000u;
inline constexpr DWORD WS_THICKFRAME = 0x00040000u;
inline constexpr DWORD WS_GROUP = 0x00020000u;
inline constexpr DWORD WS_TABSTOP = 0x00010000u;
inline constexpr DWORD WS_VSCROLL = 0x00200000u;
inline constexpr DWORD WS_HSCROLL = 0x00100000u;
inline constexpr DWORD DS_MODALFRAME = 0x0080u;
inline constexpr DWORD DS_CENTER = 0x0800u;
inline constexpr DWORD DS_SETFONT = 0x0040u;

// edit
inline constexpr DWORD ES_LEFT = 0x0000u;
// ES_LEFT is 0 and cannot be found with a mask; left alignment is the absence of this bit and
// ES_RIGHT.
inline constexpr DWORD ES_CENTER = 0x0001u;
inline constexpr DWORD ES_RIGHT = 0x0002u;
inline constexpr DWORD ES_MULTILINE = 0x0004u;
inline constexpr DWORD ES_UPPERCASE = 0x0008u;
inline constexpr DWORD ES_LOWERCASE = 0x0010u;
inline constexpr DWORD ES_PASSWORD = 0x0020u;
inline constexpr DWORD ES_AUTOVSCROLL = 0x0040u;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080u;
inline constexpr DWORD ES_READONLY = 0x0800u;
inline constexpr DWORD ES_WANTRETURN = 0x1000u;
inline constexpr DWORD ES_NUMBER = 0x2000u;

// buttons (the low four bits are the button type)
inline constexpr DWORD BS_PUSHBUTTON = 0x0000u;
// Button types are numbers, not flags. Mask with BS_TYPEMASK and compare for equality: testing
// BS_AUTOCHECKBOX (3) with & BS_CHECKBOX (2) would take it for a plain check box.
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001u;
inline constexpr DWORD BS_CHECKBOX = 0x0002u;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x0003u;
inline constexpr DWORD BS_RADIOBUTTON = 0x0004u;
inline constexpr DWORD BS_3STATE = 0x0005u;
inline constexpr DWORD BS_AUTO3STATE = 0x0006u;
inline constexpr DWORD BS_GROUPBOX = 0x0007u;
inline constexpr DWORD BS_AUTORADIOBUTTON = 0x0009u;
inline constexpr DWORD BS_TYPEMASK = 0x000Fu;
inline constexpr DWORD BS_ICON = 0x0040u;
inline constexpr DWORD BS_BITMAP = 0x0080u;
inline constexpr int BST_UNCHECKED = 0;
inline constexpr int BST_CHECKED = 1;
// A check state is not a boolean. Code that tests for nonzero counts this third state as checked.
inline constexpr int BST_INDETERMINATE = 2;

// statics
inline constexpr DWORD SS_LEFT = 0x0000u;
inline constexpr DWORD SS_CENTER = 0x0001u;
inline constexpr DWORD SS_RIGHT = 0x0002u;
// Equal to SS_CENTER | SS_RIGHT, so the static types too have to be compared whole.
inline constexpr DWORD SS_ICON = 0x0003u;
// Without this style a Win32 static control does not send STN_CLICKED.
inline constexpr DWORD SS_NOTIFY = 0x0100u;

// combo boxes and list boxes
inline constexpr DWORD CBS_SIMPLE = 0x0001u;
inline constexpr DWORD CBS_DROPDOWN = 0x0002u;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003u;
inline constexpr DWORD CBS_AUTOHSCROLL = 0x0040u;
inline constexpr DWORD CBS_SORT = 0x0100u;
inline constexpr DWORD LBS_NOTIFY = 0x0001u;
inline constexpr DWORD LBS_SORT = 0x0002u;
inline constexpr DWORD LBS_MULTIPLESEL = 0x0008u;
inline constexpr DWORD LBS_EXTENDEDSEL = 0x0800u;
// Index 0 is a valid first item, so compare results with CB_ERR or LB_ERR and do not test them for
// zero.
inline constexpr int CB_ERR = -1;
inline constexpr int LB_ERR = -1;

// list views
inline constexpr DWORD LVS_ICON = 0x0000u;
inline constexpr DWORD LVS_REPORT = 0x0001u;
inline constexpr DWORD LVS_SMALLICON = 0x0002u;
inline constexpr DWORD LVS_LIST = 0x0003u;
// LVS_LIST has the bits of both LVS_REPORT and LVS_SMALLICON, so mask the view type first and then
// compare it.
inline constexpr DWORD LVS_TYPEMASK = 0x0003u;
inline constexpr DWORD LVS_SINGLESEL = 0x0004u;
inline constexpr DWORD LVS_SHOWSELALWAYS = 0x0008u;
inline constexpr DWORD LVS_SORTASCENDING = 0x0010u;
inline constexpr DWORD LVS_SORTDESCENDING = 0x0020u;
inline constexpr DWORD LVS_NOSORTHEADER = 0x8000u;
// The list stores no row contents of its own and asks for them through LVN_GETDISPINFO.
inline constexpr DWORD LVS_OWNERDATA = 0x1000u;
// Extended list styles live in a word of their own. LVS_EX_CHECKBOXES and LVS_SINGLESEL are both
// 0x0004, so mixing up the two words compiles and sets the wrong option.
inline constexpr DWORD LVS_EX_GRIDLINES = 0x0001u;
inline constexpr DWORD LVS_EX_CHECKBOXES = 0x0004u;
inline constexpr DWORD LVS_EX_HEADERDRAGDROP = 0x0010u;
inline constexpr DWORD LVS_EX_FULLROWSELECT = 0x0020u;
inline constexpr UINT LVIS_FOCUSED = 0x0001u;
inline constexpr UINT LVIS_SELECTED = 0x0002u;
inline constexpr UINT LVNI_ALL = 0x0000u;
inline constexpr UINT LVNI_FOCUSED = 0x0001u;
inline constexpr UINT LVNI_SELECTED = 0x0002u;
inline constexpr int LVCFMT_LEFT = 0x0000;
inline constexpr int LVCFMT_RIGHT = 0x0001;
inline constexpr int LVCFMT_CENTER = 0x0002;
// These bits say which members of an item record are meant, so a member without its bit is not
// taken into account.
inline constexpr UINT LVIF_TEXT = 0x0001u;
inline constexpr UINT LVIF_IMAGE = 0x0002u;
inline constexpr UINT LVIF_PARAM = 0x0004u;
inline constexpr UINT LVIF_STATE = 0x0008u;

// rich edit
inline constexpr DWORD ENM_CHANGE = 0x00000001u;
// That is 20 twips to each of 72 points, so 10-point text is 200 twips high.
inline constexpr int TWIPS_PER_INCH = 1440;

// --- control notification codes ---------------------------------------------
inline constexpr UINT BN_CLICKED = 0;
// A code has meaning only together with the kind of its sender: CBN_SELCHANGE and LBN_SELCHANGE
// are both 1.
inline constexpr UINT BN_DOUBLECLICKED = 5;
inline constexpr UINT EN_SETFOCUS = 0x0100;
inline constexpr UINT EN_KILLFOCUS = 0x0200;
inline constexpr UINT EN_CHANGE = 0x0300;
inline constexpr UINT EN_UPDATE = 0x0400;
inline constexpr UINT CBN_SELCHANGE = 1;
inline constexpr UINT CBN_DBLCLK = 2;
inline constexpr UINT CBN_EDITCHANGE = 5;
inline constexpr UINT CBN_DROPDOWN = 7;
inline constexpr UINT LBN_SELCHANGE = 1;
inline constexpr UINT LBN_DBLCLK = 2;
inline constexpr UINT STN_CLICKED = 0;

// Common controls count downwards from zero. As a UINT, NM_CLICK is 0xFFFFFFFE, far away from the
// small WM_COMMAND codes above.
inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT NM_RETURN = static_cast<UINT>(-4);
inline constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
inline constexpr UINT NM_SETFOCUS = static_cast<UINT>(-7);
inline constexpr UINT NM_KILLFOCUS = static_cast<UINT>(-8);
// Arrives before the change, and a nonzero reply refuses it; LVN_ITEMCHANGED comes afterwards,
// when it is too late to refuse.
inline constexpr UINT LVN_ITEMCHANGING = static_cast<UINT>(-100);
inline constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
inline constexpr UINT LVN_DELETEITEM = static_cast<UINT>(-103);
inline constexpr UINT LVN_COLUMNCLICK = static_cast<UINT>(-108);
inline constexpr UINT LVN_ODCACHEHINT = static_cast<UINT>(-113);
inline constexpr UINT LVN_KEYDOWN = static_cast<UINT>(-155);
inline constexpr UINT LVN_GETDISPINFO = static_cast<UINT>(-150);
inline constexpr UINT IPN_FIELDCHANGED = static_cast<UINT>(-860);

// --- ShowWindow and SetWindowPos --------------------------------------------
inline constexpr int SW_HIDE = 0;
// ShowWindow in window.cpp tells only SW_HIDE from the rest, so the minimizing and maximizing
// commands simply make the window visible there.
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;
// A flag that switches something off: without it SetWindowPos applies cx and cy even if they are
// 0.
inline constexpr UINT SWP_NOSIZE = 0x0001u;
inline constexpr UINT SWP_NOMOVE = 0x0002u;
inline constexpr UINT SWP_NOZORDER = 0x0004u;
inline constexpr UINT SWP_NOREDRAW = 0x0008u;
inline constexpr UINT SWP_NOACTIVATE = 0x0010u;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020u;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040u;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080u;
inline const HWND HWND_TOP = nullptr;
// These are markers, not windows in the table. They are const rather than constexpr because
// reinterpret_cast is not allowed in a constant expression.
inline const HWND HWND_BOTTOM = reinterpret_cast<HWND>(1);
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(-1);
inline const HWND HWND_NOTOPMOST = reinterpret_cast<HWND>(-2);

// --- message boxes -----------------------------------------------------------
inline constexpr UINT MB_OK = 0x00000000u;
// A box type is made of fields: buttons in the low four bits, then icon, default button and
// modality. MB_YESNO | MB_ICONWARNING is 0x34, and MB_TYPEMASK takes the 4 back out.
inline constexpr UINT MB_OKCANCEL = 0x00000001u;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x00000002u;
inline constexpr UINT MB_YESNOCANCEL = 0x00000003u;
inline constexpr UINT MB_YESNO = 0x00000004u;
inline constexpr UINT MB_RETRYCANCEL = 0x00000005u;
inline constexpr UINT MB_TYPEMASK = 0x0000000Fu;
inline constexpr UINT MB_ICONERROR = 0x00000010u;
inline constexpr UINT MB_ICONHAND = MB_ICONERROR;
inline constexpr UINT MB_ICONSTOP = MB_ICONERROR;
inline constexpr UINT MB_ICONQUESTION = 0x00000020u;
// Holds the bits of both MB_ICONERROR and MB_ICONQUESTION, so mask with MB_ICONMASK and compare
// the whole value.
inline constexpr UINT MB_ICONWARNING = 0x00000030u;
inline constexpr UINT MB_ICONEXCLAMATION = MB_ICONWARNING;
inline constexpr UINT MB_ICONINFORMATION = 0x00000040u;
inline constexpr UINT MB_ICONASTERISK = MB_ICONINFORMATION;
inline constexpr UINT MB_ICONMASK = 0x000000F0u;
inline constexpr UINT MB_DEFBUTTON1 = 0x00000000u;
inline constexpr UINT MB_DEFBUTTON2 = 0x00000100u;
inline constexpr UINT MB_DEFBUTTON3 = 0x00000200u;
inline constexpr UINT MB_DEFMASK = 0x00000F00u;
inline constexpr UINT MB_APPLMODAL = 0x00000000u;
inline constexpr UINT MB_SYSTEMMODAL = 0x00001000u;
inline constexpr UINT MB_TASKMODAL = 0x00002000u;
inline constexpr UINT MB_SETFOREGROUND = 0x00010000u;
inline constexpr UINT MB_TOPMOST = 0x00040000u;

// The error of a call on a handle that names no window (GetLastError).
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

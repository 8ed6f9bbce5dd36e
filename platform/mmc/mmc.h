// The interfaces and constants through which a snap-in and its console host
// talk: the snap-in's side (IComponentData, IComponent, IResultOwnerData,
// IExtendContextMenu, IExtendPropertySheet2, IExtendControlbar,
// ISnapinAbout, ISnapinHelp2) and the console's side (IConsole2,
// IConsoleNameSpace, IResultData, IHeaderCtrl, IConsoleVerb,
// IContextMenuCallback, IPropertySheetCallback, IImageList, IDisplayHelp),
// the data object the two exchange, and the property-change notify handles.
//
// Texts are UTF-16 (LPOLESTR is char16_t*); `long` of the interfaces is
// int32_t (LONG); cookies, LPARAM and HSCOPEITEM are pointer-sized. Texts a
// callee returns through LPOLESTR* are allocated with CoTaskMemAlloc and
// freed by the caller with CoTaskMemFree. The order of the calls a host makes
// is written in platform/mmc/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/base/guid.h"
#include "platform/base/hresult.h"
#include "platform/base/win_types.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/mmc/export.h"
#include "platform/mmc/stream.h"
#include "platform/ui/ui_types.h"

// --- Basic types ------------------------------------------------------------

using LONG_PTR = std::intptr_t;
using ULONG_PTR = std::uintptr_t;
using CLIPFORMAT = WORD;
using LPCWSTR = const char16_t*;
using LPWSTR = char16_t*;


using MMC_COOKIE = LONG_PTR;
using HSCOPEITEM = LONG_PTR;
using HRESULTITEM = LONG_PTR;

constexpr LONG MAKELONG(WORD low, WORD high) {
  return static_cast<LONG>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

// Memory for texts handed across an interface.
QM_MMC_API void* CoTaskMemAlloc(std::size_t size);
QM_MMC_API void CoTaskMemFree(void* memory);

// --- Notifications --------------------------------------------------------

using MMC_NOTIFY_TYPE = DWORD;
inline constexpr MMC_NOTIFY_TYPE MMCN_ACTIVATE = 0x8001;
inline constexpr MMC_NOTIFY_TYPE MMCN_ADD_IMAGES = 0x8002;
inline constexpr MMC_NOTIFY_TYPE MMCN_BTN_CLICK = 0x8003;
inline constexpr MMC_NOTIFY_TYPE MMCN_CLICK = 0x8004;
inline constexpr MMC_NOTIFY_TYPE MMCN_COLUMN_CLICK = 0x8005;
inline constexpr MMC_NOTIFY_TYPE MMCN_CONTEXTMENU = 0x8006;
inline constexpr MMC_NOTIFY_TYPE MMCN_CUTORMOVE = 0x8007;
inline constexpr MMC_NOTIFY_TYPE MMCN_DBLCLICK = 0x8008;
inline constexpr MMC_NOTIFY_TYPE MMCN_DELETE = 0x8009;
inline constexpr MMC_NOTIFY_TYPE MMCN_DESELECT_ALL = 0x800A;
inline constexpr MMC_NOTIFY_TYPE MMCN_EXPAND = 0x800B;
inline constexpr MMC_NOTIFY_TYPE MMCN_HELP = 0x800C;
inline constexpr MMC_NOTIFY_TYPE MMCN_MENU_BTNCLICK = 0x800D;
inline constexpr MMC_NOTIFY_TYPE MMCN_MINIMIZED = 0x800E;
inline constexpr MMC_NOTIFY_TYPE MMCN_PASTE = 0x800F;
inline constexpr MMC_NOTIFY_TYPE MMCN_PROPERTY_CHANGE = 0x8010;
inline constexpr MMC_NOTIFY_TYPE MMCN_QUERY_PASTE = 0x8011;
inline constexpr MMC_NOTIFY_TYPE MMCN_REFRESH = 0x8012;
inline constexpr MMC_NOTIFY_TYPE MMCN_REMOVE_CHILDREN = 0x8013;
inline constexpr MMC_NOTIFY_TYPE MMCN_RENAME = 0x8014;
inline constexpr MMC_NOTIFY_TYPE MMCN_SELECT = 0x8015;
inline constexpr MMC_NOTIFY_TYPE MMCN_SHOW = 0x8016;
inline constexpr MMC_NOTIFY_TYPE MMCN_VIEW_CHANGE = 0x8017;
inline constexpr MMC_NOTIFY_TYPE MMCN_SNAPINHELP = 0x8018;
inline constexpr MMC_NOTIFY_TYPE MMCN_CONTEXTHELP = 0x8019;
inline constexpr MMC_NOTIFY_TYPE MMCN_INITOCX = 0x801A;

// --- Data objects -----------------------------------------------------------

using DATA_OBJECT_TYPES = DWORD;
inline constexpr DATA_OBJECT_TYPES CCT_SCOPE = 0x8000;
inline constexpr DATA_OBJECT_TYPES CCT_RESULT = 0x8001;
inline constexpr DATA_OBJECT_TYPES CCT_SNAPIN_MANAGER = 0x8002;
inline constexpr DATA_OBJECT_TYPES CCT_UNINITIALIZED = 0xFFFF;

inline constexpr DWORD TYMED_HGLOBAL = 1;
inline constexpr DWORD TYMED_ISTREAM = 4;
inline constexpr DWORD DVASPECT_CONTENT = 1;

inline constexpr HRESULT DV_E_FORMATETC = MakeHResult(0x80040064u);
inline constexpr HRESULT DV_E_TYMED = MakeHResult(0x80040069u);
inline constexpr HRESULT DV_E_CLIPFORMAT = MakeHResult(0x8004006Au);

// Which format is asked and how it is carried. This host carries every
// format in a stream.
struct FORMATETC {
  CLIPFORMAT cfFormat;
  void* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
struct STGMEDIUM {
  DWORD tymed;
  IStream* pstm;
  IUnknown* pUnkForRelease;
};
// Releases the stream a GetData call handed over.
QM_MMC_API void ReleaseStgMedium(STGMEDIUM* medium);

struct QM_MMC_API IDataObject : IUnknown {
  static constexpr IID iid = {
      0xACD287EC, 0xA7C0, 0x47A7, {0x85, 0xF6, 0xAB, 0x53, 0xAE, 0x3E, 0x41, 0xED}};
  using BaseInterface = IUnknown;
  // The format's bytes in a new stream the caller releases (ReleaseStgMedium).
  virtual HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) = 0;
  // The format's bytes written into the caller's stream (pmedium->pstm).
  virtual HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) = 0;
  // S_OK when the format can be given.
  virtual HRESULT QueryGetData(FORMATETC* pformatetc) = 0;
};
using LPDATAOBJECT = IDataObject*;

// The console's special data objects: values -10..0 that are no object.
inline constexpr LONG_PTR DOBJ_NULL = 0;
inline constexpr LONG_PTR DOBJ_CUSTOMOCX = -1;
inline constexpr LONG_PTR DOBJ_CUSTOMWEB = -2;
inline bool IS_SPECIAL_DATAOBJECT(const IDataObject* d) {
  const auto v = reinterpret_cast<LONG_PTR>(d);
  return v >= -10 && v <= 0;
}

// Cookies with a meaning of their own.
inline constexpr MMC_COOKIE MMC_MULTI_SELECT_COOKIE = -2;
inline constexpr MMC_COOKIE MMC_WINDOW_COOKIE = -3;

// A name or text the console asks for through GetDisplayInfo.
inline const LPOLESTR MMC_CALLBACK = reinterpret_cast<LPOLESTR>(static_cast<LONG_PTR>(-1));

// The standard clipboard format names.
inline constexpr const char* CCF_NODETYPE = "CCF_NODETYPE";
inline constexpr const char* CCF_SZNODETYPE = "CCF_SZNODETYPE";
inline constexpr const char* CCF_DISPLAY_NAME = "CCF_DISPLAY_NAME";
inline constexpr const char* CCF_SNAPIN_CLASSID = "CCF_SNAPIN_CLASSID";
inline constexpr const char* CCF_MMC_MULTISELECT_DATAOBJECT = "CCF_MMC_MULTISELECT_DATAOBJECT";

// --- Scope and result records ---------------------------------------------

inline constexpr DWORD SDI_STR = 0x2;
inline constexpr DWORD SDI_IMAGE = 0x4;
inline constexpr DWORD SDI_OPENIMAGE = 0x8;
inline constexpr DWORD SDI_STATE = 0x10;
inline constexpr DWORD SDI_PARAM = 0x20;
inline constexpr DWORD SDI_CHILDREN = 0x40;
inline constexpr DWORD SDI_PARENT = 0;
inline constexpr DWORD SDI_PREVIOUS = 0x10000000;
inline constexpr DWORD SDI_NEXT = 0x20000000;
inline constexpr DWORD SDI_FIRST = 0x08000000;

struct SCOPEDATAITEM {
  DWORD mask;
  LPOLESTR displayname;
  int nImage;
  int nOpenImage;
  UINT nState;
  int cChildren;
  LPARAM lParam;
  HSCOPEITEM relativeID;
  HSCOPEITEM ID;
};
using LPSCOPEDATAITEM = SCOPEDATAITEM*;

inline constexpr DWORD RDI_STR = 0x2;
inline constexpr DWORD RDI_IMAGE = 0x4;
inline constexpr DWORD RDI_STATE = 0x8;
inline constexpr DWORD RDI_PARAM = 0x10;
inline constexpr DWORD RDI_INDEX = 0x20;
inline constexpr DWORD RDI_INDENT = 0x40;

struct RESULTDATAITEM {
  DWORD mask;
  BOOL bScopeItem;
  HRESULTITEM itemID;
  int nIndex;
  int nCol;
  LPOLESTR str;
  int nImage;
  UINT nState;
  LPARAM lParam;
  int iIndent;
};
using LPRESULTDATAITEM = RESULTDATAITEM*;

struct RESULTFINDINFO {
  LPOLESTR psz;
  int nStart;
  DWORD dwOptions;
};
using LPRESULTFINDINFO = RESULTFINDINFO*;

// GetResultViewType's view options.
inline constexpr LONG MMC_VIEW_OPTIONS_NONE = 0;
inline constexpr LONG MMC_VIEW_OPTIONS_NOLISTVIEWS = 1;
inline constexpr LONG MMC_VIEW_OPTIONS_MULTISELECT = 2;
inline constexpr LONG MMC_VIEW_OPTIONS_OWNERDATALIST = 4;

// Result view styles (IResultData::ModifyViewStyle).
using MMC_RESULT_VIEW_STYLE = DWORD;
inline constexpr MMC_RESULT_VIEW_STYLE MMC_SINGLESEL = 0x1;
inline constexpr MMC_RESULT_VIEW_STYLE MMC_SHOWSELALWAYS = 0x2;
inline constexpr MMC_RESULT_VIEW_STYLE MMC_NOSORTHEADER = 0x4;

// View modes (IResultData::SetViewMode).
inline constexpr LONG MMCLV_VIEWSTYLE_ICON = 0;
inline constexpr LONG MMCLV_VIEWSTYLE_REPORT = 1;
inline constexpr LONG MMCLV_VIEWSTYLE_SMALLICON = 2;
inline constexpr LONG MMCLV_VIEWSTYLE_LIST = 3;

// SetItemCount options.
inline constexpr DWORD MMCLV_UPDATE_NOINVALIDATEALL = 0x1;
inline constexpr DWORD MMCLV_UPDATE_NOSCROLL = 0x2;

// Sort options: RSI_DESCENDING clear means ascending. SortItems of an
// owner-data list receives 1 for ascending and 0 for descending.
inline constexpr DWORD RSI_DESCENDING = 0x1;
inline constexpr DWORD RSI_NOSORTICON = 0x2;
inline constexpr DWORD SORT_ASCENDING_OPTION = 1;
inline constexpr DWORD SORT_DESCENDING_OPTION = 0;

// Column formats (IHeaderCtrl::InsertColumn).
inline constexpr int MMCLV_AUTO = -1;
inline constexpr int MMCLV_NOICON = -1;

// --- Menus ------------------------------------------------------------------

inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_TOP = static_cast<LONG>(0xA0000000u);
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_NEW = static_cast<LONG>(0xA0000001u);
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_TASK = static_cast<LONG>(0xA0000002u);
inline constexpr LONG CCM_INSERTIONPOINTID_PRIMARY_VIEW = static_cast<LONG>(0xA0000003u);

inline constexpr LONG CCM_INSERTIONALLOWED_TOP = 0x1;
inline constexpr LONG CCM_INSERTIONALLOWED_NEW = 0x2;
inline constexpr LONG CCM_INSERTIONALLOWED_TASK = 0x4;
inline constexpr LONG CCM_INSERTIONALLOWED_VIEW = 0x8;

inline constexpr LONG CCM_SPECIAL_SEPARATOR = 0x1;
inline constexpr LONG CCM_SPECIAL_SUBMENU = 0x2;
inline constexpr LONG CCM_SPECIAL_DEFAULT_ITEM = 0x4;
inline constexpr LONG CCM_SPECIAL_INSERTION_POINT = 0x8;
inline constexpr LONG CCM_SPECIAL_TESTONLY = 0x10;

// Menu item flags.
inline constexpr LONG MF_STRING = 0x0;
inline constexpr LONG MF_ENABLED = 0x0;
inline constexpr LONG MF_GRAYED = 0x1;
inline constexpr LONG MF_DISABLED = 0x2;
inline constexpr LONG MF_CHECKED = 0x8;
inline constexpr LONG MF_POPUP = 0x10;
inline constexpr LONG MF_MENUBARBREAK = 0x20;
inline constexpr LONG MF_MENUBREAK = 0x40;
inline constexpr LONG MF_SEPARATOR = 0x800;

struct CONTEXTMENUITEM {
  LPWSTR strName;
  LPWSTR strStatusBarText;
  LONG lCommandID;
  LONG lInsertionPointID;
  LONG fFlags;
  LONG fSpecialFlags;
};

struct QM_MMC_API IContextMenuCallback : IUnknown {
  static constexpr IID iid = {
      0x1E3FAE47, 0xCBA0, 0x4BE1, {0xA1, 0x30, 0x88, 0x4A, 0xCF, 0x63, 0xDD, 0x93}};
  using BaseInterface = IUnknown;
  // The texts are copied at once.
  virtual HRESULT AddItem(CONTEXTMENUITEM* pItem) = 0;
};
using LPCONTEXTMENUCALLBACK = IContextMenuCallback*;

// --- Verbs ------------------------------------------------------------------

using MMC_CONSOLE_VERB = DWORD;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_NONE = 0x0000;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_OPEN = 0x8000;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_COPY = 0x8001;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_PASTE = 0x8002;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_DELETE = 0x8003;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_PROPERTIES = 0x8004;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_RENAME = 0x8005;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_REFRESH = 0x8006;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_PRINT = 0x8007;
inline constexpr MMC_CONSOLE_VERB MMC_VERB_CUT = 0x8008;

using MMC_BUTTON_STATE = DWORD;
inline constexpr MMC_BUTTON_STATE ENABLED = 0x1;
inline constexpr MMC_BUTTON_STATE CHECKED = 0x2;
inline constexpr MMC_BUTTON_STATE HIDDEN = 0x4;
inline constexpr MMC_BUTTON_STATE INDETERMINATE = 0x8;
inline constexpr MMC_BUTTON_STATE BUTTONPRESSED = 0x10;

struct QM_MMC_API IConsoleVerb : IUnknown {
  static constexpr IID iid = {
      0x0E31DF5D, 0xECFF, 0x4F7D, {0xBA, 0x15, 0xE0, 0x8D, 0xAF, 0x18, 0x79, 0x43}};
  using BaseInterface = IUnknown;
  virtual HRESULT GetVerbState(MMC_CONSOLE_VERB eCmdID, MMC_BUTTON_STATE nState, BOOL* pState) = 0;
  virtual HRESULT SetVerbState(MMC_CONSOLE_VERB eCmdID, MMC_BUTTON_STATE nState, BOOL bState) = 0;
  virtual HRESULT SetDefaultVerb(MMC_CONSOLE_VERB eCmdID) = 0;
  virtual HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* peCmdID) = 0;
};
using LPCONSOLEVERB = IConsoleVerb*;

// --- Images -----------------------------------------------------------------

namespace qm::mmc {
struct Bitmap;
}

struct QM_MMC_API IImageList : IUnknown {
  static constexpr IID iid = {
      0xEA441621, 0xC452, 0x4AC1, {0xA1, 0x96, 0xF1, 0x8C, 0xBC, 0xA0, 0xF1, 0x3D}};
  using BaseInterface = IUnknown;
  // An icon (a 32-pixel bitmap) at index nLoc.
  virtual HRESULT ImageListSetIcon(const qm::mmc::Bitmap* icon, LONG nLoc) = 0;
  // Strips of 16- and 32-pixel tiles from index nStartLoc on; pixels of
  // the mask colour are transparent.
  virtual HRESULT ImageListSetStrip(const qm::mmc::Bitmap* small, const qm::mmc::Bitmap* large,
                                    LONG nStartLoc, COLORREF cMask) = 0;
};
using LPIMAGELIST = IImageList*;

// --- Header, result data, namespace --------------------------------------

struct QM_MMC_API IHeaderCtrl : IUnknown {
  static constexpr IID iid = {
      0x93515294, 0x2325, 0x4E56, {0x86, 0x98, 0x09, 0x06, 0x81, 0x71, 0xE4, 0xA6}};
  using BaseInterface = IUnknown;
  virtual HRESULT InsertColumn(int nCol, LPCWSTR title, int nFormat, int nWidth) = 0;
  virtual HRESULT DeleteColumn(int nCol) = 0;
  virtual HRESULT SetColumnText(int nCol, LPCWSTR title) = 0;
  virtual HRESULT GetColumnText(int nCol, LPOLESTR* pText) = 0;
  virtual HRESULT SetColumnWidth(int nCol, int nWidth) = 0;
  virtual HRESULT GetColumnWidth(int nCol, int* pWidth) = 0;
};
using LPHEADERCTRL = IHeaderCtrl*;

struct QM_MMC_API IResultData : IUnknown {
  static constexpr IID iid = {
      0x8125975D, 0x4608, 0x453D, {0xA6, 0xDA, 0x0D, 0x52, 0x73, 0x94, 0x06, 0x59}};
  using BaseInterface = IUnknown;
  virtual HRESULT InsertItem(LPRESULTDATAITEM item) = 0;
  virtual HRESULT DeleteItem(HRESULTITEM itemID, int nCol) = 0;
  virtual HRESULT FindItemByLParam(LPARAM lParam, HRESULTITEM* pItemID) = 0;
  virtual HRESULT DeleteAllRsltItems() = 0;
  virtual HRESULT SetItem(LPRESULTDATAITEM item) = 0;
  virtual HRESULT GetItem(LPRESULTDATAITEM item) = 0;
  // From item->nIndex (-1: the start), the next row whose state has the
  // bits of item->nState: S_OK and the row in item, or S_FALSE.
  virtual HRESULT GetNextItem(LPRESULTDATAITEM item) = 0;
  virtual HRESULT ModifyItemState(int nIndex, HRESULTITEM itemID, UINT uAdd, UINT uRemove) = 0;
  virtual HRESULT ModifyViewStyle(MMC_RESULT_VIEW_STYLE add, MMC_RESULT_VIEW_STYLE remove) = 0;
  virtual HRESULT SetViewMode(LONG lViewMode) = 0;
  virtual HRESULT GetViewMode(LONG* lViewMode) = 0;
  // Redraws one row (for an owner-data list: the row at that index).
  virtual HRESULT UpdateItem(HRESULTITEM itemID) = 0;
  virtual HRESULT Sort(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) = 0;
  virtual HRESULT SetDescBarText(LPOLESTR descText) = 0;
  // The row count of an owner-data list.
  virtual HRESULT SetItemCount(int nItemCount, DWORD dwOptions) = 0;
};
using LPRESULTDATA = IResultData*;

struct QM_MMC_API IConsoleNameSpace : IUnknown {
  static constexpr IID iid = {
      0x559C2232, 0xC61B, 0x4521, {0x9C, 0xDA, 0x64, 0xF0, 0x3E, 0x88, 0xCD, 0xB4}};
  using BaseInterface = IUnknown;
  // Inserts under item->relativeID (SDI_PARENT, the default) or before/after
  // it (SDI_PREVIOUS, SDI_NEXT); answers the new item's handle in item->ID.
  virtual HRESULT InsertItem(LPSCOPEDATAITEM item) = 0;
  // Removes the item's children, and the item itself when fDeleteThis.
  virtual HRESULT DeleteItem(HSCOPEITEM hItem, LONG fDeleteThis) = 0;
  virtual HRESULT SetItem(LPSCOPEDATAITEM item) = 0;
  virtual HRESULT GetItem(LPSCOPEDATAITEM item) = 0;
  // The first child (S_OK with a null handle when there is none).
  virtual HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* pItemChild, MMC_COOKIE* pCookie) = 0;
  virtual HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* pItemNext, MMC_COOKIE* pCookie) = 0;
  virtual HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* pItemParent, MMC_COOKIE* pCookie) = 0;
};
using LPCONSOLENAMESPACE = IConsoleNameSpace*;

// --- The console ------------------------------------------------------------

struct IToolbar;
struct IControlbar;

struct QM_MMC_API IConsole : IUnknown {
  static constexpr IID iid = {
      0x8025268C, 0xBC91, 0x4BBA, {0xB2, 0x0D, 0x88, 0x04, 0x0A, 0x10, 0x30, 0x0C}};
  using BaseInterface = IUnknown;
  virtual HRESULT SetHeader(LPHEADERCTRL pHeader) = 0;
  virtual HRESULT SetToolbar(IToolbar* pToolbar) = 0;
  // The result pane (answers IResultData and IHeaderCtrl).
  virtual HRESULT QueryResultView(IUnknown** pUnknown) = 0;
  virtual HRESULT QueryScopeImageList(LPIMAGELIST* ppImageList) = 0;
  virtual HRESULT QueryResultImageList(LPIMAGELIST* ppImageList) = 0;
  // Sends MMCN_VIEW_CHANGE(data object, data, hint) to every component.
  virtual HRESULT UpdateAllViews(LPDATAOBJECT lpDataObject, LPARAM data, LONG_PTR hint) = 0;
  virtual HRESULT MessageBox(LPCWSTR lpszText, LPCWSTR lpszTitle, UINT fuStyle, int* piRetval) = 0;
  virtual HRESULT QueryConsoleVerb(LPCONSOLEVERB* ppConsoleVerb) = 0;
  virtual HRESULT SelectScopeItem(HSCOPEITEM hScopeItem) = 0;
  virtual HRESULT GetMainWindow(HWND* phwnd) = 0;
  virtual HRESULT NewWindow(HSCOPEITEM hScopeItem, ULONG lOptions) = 0;
};
using LPCONSOLE = IConsole*;

struct QM_MMC_API IConsole2 : IConsole {
  static constexpr IID iid = {
      0xDCBBD92E, 0xDF81, 0x44F2, {0x9C, 0x25, 0xB4, 0xC5, 0x35, 0xAC, 0xC9, 0x38}};
  using BaseInterface = IConsole;
  virtual HRESULT Expand(HSCOPEITEM hItem, BOOL bExpand) = 0;
  virtual HRESULT IsTaskpadViewPreferred() = 0;
  virtual HRESULT SetStatusText(LPOLESTR pszStatusText) = 0;
};
using LPCONSOLE2 = IConsole2*;

struct QM_MMC_API IDisplayHelp : IUnknown {
  static constexpr IID iid = {
      0x6F1B5AB1, 0x5D2C, 0x4A0E, {0x9E, 0x43, 0x1B, 0x4E, 0x2A, 0x88, 0x10, 0x5C}};
  using BaseInterface = IUnknown;
  // Shows "FILE::/topic": FILE with the shell's "open" when it exists.
  // The caller keeps the text.
  virtual HRESULT ShowTopic(LPOLESTR pszHelpTopic) = 0;
};

// --- Property sheets --------------------------------------------------------

// A page the snap-in hands the console (the property-page base derives from
// it); the sheet owns it once added and deletes it when the sheet closes.
struct QM_MMC_API PropertyPageHandle {
  virtual ~PropertyPageHandle() = default;
};
using HPROPSHEETPAGE = PropertyPageHandle*;

struct QM_MMC_API IPropertySheetCallback : IUnknown {
  static constexpr IID iid = {
      0x2C6A3F04, 0x8E0B, 0x4E7C, {0x93, 0x5A, 0x7D, 0x15, 0xC2, 0x61, 0x0B, 0xE8}};
  using BaseInterface = IUnknown;
  virtual HRESULT AddPage(HPROPSHEETPAGE hPage) = 0;
  virtual HRESULT RemovePage(HPROPSHEETPAGE hPage) = 0;
};
using LPPROPERTYSHEETCALLBACK = IPropertySheetCallback*;

// Queues MMCN_PROPERTY_CHANGE(param) for the item whose sheet got the
// handle; E_INVALIDARG for a handle that was freed or never made.
QM_MMC_API HRESULT MMCPropertyChangeNotify(LONG_PTR lNotifyHandle, LPARAM param);
// Ends a notify handle.
QM_MMC_API HRESULT MMCFreeNotifyHandle(LONG_PTR lNotifyHandle);

// --- The snap-in's side -----------------------------------------------------

struct IComponent;

struct QM_MMC_API IComponentData : IUnknown {
  static constexpr IID iid = {
      0x4B7F1C55, 0x0A9E, 0x4D63, {0xB1, 0x27, 0x5E, 0x30, 0x9A, 0xC4, 0x6D, 0x21}};
  using BaseInterface = IUnknown;
  // pUnknown answers IConsole2 and IConsoleNameSpace.
  virtual HRESULT Initialize(IUnknown* pUnknown) = 0;
  virtual HRESULT CreateComponent(IComponent** ppComponent) = 0;
  virtual HRESULT Notify(LPDATAOBJECT lpDataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                         LPARAM param) = 0;
  virtual HRESULT Destroy() = 0;
  virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                  LPDATAOBJECT* ppDataObject) = 0;
  virtual HRESULT GetDisplayInfo(SCOPEDATAITEM* pScopeDataItem) = 0;
  virtual HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) = 0;
};

struct QM_MMC_API IComponent : IUnknown {
  static constexpr IID iid = {
      0x9D52E6A8, 0x3F14, 0x4C0B, {0x8A, 0x6E, 0x21, 0xD7, 0x4B, 0x90, 0xE3, 0x17}};
  using BaseInterface = IUnknown;
  virtual HRESULT Initialize(LPCONSOLE lpConsole) = 0;
  virtual HRESULT Notify(LPDATAOBJECT lpDataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                         LPARAM param) = 0;
  virtual HRESULT Destroy(MMC_COOKIE cookie) = 0;
  virtual HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                                  LPDATAOBJECT* ppDataObject) = 0;
  // S_FALSE (or a null view type) asks for the standard list.
  virtual HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* ppViewType,
                                    LONG* pViewOptions) = 0;
  virtual HRESULT GetDisplayInfo(RESULTDATAITEM* pResultDataItem) = 0;
  virtual HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) = 0;
};
using LPCOMPONENT = IComponent*;

struct QM_MMC_API IResultOwnerData : IUnknown {
  static constexpr IID iid = {
      0xE6A0B3D2, 0x7C41, 0x4F88, {0xA5, 0x0C, 0x96, 0x2B, 0x1E, 0x47, 0xD3, 0x6A}};
  using BaseInterface = IUnknown;
  virtual HRESULT FindItem(LPRESULTFINDINFO pFindInfo, int* pnFoundIndex) = 0;
  virtual HRESULT CacheHint(int nStartIndex, int nEndIndex) = 0;
  // dwSortOptions: 1 ascending, 0 descending.
  virtual HRESULT SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) = 0;
};

struct QM_MMC_API IExtendContextMenu : IUnknown {
  static constexpr IID iid = {
      0x57D4A9E3, 0x2B60, 0x4C15, {0x8F, 0x7A, 0x0C, 0xE2, 0x93, 0x6D, 0x41, 0xB5}};
  using BaseInterface = IUnknown;
  virtual HRESULT AddMenuItems(LPDATAOBJECT piDataObject, LPCONTEXTMENUCALLBACK piCallback,
                               LONG* pInsertionAllowed) = 0;
  virtual HRESULT Command(LONG lCommandID, LPDATAOBJECT piDataObject) = 0;
};

struct HPALETTE__;
using HPALETTE = HPALETTE__*;

struct QM_MMC_API IExtendPropertySheet : IUnknown {
  static constexpr IID iid = {
      0x0F83C6B9, 0x51E7, 0x4A2D, {0xB4, 0x9C, 0x6A, 0x13, 0xE5, 0x02, 0x7F, 0x8E}};
  using BaseInterface = IUnknown;
  virtual HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                      LPDATAOBJECT lpIDataObject) = 0;
  // S_OK when the item has pages.
  virtual HRESULT QueryPagesFor(LPDATAOBJECT lpDataObject) = 0;
};

struct QM_MMC_API IExtendPropertySheet2 : IExtendPropertySheet {
  static constexpr IID iid = {
      0x3A9E25C7, 0xD406, 0x4B71, {0x9E, 0x18, 0x47, 0xAB, 0x60, 0xC3, 0x5D, 0x92}};
  using BaseInterface = IExtendPropertySheet;
  virtual HRESULT GetWatermarks(LPDATAOBJECT lpIDataObject, HBITMAP* lphWatermark,
                                HBITMAP* lphHeader, HPALETTE* lphPalette, BOOL* bStretch) = 0;
};

// No toolbar is shown by this host: the control bar accepts nothing.
struct QM_MMC_API IControlbar : IUnknown {
  static constexpr IID iid = {
      0x7B2D0F61, 0xC8A3, 0x4E59, {0xA7, 0x31, 0x5C, 0x84, 0x0E, 0xF6, 0x92, 0x1D}};
  using BaseInterface = IUnknown;
};
using LPCONTROLBAR = IControlbar*;

struct QM_MMC_API IExtendControlbar : IUnknown {
  static constexpr IID iid = {
      0xC14E8A70, 0x96DB, 0x4F2A, {0x8B, 0x53, 0x2E, 0x7F, 0xA1, 0x0D, 0x64, 0xC9}};
  using BaseInterface = IUnknown;
  virtual HRESULT SetControlbar(LPCONTROLBAR pControlbar) = 0;
  virtual HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) = 0;
};

struct QM_MMC_API ISnapinAbout : IUnknown {
  static constexpr IID iid = {
      0x85C3F2D4, 0x1E6B, 0x4A97, {0xB0, 0x2F, 0x73, 0xD9, 0x4C, 0x1A, 0x88, 0x56}};
  using BaseInterface = IUnknown;
  virtual HRESULT GetSnapinDescription(LPOLESTR* lpDescription) = 0;
  virtual HRESULT GetProvider(LPOLESTR* lpName) = 0;
  virtual HRESULT GetSnapinVersion(LPOLESTR* lpVersion) = 0;
  virtual HRESULT GetSnapinImage(HICON* hAppIcon) = 0;
  virtual HRESULT GetStaticFolderImage(HBITMAP* hSmallImage, HBITMAP* hSmallImageOpen,
                                       HBITMAP* hLargeImage, COLORREF* cMask) = 0;
};

struct QM_MMC_API ISnapinHelp : IUnknown {
  static constexpr IID iid = {
      0xA4E91D38, 0x6B25, 0x4C0F, {0x9D, 0x6A, 0x31, 0x8E, 0xB7, 0x05, 0xC2, 0x4F}};
  using BaseInterface = IUnknown;
  virtual HRESULT GetHelpTopic(LPOLESTR* lpCompiledHelpFile) = 0;
};

struct QM_MMC_API ISnapinHelp2 : ISnapinHelp {
  static constexpr IID iid = {
      0x6E0D7B92, 0x48C1, 0x4F3A, {0x81, 0x9B, 0xD5, 0x26, 0x0A, 0x7C, 0xE4, 0x33}};
  using BaseInterface = ISnapinHelp;
  virtual HRESULT GetLinkedTopics(LPOLESTR* lpCompiledHelpFiles) = 0;
};

// --- Host side of the notify handles ---------------------------------------

namespace qm::mmc {

// What a notify handle does with MMCPropertyChangeNotify's param. The host
// queues it; the sink is called on the notifying thread.
using PropertyChangeSink = std::function<void(LPARAM param)>;

// A new notify handle (never 0) that hands its notifications to sink until
// MMCFreeNotifyHandle ends it.
QM_MMC_API LONG_PTR CreateNotifyHandle(PropertyChangeSink sink);

// Whether a handle is live (made and not yet freed).
QM_MMC_API bool IsNotifyHandleLive(LONG_PTR handle);

}  // namespace qm::mmc

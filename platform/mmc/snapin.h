// The snap-in side's building blocks: the scope/result item base
// (CSnapInItem, its virtual operations in their slot order 0..15), the data
// object an item hands the console, the lookup from a data object back to
// its item, menu tables, and image strips.
//
// Clipboard formats are numbers of the process-wide table
// (RegisterClipboardFormat of platform/shell). A data object of this layer
// answers the private format "CCF_GETOBJECTDATA" with its item and type, and
// asks its item's FillData for every other format.
//
// Items register themselves while they live, so a data object that outlives
// its item yields no item (never a dangling one).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/mmc/export.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/stream.h"

inline constexpr const char* CCF_GETOBJECTDATA = "CCF_GETOBJECTDATA";

// The component data (type 1) or a component (type 2) a command runs for.
class QM_MMC_API CSnapInObjectRootBase {
 public:
  virtual ~CSnapInObjectRootBase() = default;
  int m_nType = 0;
};

namespace qm::mmc {

// A menu as a snap-in carries it: popups 0..3 are the insertion points TOP,
// NEW, TASK and VIEW; each item has its text, command id and flags
// (MF_GRAYED, MF_CHECKED; MF_SEPARATOR for a separator).
struct MenuItemResource {
  std::u16string text;
  LONG id = 0;
  LONG flags = MF_STRING;
};
struct MenuResource {
  std::array<std::vector<MenuItemResource>, 4> popups;
};

// The status-bar text of a command id (empty when there is none).
using MenuStatusText = std::function<std::u16string(LONG commandId)>;

// Adds the resource's items to the callback: a popup only when its
// insertion point is allowed (*pInsertionAllowed), separators skipped, names
// cut to 128 and status texts to 256 characters, in resource order. The
// first failing AddItem ends it with that result.
QM_MMC_API HRESULT AddMenuItemsFromResource(const MenuResource& menu,
                                            const MenuStatusText& statusText,
                                            LPCONTEXTMENUCALLBACK callback,
                                            const LONG* pInsertionAllowed);

// A bitmap: rows top to bottom, each pixel a COLORREF (0x00BBGGRR).
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<COLORREF> pixels;
};

// One square image of an image list: size x size pixels, 0xAARRGGBB, the
// mask colour's pixels fully transparent.
struct ImageTile {
  int size = 0;
  std::vector<std::uint32_t> argb;
};

// Cuts a strip into square tiles of the strip's height (16 or 32 pixels),
// left to right; a partial tile at the right end is dropped.
QM_MMC_API std::vector<ImageTile> SplitImageStrip(const Bitmap& strip, COLORREF mask);

// The clipboard format of a name (RegisterClipboardFormat), as CLIPFORMAT.
QM_MMC_API CLIPFORMAT ClipboardFormat(const char* name);

// Writes a UTF-16 text and its NUL, or raw bytes, into a stream.
QM_MMC_API HRESULT WriteText(IStream* stream, std::u16string_view text);
QM_MMC_API HRESULT WriteBytes(IStream* stream, const void* bytes, ULONG size);

// Reads a whole format from a data object: its bytes, or an error.
QM_MMC_API HRESULT ReadFormat(IDataObject* dataObject, CLIPFORMAT format, std::string* bytes);
// A format that holds UTF-16 text with a NUL (CCF_DISPLAY_NAME).
QM_MMC_API HRESULT ReadTextFormat(IDataObject* dataObject, CLIPFORMAT format,
                                  std::u16string* text);

}  // namespace qm::mmc

// A node of the console: its display name and its scope-pane and result-pane
// records, and the operations the console's notifications reach.
class QM_MMC_API CSnapInItem {
 public:
  CSnapInItem();
  CSnapInItem(const CSnapInItem&) = delete;
  CSnapInItem& operator=(const CSnapInItem&) = delete;

  // 0
  virtual ~CSnapInItem();
  // 1: E_NOTIMPL unless a node dispatches.
  virtual HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param,
                         IComponentData* pComponentData, IComponent* pComponent,
                         DATA_OBJECT_TYPES type);
  // 2: copies the display name, image and open image; S_OK.
  virtual HRESULT GetScopePaneInfo(SCOPEDATAITEM* pScopeDataItem);
  // 3: no view type, MMC_VIEW_OPTIONS_NONE, S_FALSE (the standard list).
  virtual HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions);
  // 4: the display name for every column and the result record's image.
  virtual HRESULT GetResultPaneInfo(RESULTDATAITEM* pResultDataItem);
  // 5: the items of m_pMenu (none when it is null).
  virtual HRESULT AddMenuItems(LPCONTEXTMENUCALLBACK piCallback, LONG* pInsertionAllowed,
                               DATA_OBJECT_TYPES type);
  // 6: S_OK (no handler for any id).
  virtual HRESULT Command(LONG lCommandID, CSnapInObjectRootBase* pObj, DATA_OBJECT_TYPES type);
  // 7: E_UNEXPECTED (no pages).
  virtual HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                                      IUnknown* pUnk, DATA_OBJECT_TYPES type);
  // 8: S_FALSE (no pages).
  virtual HRESULT QueryPagesFor(DATA_OBJECT_TYPES type);
  // 9, 10: no toolbars; S_OK.
  virtual HRESULT SetControlbar(IControlbar* pControlbar, IExtendControlbar* pExtendControlbar);
  virtual HRESULT ControlbarNotify(IControlbar* pControlbar, IExtendControlbar* pExtendControlbar,
                                   MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param,
                                   CSnapInObjectRootBase* pObj, DATA_OBJECT_TYPES type);
  // 11, 12: the addresses of the records; E_FAIL for a null out.
  virtual HRESULT GetScopeData(SCOPEDATAITEM** pScopeDataItem);
  virtual HRESULT GetResultData(RESULTDATAITEM** pResultDataItem);
  // 13: the clipboard formats of the node; DV_E_CLIPFORMAT for the rest.
  virtual HRESULT FillData(CLIPFORMAT cf, LPSTREAM pStream);
  // 14: nothing.
  virtual void InitDataClass(IDataObject* pDataObject, CSnapInItem* pDefault);
  // 15: a new data object (first reference) holding this node and type.
  virtual HRESULT GetDataObject(IDataObject** pDataObj, DATA_OBJECT_TYPES type);

  // The node and type a data object of this layer holds. E_POINTER for a
  // null data object, E_NOTIMPL for the console's special ones (-10..0),
  // DV_E_CLIPFORMAT for a data object of anyone else, E_UNEXPECTED when its
  // node has been deleted.
  static HRESULT GetDataClass(IDataObject* pDataObject, CSnapInItem** ppItem,
                              DATA_OBJECT_TYPES* pType);

  _bstr_t m_bstrDisplayName;
  SCOPEDATAITEM m_scopeDataItem{};
  RESULTDATAITEM m_resultDataItem{};

 protected:
  // The node's menu (popups TOP/NEW/TASK/VIEW) and status texts.
  const qm::mmc::MenuResource* m_pMenu = nullptr;
  qm::mmc::MenuStatusText m_menuStatusText;
};

namespace qm::mmc {

// The data object of a node: answers "CCF_GETOBJECTDATA" in process and
// asks the node's FillData for every other format.
class QM_MMC_API SnapInDataObject final : public qm::ComObject<IDataObject> {
 public:
  SnapInDataObject(CSnapInItem* item, DATA_OBJECT_TYPES type) : m_item(item), m_type(type) {}

  HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT QueryGetData(FORMATETC* pformatetc) override;

  CSnapInItem* item() const { return m_item; }
  DATA_OBJECT_TYPES type() const { return m_type; }

 private:
  CSnapInItem* m_item;
  DATA_OBJECT_TYPES m_type;
};

}  // namespace qm::mmc

// The node base of the console's scope tree: CIDSItemBase carries the
// operations every node shares (slots 16 to 28 after the item's own 0 to
// 15), CIDSItem<T> adds the class's node type and command map. List nodes
// also derive IChildSupporter, through which the component serves their
// owner-data rows.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Common/foundation/CONNECTINFO.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/snapin.h"

class CIDS;
class CIDSComponent;

// The snap-in's class id and the names of its clipboard formats.
extern const CLSID CLSID_IDS;
extern const CLSID CLSID_IDSAbout;
extern const GUID LIBID_PILOTDECKLib;
inline constexpr const char16_t* kProductName = u"Quillmarch NX";
inline constexpr const char* kProductName8 = "Quillmarch NX";

// The result owner of a list node.
class IChildSupporter {
 public:
  virtual ~IChildSupporter() = default;
  // The text and image of a row of the owner-data list.
  virtual HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) = 0;
  virtual HRESULT CacheHint(int nStartIndex, int nEndIndex) = 0;
  virtual HRESULT SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) = 0;
  // Declines by default (E_NOTIMPL): commands reach the node's own handlers.
  virtual HRESULT OnChildCommand(CSnapInObjectRootBase* pObj, LONG lCode, IDataObject* pDataObject);

  // The row the console asked a data object for last.
  int m_nCurrentRow = -1;
};

class CIDSItemBase : public CSnapInItem {
 public:
  CIDSItemBase();
  ~CIDSItemBase() override;

  // 1: the console of the component data (or of the component), then the
  // operation of the event.
  HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* pComponentData,
                 IComponent* pComponent, DATA_OBJECT_TYPES type) override;
  // 4: text of the record's column, the scope image.
  HRESULT GetResultPaneInfo(RESULTDATAITEM* pResultDataItem) override;
  // 13: CCF_NODETYPE, CCF_SZNODETYPE, CCF_DISPLAY_NAME, CCF_SNAPIN_CLASSID.
  HRESULT FillData(CLIPFORMAT cf, LPSTREAM pStream) override;

  // 16: the node's IChildSupporter part; null for folders.
  virtual IChildSupporter* GetResultOwner() { return nullptr; }
  // 17: the display name for every column.
  virtual LPOLESTR GetResultPaneColInfo(int nCol);
  // 18 to 27: the events of the node (see Notify).
  virtual HRESULT OnShow(LPARAM arg, LPARAM param, IConsole* pConsole);
  virtual HRESULT OnExpand(LPARAM arg, LPARAM param, IConsole* pConsole);
  virtual HRESULT OnAddImages(IImageList* pImageList, LPARAM param, IConsole* pConsole);
  virtual HRESULT OnDblClick(IConsole* pConsole);
  virtual HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole);
  virtual HRESULT OnDelete(IConsole* pConsole);
  virtual HRESULT OnPropChange(IConsole* pConsole, LPARAM param);
  virtual HRESULT OnViewChange(LPARAM arg, LPARAM param, IConsole* pConsole);
  virtual HRESULT OnRefresh(IConsole* pConsole);
  virtual HRESULT OnContextHelp(IConsole* pConsole, const _bstr_t& displayName);
  // 28: true for a "file://" URL whose file exists; otherwise false, and
  // a missing file's URL is replaced by the module's empty page.
  virtual bool CheckResultViewUrl(std::u16string& url);

  virtual const GUID& NodeType() const = 0;
  virtual const char16_t* SzNodeType() const = 0;

  // The node's scope item once the console inserted it.
  HSCOPEITEM ScopeId() const { return m_scopeDataItem.ID; }

 protected:
  // Fills the scope and result records as every node does: display name
  // by callback, image and open image, child count, the node as lParam.
  void InitRecords(int image, int children);
  void SetMenu(int menuId);
  // Folders: selects the node's own scope item.
  HRESULT SelectOwnScopeItem(IConsole* pConsole);
  // Folders: when selecting, hides the sort header; S_OK, else E_NOTIMPL.
  HRESULT ShowWithoutSortHeader(LPARAM selecting, IConsole* pConsole);
  // Folders: remembers the scope item, removes the children the namespace
  // holds, and when expanding inserts each child in order; the result of
  // the last insertion (S_FALSE without children), S_OK for a collapse.
  HRESULT ExpandChildren(const std::vector<CIDSItemBase*>& children, LPARAM expanding,
                         LPARAM scopeItem, IConsole* pConsole);
};

template <class T>
class CIDSItem : public CIDSItemBase {
 public:
  using Handler = HRESULT (T::*)(bool& bHandled, CSnapInObjectRootBase* pObj);
  struct CommandEntry {
    LONG id;
    Handler handler;
  };
  // A class's command map: T::CommandMap() hides this empty one.
  static std::span<const CommandEntry> CommandMap() { return {}; }

  // 6: the first handler of the id that leaves bHandled set answers; S_OK
  // for an id without one.
  HRESULT Command(LONG lCommandID, CSnapInObjectRootBase* pObj, DATA_OBJECT_TYPES) override {
    for (const CommandEntry& entry : T::CommandMap()) {
      if (entry.id != lCommandID) continue;
      bool handled = true;
      const HRESULT hr = (static_cast<T*>(this)->*entry.handler)(handled, pObj);
      if (handled) return hr;
    }
    return S_OK;
  }
  const GUID& NodeType() const override { return T::kNodeType; }
  const char16_t* SzNodeType() const override { return T::kSzNodeType; }
};

// A folder's children, owned.
using ChildList = std::vector<std::unique_ptr<CIDSItemBase>>;
std::vector<CIDSItemBase*> ChildPointers(const ChildList& children);

// ---- Functions the nodes and the editors share -----------------------------

// An interface of an object (null for null or when it has none).
template <class Q>
CComPtr<Q> QueryAs(IUnknown* pUnknown) {
  CComPtr<Q> out;
  if (pUnknown) pUnknown->QueryInterface(Q::iid, reinterpret_cast<void**>(&out));
  return out;
}

// The console of a command's object root (type 1: the component data's,
// otherwise the component's); null when there is none.
CComPtr<IConsole> GetConsoleFromRoot(CSnapInObjectRootBase* pObj);
// The IResultData of a console (null for null or when it has none).
CComPtr<IResultData> QueryResultData(IUnknown* pUnknown);
// The console's main window (null when there is no console).
HWND MainWindowOf(IConsole* pConsole);
// Shows "<help file>::/Documentation.htm" through the console's help.
HRESULT ShowHelpTopic(IConsole* pConsole, const _bstr_t& displayName);
// The help file: $QUILLMARCH_PREFIX + "/HELP/" + string 234.
std::string HelpFilePath();
// Bitmaps 217 and 218 into an image list (mask 0xFFFF00); E_FAIL when one
// is missing.
HRESULT AddSnapinImages(IImageList* pImageList);
// "1" for exactly "allow", else "255"; "allow" for exactly "1", else "deny".
std::string AllowToWeightText(const std::string& text);
std::string WeightToAllowText(const std::string& text);
// The path of the snap-in library.
std::string SnapinModulePath();

// The clipboard formats the nodes answer, registered by name once.
struct SnapinFormats {
  CLIPFORMAT nodeType, szNodeType, displayName, snapinClassId, objectData, multiSelect;
};
const SnapinFormats& Formats();

// The node of a data object (null for the console's special values, a
// foreign object or a node that is gone) and its type.
CIDSItemBase* NodeOf(IDataObject* pDataObject, DATA_OBJECT_TYPES* pType = nullptr);

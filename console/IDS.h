// The snap-in's COM objects: the component data CIDS (one per console
// document: the root node, the console, the console file), the component
// CIDSComponent (one per view: dispatch of the result pane to the nodes) and
// the about object CIDSAbout.
#pragma once

#include <memory>

#include "console/module.h"
#include "platform/mmc/mmc.h"
#include "platform/mmc/snapin.h"
#include "platform/mmc/stream.h"

class CIDSItemBase;
class CIDSItemRoot;
class IChildSupporter;
namespace RequestElemMap {
class CIDSCfgRequest;
}

class CIDS final
    : public qm::ComObject<IComponentData, IExtendPropertySheet, IExtendContextMenu,
                           IPersistStreamInit, ISnapinHelp2>,
      public CSnapInObjectRootBase {
 public:
  CIDS();
  ~CIDS() override;

  // IComponentData
  HRESULT Initialize(IUnknown* pUnknown) override;
  HRESULT CreateComponent(IComponent** ppComponent) override;
  HRESULT Notify(LPDATAOBJECT lpDataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                 LPARAM param) override;
  HRESULT Destroy() override;
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                          LPDATAOBJECT* ppDataObject) override;
  HRESULT GetDisplayInfo(SCOPEDATAITEM* pScopeDataItem) override;
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return E_NOTIMPL; }
  // IExtendPropertySheet
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                              LPDATAOBJECT lpIDataObject) override;
  HRESULT QueryPagesFor(LPDATAOBJECT lpDataObject) override;
  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT piDataObject, LPCONTEXTMENUCALLBACK piCallback,
                       LONG* pInsertionAllowed) override;
  HRESULT Command(LONG lCommandID, LPDATAOBJECT piDataObject) override;
  // IPersistStreamInit
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* pStm) override;
  HRESULT Save(IStream* pStm, BOOL fClearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* pCbSize) override;
  HRESULT InitNew() override;
  // ISnapinHelp2
  HRESULT GetHelpTopic(LPOLESTR* lpCompiledHelpFile) override;
  HRESULT GetLinkedTopics(LPOLESTR*) override { return S_FALSE; }

  IConsole* Console() const { return m_spConsole.get(); }
  CIDSItemRoot* Root() const { return m_pRoot.get(); }

 private:
  console::ModuleLock m_lock;
  std::unique_ptr<CIDSItemRoot> m_pRoot;
  CComPtr<IConsole> m_spConsole;
};

class CIDSComponent final
    : public qm::ComObject<IComponent, IResultOwnerData, IExtendContextMenu,
                           IExtendPropertySheet2, IExtendControlbar>,
      public CSnapInObjectRootBase {
 public:
  explicit CIDSComponent(CIDS* pComponentData);
  ~CIDSComponent() override;

  // IComponent
  HRESULT Initialize(LPCONSOLE lpConsole) override;
  HRESULT Notify(LPDATAOBJECT lpDataObject, MMC_NOTIFY_TYPE event, LPARAM arg,
                 LPARAM param) override;
  HRESULT Destroy(MMC_COOKIE cookie) override;
  HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type,
                          LPDATAOBJECT* ppDataObject) override;
  HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT GetDisplayInfo(RESULTDATAITEM* pResultDataItem) override;
  HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return E_NOTIMPL; }
  // IResultOwnerData
  HRESULT FindItem(LPRESULTFINDINFO, int*) override { return E_NOTIMPL; }
  HRESULT CacheHint(int nStartIndex, int nEndIndex) override;
  HRESULT SortItems(int nColumn, DWORD dwSortOptions, LPARAM lUserParam) override;
  // IExtendContextMenu
  HRESULT AddMenuItems(LPDATAOBJECT piDataObject, LPCONTEXTMENUCALLBACK piCallback,
                       LONG* pInsertionAllowed) override;
  HRESULT Command(LONG lCommandID, LPDATAOBJECT piDataObject) override;
  // IExtendPropertySheet2
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle,
                              LPDATAOBJECT lpIDataObject) override;
  HRESULT QueryPagesFor(LPDATAOBJECT lpDataObject) override;
  HRESULT GetWatermarks(LPDATAOBJECT, HBITMAP*, HBITMAP*, HPALETTE*, BOOL*) override {
    return S_OK;
  }
  // IExtendControlbar
  HRESULT SetControlbar(LPCONTROLBAR pControlbar) override;
  HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;

  // Whether a shown node has a result owner (remembered then).
  bool IsResultListNode();
  // Whether at least two result rows are selected.
  bool IsMultiSelect(IConsole* pConsole);
  // The node-kind tests: the out node is the shown node for the console's
  // special data objects or a foreign one, else the data object's node (and
  // the test fails for a type the test does not accept or without a shown
  // node); the answer is whether the shown node is of that class.
  bool IsTrainingDataNode(IDataObject* pDataObject, CSnapInItem** ppNode);
  bool IsSecurityAlertLogNode(IDataObject* pDataObject, CSnapInItem** ppNode);
  bool IsServicesNode(IDataObject* pDataObject, CSnapInItem** ppNode);
  bool IsSecurityAlertLogScope(IDataObject* pDataObject, CSnapInItem** ppNode);
  bool IsComputerNode(IDataObject* pDataObject, CSnapInItem** ppNode);

  IConsole* Console() const { return m_spConsole.get(); }
  CIDS* ComponentData() const { return m_pComponentData; }
  CIDSItemBase* ShownNode() const { return m_pShownNode; }

  // A node is being destroyed: every component forgets it.
  static void ForgetNode(const CSnapInItem* pNode);

 private:
  template <class N>
  bool IsKind(IDataObject* pDataObject, bool resultPane, CSnapInItem** ppNode);

  console::ModuleLock m_lock;
  CComPtr<IConsole> m_spConsole;
  CComPtr<IComponentData> m_spComponentData;  // keeps the component data alive
  CIDS* m_pComponentData;
  CIDSItemBase* m_pShownNode = nullptr;
  IChildSupporter* m_pResultOwner = nullptr;
  RequestElemMap::CIDSCfgRequest* m_pRequestNode = nullptr;
  CComPtr<IControlbar> m_spControlbar;
};

class CIDSAbout final : public qm::ComObject<ISnapinAbout> {
 public:
  CIDSAbout();
  ~CIDSAbout() override;
  HRESULT GetSnapinDescription(LPOLESTR* lpDescription) override;
  HRESULT GetProvider(LPOLESTR* lpName) override;
  HRESULT GetSnapinVersion(LPOLESTR* lpVersion) override;
  HRESULT GetSnapinImage(HICON* hAppIcon) override;
  HRESULT GetStaticFolderImage(HBITMAP* hSmallImage, HBITMAP* hSmallImageOpen,
                               HBITMAP* hLargeImage, COLORREF* cMask) override;

 private:
  console::ModuleLock m_lock;
};

// The about texts (the version and date are the product's, as every
// program shows them: Common/foundation/product_version.h).
inline constexpr const char* kProvider = "Helvik";
inline constexpr const char* kCopyright = "Copyright (C) 2011 Helvik. All rights reserved.";
// "%s\r\nVersion: %s    Date: %s\r\n%s" and "%s Version: %s    Date: %s\n\n%s".
std::string SnapinDescriptionText();
std::string AboutDialogText();

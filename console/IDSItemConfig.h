// The folders under a computer: "Management" (Services, Policy, Rules) and
// "Rules" (Requests, IP Addresses and, on an administrator's console,
// Requests Classification). They show their children as a plain list.
#pragma once

#include "console/IDSItem.h"

// What the two folders share: the computer's connection record (not
// owned), the owned children, the list view, expansion.
template <class T>
class CIDSFolderNode : public CIDSItem<T> {
 public:
  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override {
    if (!ppViewType || !pViewOptions) return E_POINTER;
    *ppViewType = nullptr;
    *pViewOptions = MMC_VIEW_OPTIONS_NONE;
    return S_FALSE;
  }
  HRESULT OnShow(LPARAM selecting, LPARAM, IConsole* pConsole) override {
    return this->ShowWithoutSortHeader(selecting, pConsole);
  }
  HRESULT OnExpand(LPARAM expanding, LPARAM scopeItem, IConsole* pConsole) override {
    return this->ExpandChildren(ChildPointers(m_children), expanding, scopeItem, pConsole);
  }
  HRESULT OnDblClick(IConsole* pConsole) override { return this->SelectOwnScopeItem(pConsole); }
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override {
    return type == CCT_SCOPE || type == CCT_RESULT ? S_OK : S_FALSE;
  }
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*,
                              DATA_OBJECT_TYPES) override {
    return E_NOTIMPL;
  }

  const ChildList& Children() const { return m_children; }
  const CONNECTINFO* ConnectInfo() const { return m_pConnectInfo; }

 protected:
  explicit CIDSFolderNode(const CONNECTINFO* pConnectInfo) : m_pConnectInfo(pConnectInfo) {}

  const CONNECTINFO* m_pConnectInfo;
  ChildList m_children;
};

class CIDSItemConfig : public CIDSFolderNode<CIDSItemConfig> {
 public:
  static constexpr GUID kNodeType = {
      0x70B30DE7, 0xE475, 0x42C8, {0xA8, 0x9E, 0x17, 0xA6, 0x5B, 0xBD, 0x4C, 0xA6}};
  static constexpr const char16_t* kSzNodeType = u"70B30DE7-E475-42c8-A89E-17A65BBD4CA6";

  explicit CIDSItemConfig(const CONNECTINFO* pConnectInfo);
};

class CIDSItemConfigProps : public CIDSFolderNode<CIDSItemConfigProps> {
 public:
  static constexpr GUID kNodeType = {
      0x0EAE16DD, 0xB2D1, 0x4262, {0xAA, 0x37, 0xAC, 0x8F, 0xB4, 0x61, 0xDA, 0x97}};
  static constexpr const char16_t* kSzNodeType = u"0EAE16DD-B2D1-4262-AA37-AC8FB461DA97";

  explicit CIDSItemConfigProps(const CONNECTINFO* pConnectInfo);

  // Command 32769: asks the server to restore its default rules; the
  // connection's failure or the service's answer.
  virtual HRESULT OnRestoreDefaultSettings(bool& bHandled, CSnapInObjectRootBase* pObj);

  static std::span<const CommandEntry> CommandMap();
};

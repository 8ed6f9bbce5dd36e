// The "Requests" node of a computer's Rules folder: the request rule maps of
// the server's rules document as an owner-data list. Opening a row shows the
// map's property sheet; the menu exports and imports the rules document.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/rulemaps/RequestElemMap.h"
#include "console/ListNode.h"

namespace RequestElemMap {

inline constexpr int IDR_MENU_REQUESTS = 238;
inline constexpr int ID_EXPORT_SETTINGS = 32818;
inline constexpr int ID_IMPORT_SETTINGS = 32820;

class CIDSCfgRequest : public CIDSListNode<CIDSCfgRequest> {
 public:
  static constexpr GUID kNodeType = {
      0x4E7A7F5B, 0x9E03, 0x4FAB, {0xBF, 0x2B, 0x39, 0x05, 0x80, 0xF5, 0xAB, 0x9E}};
  static constexpr const char16_t* kSzNodeType = u"4E7A7F5B-9E03-4fab-BF2B-390580F5AB9E";

  explicit CIDSCfgRequest(const CONNECTINFO* pConnectInfo);

  static std::span<const CommandEntry> CommandMap();

  HRESULT GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) override;
  HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK lpProvider, LONG_PTR handle, IUnknown* pUnk,
                              DATA_OBJECT_TYPES type) override;
  HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) override;
  HRESULT OnShow(LPARAM selecting, LPARAM scopeItem, IConsole* pConsole) override;
  HRESULT OnDblClick(IConsole* pConsole) override;
  HRESULT OnSelect(BOOL bScope, BOOL bSelect, IConsole* pConsole) override;
  HRESULT OnPropChange(IConsole* pConsole, LPARAM param) override;

  // Name 180; on an administrator's console also Description 180 and
  // Mapping 200.
  HRESULT PopulateColumns(IHeaderCtrl* pHeader);
  HRESULT OnExportSettings(bool& bHandled, CSnapInObjectRootBase* pObj);
  HRESULT OnImportSettings(bool& bHandled, CSnapInObjectRootBase* pObj);
  // Re-reads the maps and gives the list their number.
  HRESULT Refresh(IConsole* pConsole);

  HRESULT GetChildColumnInfo(RESULTDATAITEM* pResultDataItem) override;

  CRequest* Maps() const { return m_pRequest.get(); }
  CIDSAdminConfig& AdminConfig() { return m_admCfg; }

 private:
  // Makes the map list on first use.
  void EnsureMaps();
  HRESULT ImportExportHelper(CSnapInObjectRootBase* pObj, bool exportRules);

  CIDSAdminConfig m_admCfg;
  std::unique_ptr<CRequest> m_pRequest;
};

// Where an import keeps the rules it replaces: beside the imported file
// (inside the service's rules folder, where it may write), named
// "rules-before-import-<YYYYmmdd-HHMMSS>.xml" in local time.
std::string RulesBackupPath(const std::string& imported, std::time_t now);

}  // namespace RequestElemMap

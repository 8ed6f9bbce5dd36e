/*
 * Builds the management branch below a server node: a folder with services, policy and rules, and
 * the rules folder with its own editors. Both folders only pass on the connection record they are
 * given, so its owner must outlive them. The rules folder also handles the command that restores
 * default settings, opening a connection just for that call.
 */
#include "console/IDSItemConfig.h"

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/util.h"
#include "console/CfgAS.h"
#include "console/CfgClass.h"
#include "console/CfgRequest.h"
#include "console/IDSItemConfigPolicy.h"
#include "console/IDSItemConfigServices.h"
#include "console/resource.h"
#include "console/resources.h"

CIDSItemConfig::CIDSItemConfig(const CONNECTINFO* pConnectInfo) : CIDSFolderNode(pConnectInfo) {
  m_bstrDisplayName = _bstr_t(console::LoadString16(IDS_MANAGEMENT));
  // The 3 must equal the number of children added below.
  InitRecords(IMG_MANAGEMENT, 3);
  SetMenu(IDR_MENU_FOLDER);
  m_children.push_back(std::make_unique<CIDSItemConfigServices>(pConnectInfo));
  m_children.push_back(std::make_unique<Policy::CIDSItemConfigPolicy>(pConnectInfo));
  m_children.push_back(std::make_unique<CIDSItemConfigProps>(pConnectInfo));
}

CIDSItemConfigProps::CIDSItemConfigProps(const CONNECTINFO* pConnectInfo)
    : CIDSFolderNode(pConnectInfo) {
  m_bstrDisplayName = _bstr_t(console::LoadString16(IDS_RULES));
  SetMenu(IDR_MENU_FOLDER);
  m_children.push_back(std::make_unique<RequestElemMap::CIDSCfgRequest>(pConnectInfo));
  m_children.push_back(std::make_unique<Helpers_CfgAs::CIDSCfgAS>(pConnectInfo));
  // Checked once, at construction, so a later change of mode doesn't alter an existing tree.
  if (!isNotAdminMode())
    m_children.push_back(std::make_unique<Helpers_CfgClass::CIDSCfgClass>(pConnectInfo));
  // Comes after the children because their number varies: 2 when isNotAdminMode() is true,
  // otherwise 3.
  InitRecords(IMG_RULES, static_cast<int>(m_children.size()));
}

std::span<const CIDSItemConfigProps::CommandEntry> CIDSItemConfigProps::CommandMap() {
  static const CommandEntry map[] = {
      {ID_RESTORE_DEFAULTS, &CIDSItemConfigProps::OnRestoreDefaultSettings}};
  return map;
}

HRESULT CIDSItemConfigProps::OnRestoreDefaultSettings(bool& bHandled, CSnapInObjectRootBase*) {
  bHandled = true;
  CIDSAdminConfig admin;
  const HRESULT hr = admin.GetAdminConfig(m_pConnectInfo);
  // The connection error becomes the command's result, and no restore is attempted.
  if (FAILED(hr)) return hr;
  return admin.RestoreDefaultSettings();
}

// CIDSAdmin: the rules-document members. The working copy and its node
// handles need node objects that cross the RPC transport as object
// references; until those are here every member answers E_NOTIMPL after
// running as its caller (ReleaseInterface, which has nothing to do, S_OK).
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdmin_internal.h"

CMappingModel* CIDSAdmin::Model(bool) { return m_model.get(); }

HRESULT CIDSAdmin::GetEventNodes(std::int32_t, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::length(VARIANT, std::int32_t*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::nextNode(VARIANT, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::a2str(VARIANT, BSTR, BSTR*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetchildNodes(VARIANT, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::get_text(VARIANT, BSTR*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::put_text(VARIANT, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::get_nodeName(VARIANT, BSTR*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetEventNode(BSTR, std::int32_t, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::selectSingleNode(VARIANT, BSTR, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::Save() {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::SetAttribValue(VARIANT, BSTR, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::RemoveChildren(VARIANT, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::AddRequestTargetElement(VARIANT, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetChildNodeByName(VARIANT, BSTR, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetExcludeSetsNodes(VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::AddExcludeSetRange(BSTR, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::DeleteExcludeSet(std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::SetExcludeSetRange(BSTR, BSTR, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::selectNodes(VARIANT, BSTR, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::NewModel(BSTR, std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetClassifierNode(BSTR, VARIANT*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::AddClassifier(BSTR, BSTR, BSTR, BSTR, std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::DeleteClassifier(BSTR, std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::SetClassifier(BSTR, BSTR, BSTR, BSTR, BSTR, std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetEventElementName(std::int32_t, BSTR*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::GetExcludeSetNameByID(BSTR, BSTR*) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::AddExcludeSetRangeWithID(BSTR, BSTR, BSTR) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::AddClassifierWithID(BSTR, BSTR, BSTR, BSTR, BSTR, std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::RestoreDefaultSettings() {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

HRESULT CIDSAdmin::ReleaseInterface(VARIANT) {
  IDSADMIN_IMPERSONATE();
  return S_OK;
}

HRESULT CIDSAdmin::ImportExportRules(BSTR, std::int32_t) {
  IDSADMIN_IMPERSONATE();
  return E_NOTIMPL;
}

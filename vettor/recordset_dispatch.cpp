/*
 * Wraps a database recordset in a COM object so that it can travel as an IDispatch, and takes it
 * out again on the other side. Automation callers see just RecordCount; code in the service
 * reaches the recordset itself through IAdminRecordset.
 */
#include "vettor/recordset_dispatch.h"

#include <utility>

#include "platform/com/com_error.h"
#include "platform/com/dispatch.h"

namespace {

inline constexpr qm::DispatchContract kRecordsetContract[] = {
    {"RecordCount", 0x3EB, qm::DispatchKind::PropertyGet, "*L", false, qm::Role::None},
};

class RecordsetObject final : public qm::DispatchObject<RecordsetObject, IAdminRecordset> {
 public:
  explicit RecordsetObject(qm::db::RecordsetPtr rs) : m_rs(std::move(rs)) {}

  qm::db::RecordsetPtr Recordset() override { return m_rs; }

  HRESULT get_RecordCount(std::int32_t* count) {
    // The object may be made around a null recordset; the count is then left untouched.
    if (!m_rs) return E_POINTER;
    *count = m_rs->GetRecordCount();
    return S_OK;
  }

  static constexpr auto kDispatchTable = qm::BindContract<RecordsetObject>(
      kRecordsetContract, QM_DISPATCH_GET(RecordsetObject, RecordCount));

 private:
  qm::db::RecordsetPtr m_rs;
};

}  // namespace

CComPtr<IDispatch> MakeRecordsetDispatch(qm::db::RecordsetPtr rs) {
  CComPtr<RecordsetObject> object = qm::MakeComObject<RecordsetObject>(std::move(rs));
  return CComPtr<IDispatch>(static_cast<IDispatch*>(object.get()));
}

qm::db::RecordsetPtr RecordsetFromDispatch(IDispatch* object) {
  CComPtr<IAdminRecordset> rs = CComPtr<IAdminRecordset>::QueryFrom(object);
  // An object that does not answer IAdminRecordset gives a null recordset, not an error.
  return rs ? rs->Recordset() : nullptr;
}

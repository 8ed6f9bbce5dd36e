// CFSDataAccessor: the class FSDataAccessor, which reads the stored vectors
// of the training database as nested SAFEARRAYs of VARIANTs, one row of
// d + 4 values per vector:
//
//   0 .. d-1  the components (VT_R8), in the order of the element rows
//   d         identity: Dist (identity column "Class") or the OrgStrVal of the
//             element the identity column names; empty without identity
//   d+1       the vector's ID (identity column "Class"), otherwise empty
//   d+2, d+3  OrgStrVal of the Target and the Parameters element
//
// The service's crawler reads the feature-space matrix through it in pages
// (100 vectors, identity "Class"). put_DbConnection (once per object) takes
// the snapshot of Vectors; the element rows are read per vector through one
// connection and one prepared statement.
//
// Trust: the identity column is the caller's text and is only bound.
// Apartment-threaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "Include/QVXFSHelpers/contracts.h"
#include "fshelpers/CQVXFSHelpersModule.h"
#include "platform/com/dispatch.h"
#include "platform/com/safearray.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"

class CFSDataAccessor : public qm::DispatchObject<CFSDataAccessor, IFSDataAccessor> {
 public:
  CFSDataAccessor() = default;
  ~CFSDataAccessor() override;

  // IFSDataAccessor
  HRESULT GetVectors(std::int32_t lOffset, std::int32_t lNumberOfVectors, VARIANT_BOOL bNormalize,
                     VARIANT_BOOL bNeedIdentity, BSTR bstrIdCol, VARIANT* aVarResult) override;
  HRESULT get_DbConnection(BSTR* pVal) override;
  HRESULT put_DbConnection(BSTR newVal) override;
  HRESULT get_Dimension(std::int32_t* pVal) override;
  HRESULT get_TotalNumberOfVectors(std::int32_t* pVal) override;

  // The row of the vector at the snapshot's current row, put at index of the
  // outer array.
  virtual HRESULT AddVector2Result(SAFEARRAY* outer, std::int32_t index, std::int32_t d,
                                   bool needIdentity, const std::string& idCol);
  // Writes the components of one element value (an integer: one component,
  // read as unsigned 32-bit; a byte array: one a byte) from position on,
  // never at or past `limit`; advances position. Bytes past the limit are
  // dropped and logged.
  virtual HRESULT UnpackField2Vector(SAFEARRAY* row, const VARIANT* value, std::int32_t& position,
                                     std::int32_t limit);
  // Divides each of the d first components of every row by its largest value
  // in these rows (components whose largest value is 0 stay).
  virtual HRESULT Normalize(SAFEARRAY* outer, std::int32_t d);
  double GetVectorElement(SAFEARRAY* outer, std::int32_t row, std::int32_t component);

  static constexpr auto kDispatchTable = qm::BindContract<CFSDataAccessor>(
      fshelpers::kIFSDataAccessorContract, QM_DISPATCH_METHOD(CFSDataAccessor, GetVectors),
      QM_DISPATCH_GET(CFSDataAccessor, DbConnection),
      QM_DISPATCH_PUT(CFSDataAccessor, DbConnection), QM_DISPATCH_GET(CFSDataAccessor, Dimension),
      QM_DISPATCH_GET(CFSDataAccessor, TotalNumberOfVectors));

 private:
  std::string ResolveIdentityColumn(const std::string& idCol);

  bool m_connectionSet = false;
  std::string m_connectionString;
  std::unique_ptr<qm::db::Connection> m_connection;
  qm::db::RecordsetPtr m_vectors;
  std::int32_t m_dimension = -1;   // of the snapshot, once known
  std::string m_elementSql;        // the element query, translated once
  qm::db::Recordset m_elements;    // reopened for each vector
  fshelpers::ModuleLock m_moduleLock;
};

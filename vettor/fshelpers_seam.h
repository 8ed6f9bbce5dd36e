// The helper server's two training-database classes as the service uses
// them: QVXFSHelpers.FSDbUpdater (stores training records) and
// QVXFSHelpers.FSDataAccessor (reads the stored vectors back), made in
// process by ProgID. The interfaces are declared here in their slot order,
// the same as the helper server's own declarations.
#pragma once

#include <cstdint>

#include "Common/mapping/POST_EVENT.h"
#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

namespace fshelpers {

inline constexpr IID IID_IFSDbUpdater = {
    0xD86C965A, 0xB44B, 0x4613, {0x9D, 0x01, 0xB5, 0xCE, 0xC6, 0x0E, 0x7C, 0xBB}};
inline constexpr IID IID_IFSDataAccessor = {
    0xB75DCD06, 0x1AA7, 0x4B86, {0x9B, 0x3B, 0xBE, 0xC1, 0x0A, 0xDF, 0x1D, 0xC5}};

inline constexpr const char* kDbUpdaterProgID = "QVXFSHelpers.FSDbUpdater";
inline constexpr const char* kDataAccessorProgID = "QVXFSHelpers.FSDataAccessor";

struct IFSDbUpdater : IDispatch {
  static constexpr const IID& iid = IID_IFSDbUpdater;
  using BaseInterface = IDispatch;
  virtual HRESULT CreateDb(BSTR bstrCatalog) = 0;
  // S_OK stored; S_FALSE not stored (duplicate, or the limit: *plimit != 0).
  virtual HRESULT PostEvent(POST_EVENT* pEvent, std::int32_t* plimit) = 0;
  virtual HRESULT AddEvent(POST_EVENT* pEvent) = 0;
  virtual HRESULT get_DbConnection(BSTR* pVal) = 0;
  virtual HRESULT put_DbConnection(BSTR newVal) = 0;
  virtual HRESULT get_MaxVectors(std::int32_t* pVal) = 0;
  virtual HRESULT put_MaxVectors(std::int32_t newVal) = 0;
  virtual HRESULT get_Duplicates(std::int32_t* pVal) = 0;
  virtual HRESULT put_Duplicates(std::int32_t newVal) = 0;
};

struct IFSDataAccessor : IDispatch {
  static constexpr const IID& iid = IID_IFSDataAccessor;
  using BaseInterface = IDispatch;
  virtual HRESULT GetVectors(std::int32_t lOffset, std::int32_t lNumberOfVectors,
                             VARIANT_BOOL bNormalize, VARIANT_BOOL bNeedIdentity, BSTR bstrIdCol,
                             VARIANT* aVarResult) = 0;
  virtual HRESULT get_DbConnection(BSTR* pVal) = 0;
  virtual HRESULT put_DbConnection(BSTR newVal) = 0;
  virtual HRESULT get_Dimension(std::int32_t* pVal) = 0;
  virtual HRESULT get_TotalNumberOfVectors(std::int32_t* pVal) = 0;
};

// A new object of the class the ProgID names (a ProgID that begins with "{"
// is read as a CLSID), answering the interface I; the HRESULT of the failure
// otherwise.
template <typename I>
HRESULT CreateByProgID(const char* progId, I** out);

}  // namespace fshelpers

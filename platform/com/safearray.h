// One-dimensional SAFEARRAYs with a lower bound.
//
// The element type is fixed at creation (any VARIANT type of variant.h, or
// VT_VARIANT); arrays of VARIANT may hold further arrays. Element access
// copies: SafeArrayGetElement hands out a copy the caller frees (a new BSTR,
// an added reference, a VariantCopy), SafeArrayPutElement stores a copy and
// frees the element it replaces. Indices outside [lower bound, upper bound]
// give DISP_E_BADINDEX. Only one dimension is supported: SafeArrayCreate
// with another count of dimensions answers null.
#pragma once

#include "platform/com/export.h"
#include "platform/com/variant.h"

struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

inline constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
inline constexpr USHORT FADF_BSTR = 0x0100;
inline constexpr USHORT FADF_UNKNOWN = 0x0200;
inline constexpr USHORT FADF_DISPATCH = 0x0400;
inline constexpr USHORT FADF_VARIANT = 0x0800;

QM_COM_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds);
QM_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
// Frees the elements and the array; DISP_E_ARRAYISLOCKED while it is locked.
QM_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
QM_COM_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out);

QM_COM_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* out);
// value: for VT_BSTR the BSTR itself, for VT_UNKNOWN / VT_DISPATCH the
// interface pointer, otherwise a pointer to the value (VARIANT* for VT_VARIANT).
QM_COM_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value);
QM_COM_API HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** out);

QM_COM_API UINT SafeArrayGetDim(SAFEARRAY* psa);
QM_COM_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
QM_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt);
// nDim counts from 1; DISP_E_BADINDEX for any other dimension.
QM_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* out);
QM_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* out);

QM_COM_API HRESULT SafeArrayLock(SAFEARRAY* psa);
QM_COM_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);  // E_UNEXPECTED when not locked
QM_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data);
QM_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);

#include "platform/com/safearray.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The array header with its element type kept in front of it.
struct Block {
  VARTYPE vt;
  SAFEARRAY sa;
};

Block* blockOf(SAFEARRAY* psa) {
  return reinterpret_cast<Block*>(reinterpret_cast<char*>(psa) - offsetof(Block, sa));
}

ULONG elementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

USHORT featuresOf(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR:
      return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_UNKNOWN:
      return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    case VT_DISPATCH:
      return FADF_HAVEVARTYPE | FADF_DISPATCH;
    case VT_VARIANT:
      return FADF_HAVEVARTYPE | FADF_VARIANT;
    default:
      return FADF_HAVEVARTYPE;
  }
}

void* slot(SAFEARRAY* psa, std::size_t i) {
  return static_cast<char*>(psa->pvData) + i * psa->cbElements;
}

// Frees what one element owns and zeroes it.
void clearElement(VARTYPE vt, void* p, ULONG size) {
  switch (vt) {
    case VT_BSTR:
      SysFreeString(*static_cast<BSTR*>(p));
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (auto* unk = *static_cast<IUnknown**>(p)) unk->Release();
      break;
    case VT_VARIANT:
      VariantClear(static_cast<VARIANT*>(p));
      break;
    default:
      break;
  }
  std::memset(p, 0, size);
}

// Writes a copy of value (in SafeArrayPutElement's form) into uninitialised storage.
HRESULT copyIn(VARTYPE vt, void* dst, const void* value, ULONG size) {
  switch (vt) {
    case VT_BSTR: {
      BSTR src = static_cast<BSTR>(const_cast<void*>(value));
      BSTR copy = src ? SysAllocStringLen(src, SysStringLen(src)) : nullptr;
      if (src && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(dst) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* unk = static_cast<IUnknown*>(const_cast<void*>(value));
      if (unk) unk->AddRef();
      *static_cast<IUnknown**>(dst) = unk;
      return S_OK;
    }
    case VT_VARIANT:
      VariantInit(static_cast<VARIANT*>(dst));
      return VariantCopy(static_cast<VARIANT*>(dst), static_cast<const VARIANT*>(value));
    default:
      std::memcpy(dst, value, size);
      return S_OK;
  }
}

// Address of element indices[0], or null with DISP_E_BADINDEX.
HRESULT locate(SAFEARRAY* psa, const LONG* indices, void** out) {
  if (!psa || !indices) return E_INVALIDARG;
  const long long offset = static_cast<long long>(indices[0]) - psa->rgsabound[0].lLbound;
  if (offset < 0 || offset >= static_cast<long long>(psa->rgsabound[0].cElements))
    return DISP_E_BADINDEX;
  *out = slot(psa, static_cast<std::size_t>(offset));
  return S_OK;
}

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
  if (cDims != 1 || !bounds) return nullptr;
  const ULONG size = elementSize(vt);
  if (size == 0) return nullptr;
  const ULONG count = bounds[0].cElements;
  if (count > 0x7FFFFFFFu / size) return nullptr;
  auto* block = new (std::nothrow) Block{};
  if (!block) return nullptr;
  block->vt = vt;
  SAFEARRAY& sa = block->sa;
  sa.cDims = 1;
  sa.fFeatures = featuresOf(vt);
  sa.cbElements = size;
  sa.rgsabound[0] = bounds[0];
  sa.pvData = std::calloc(count ? count : 1, size);
  if (!sa.pvData) {
    delete block;
    return nullptr;
  }
  return &sa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  const SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  Block* block = blockOf(psa);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i)
    clearElement(block->vt, slot(psa, i), psa->cbElements);
  std::free(psa->pvData);
  delete block;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!psa) return S_OK;
  const VARTYPE vt = blockOf(psa)->vt;
  SAFEARRAY* copy = SafeArrayCreate(vt, 1, psa->rgsabound);
  if (!copy) return E_OUTOFMEMORY;
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    const void* src = slot(psa, i);
    if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH)
      src = *static_cast<void* const*>(src);
    const HRESULT hr = copyIn(vt, slot(copy, i), src, psa->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, const LONG* indices, void* out) {
  if (!out) return E_INVALIDARG;
  void* p = nullptr;
  const HRESULT hr = locate(psa, indices, &p);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = blockOf(psa)->vt;
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH)
    return copyIn(vt, out, *static_cast<void**>(p), psa->cbElements);
  return copyIn(vt, out, p, psa->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, const LONG* indices, const void* value) {
  void* p = nullptr;
  HRESULT hr = locate(psa, indices, &p);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = blockOf(psa)->vt;
  if (!value && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH) return E_INVALIDARG;
  // Copy first: the value may be the element itself or live inside it.
  alignas(VARIANT) unsigned char fresh[sizeof(VARIANT)];
  hr = copyIn(vt, fresh, value, psa->cbElements);
  if (FAILED(hr)) return hr;
  clearElement(vt, p, psa->cbElements);
  std::memcpy(p, fresh, psa->cbElements);
  return S_OK;
}

HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, const LONG* indices, void** out) {
  if (!out) return E_INVALIDARG;
  return locate(psa, indices, out);
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (!psa || !vt) return E_INVALIDARG;
  *vt = blockOf(psa)->vt;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* out) {
  if (!psa || !out) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *out = psa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* out) {
  if (!psa || !out) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *out = static_cast<LONG>(static_cast<long long>(psa->rgsabound[0].lLbound) +
                           psa->rgsabound[0].cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (!psa || !data) return E_INVALIDARG;
  ++psa->cLocks;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

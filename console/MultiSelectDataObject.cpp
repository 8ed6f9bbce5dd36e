/*
 * Serves the two clipboard formats of a multiple selection. QueryGetData tells which formats
 * exist; GetData hands out the node types in a stream it creates, while GetDataHere writes the
 * object's own address into a stream the caller supplies.
 */
#include "console/MultiSelectDataObject.h"

#include <cstdint>
#include <cstring>

#include "console/IDSItemDB.h"

HRESULT CDataObject::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) {
  if (!pformatetcIn || !pmedium) return E_POINTER;
  if (pformatetcIn->cfFormat != qm::mmc::ClipboardFormat(CCF_OBJECT_TYPES_IN_MULTI_SELECT))
    return S_FALSE;
  // { DWORD count; GUID guid[count]; } sized as 20 + 16 * count: the record
  // is followed by 16 zero bytes.
  unsigned char bytes[20 + 16] = {};
  const std::uint32_t count = 1;
  std::memcpy(bytes, &count, 4);
  std::memcpy(bytes + 4, &CIDSItemDB::kNodeType, sizeof(GUID));
  // The explicit length keeps the zero bytes, which would otherwise end the string early: 4 + 16 +
  // 16 = 36.
  CComPtr<IStream> stream = qm::mmc::CreateMemoryStream(std::string(reinterpret_cast<char*>(bytes), sizeof bytes));
  pmedium->tymed = TYMED_ISTREAM;
  // Detach gives our reference to the medium; with pUnkForRelease null, ReleaseStgMedium releases
  // the stream.
  pmedium->pstm = stream.Detach();
  pmedium->pUnkForRelease = nullptr;
  return S_OK;
}

HRESULT CDataObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_FAIL;
  return qm::ComObject<IDataObject>::QueryInterface(riid, ppv);
}

HRESULT CDataObject::GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) {
  if (!pformatetc || !pmedium) return E_POINTER;
  if (pformatetc->cfFormat != qm::mmc::ClipboardFormat(CCF_MULTI_SELECT_SELF))
    return DV_E_FORMATETC;
  // The address carries no reference, so it is valid only while this object lives.
  const std::uint64_t self = reinterpret_cast<std::uintptr_t>(this);
  return qm::mmc::WriteBytes(pmedium->pstm, &self, sizeof self);
}

HRESULT CDataObject::QueryGetData(FORMATETC* pformatetc) {
  if (!pformatetc) return E_POINTER;
  return pformatetc->cfFormat == qm::mmc::ClipboardFormat(CCF_OBJECT_TYPES_IN_MULTI_SELECT) ||
                 pformatetc->cfFormat == qm::mmc::ClipboardFormat(CCF_MULTI_SELECT_SELF)
             ? S_OK
             : DV_E_FORMATETC;
}

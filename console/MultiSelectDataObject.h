// The data object of a multiple selection in a list: it names the rows'
// node type and hands its own address to the node that shows them.
#pragma once

#include "platform/mmc/mmc.h"
#include "platform/mmc/snapin.h"

inline constexpr const char* CCF_OBJECT_TYPES_IN_MULTI_SELECT = "CCF_OBJECT_TYPES_IN_MULTI_SELECT";
inline constexpr const char* CCF_MULTI_SELECT_SELF = "{C068525C-234F-434c-B9A3-93F36F7D1587}";

class CDataObject final : public qm::ComObject<IDataObject> {
 public:
  explicit CDataObject(CSnapInItem* pShownNode) : m_pShownNode(pShownNode) {}

  // A null out-pointer is E_FAIL; otherwise IUnknown and IDataObject.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  // "CCF_OBJECT_TYPES_IN_MULTI_SELECT": 36 bytes, a count of 1, the
  // training-data node type and 16 zero bytes; S_FALSE (medium untouched)
  // for other formats.
  HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  // The private format: this object's address (8 bytes) into the stream.
  HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT QueryGetData(FORMATETC* pformatetc) override;

  CSnapInItem* ShownNode() const { return m_pShownNode; }

 private:
  CSnapInItem* m_pShownNode;
};

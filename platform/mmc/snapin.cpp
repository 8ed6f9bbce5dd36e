/*
 * Carries snap-in items to and from the console as data objects, and supplies the stream, menu and
 * image helpers they need. GetDataObject wraps an item's address and type; GetDataClass reads both
 * back through the private format and checks the address against a locked set of live items before
 * handing it out. The item constructor adds to that set and the destructor removes from it. Other
 * formats go from the data object to the item's FillData. The base item's operations are defaults
 * for derived nodes to override.
 */
#include "platform/mmc/snapin.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/shell/clipboard.h"

namespace {

// Items alive now: a data object's item is followed only while it lives.
struct LiveItems {
  std::mutex lock;
  std::unordered_set<const CSnapInItem*> items;
};

// Allocated once and not deleted, so items destroyed during static teardown still find the lock
// and the set.
LiveItems& Live() {
  static LiveItems* live = new LiveItems;
  return *live;
}

// Compares the address only and doesn't dereference it, so a pointer to a deleted item may be
// passed.
bool IsLive(const CSnapInItem* item) {
  auto& l = Live();
  std::lock_guard lock(l.lock);
  return l.items.count(item) != 0;
}

// What "CCF_GETOBJECTDATA" carries, in process.
struct ObjectData {
  // A raw address: it has meaning only inside this process and holds no reference to the item.
  CSnapInItem* item;
  DATA_OBJECT_TYPES type;
};

}  // namespace

namespace qm::mmc {

CLIPFORMAT ClipboardFormat(const char* name) {
  return static_cast<CLIPFORMAT>(RegisterClipboardFormat(name));
}

HRESULT WriteBytes(IStream* stream, const void* bytes, ULONG size) {
  if (!stream) return E_POINTER;
  ULONG written = 0;
  const HRESULT hr = stream->Write(bytes, size, &written);
  if (FAILED(hr)) return hr;
  return written == size ? S_OK : STG_E_MEDIUMFULL;
}

HRESULT WriteText(IStream* stream, std::u16string_view text) {
  // A string_view needn't end in NUL, so the text is copied and one appended: "ab" is written as 3
  // units, 6 bytes.
  std::u16string withNul(text);
  withNul.push_back(u'\0');
  return WriteBytes(stream, withNul.data(), static_cast<ULONG>(withNul.size() * sizeof(char16_t)));
}

HRESULT ReadFormat(IDataObject* dataObject, CLIPFORMAT format, std::string* bytes) {
  if (!bytes) return E_POINTER;
  // Special data objects are small numbers, not real pointers, so they must be turned away before
  // any call through them.
  if (!dataObject || IS_SPECIAL_DATAOBJECT(dataObject)) return E_NOTIMPL;
  CComPtr<IStream> stream = CreateMemoryStream();
  FORMATETC fmt{format, nullptr, DVASPECT_CONTENT, -1, TYMED_ISTREAM};
  STGMEDIUM medium{TYMED_ISTREAM, stream.get(), nullptr};
  const HRESULT hr = dataObject->GetDataHere(&fmt, &medium);
  if (FAILED(hr)) return hr;
  *bytes = static_cast<MemoryStream*>(stream.get())->Bytes();
  return S_OK;
}

HRESULT ReadTextFormat(IDataObject* dataObject, CLIPFORMAT format, std::u16string* text) {
  if (!text) return E_POINTER;
  std::string bytes;
  const HRESULT hr = ReadFormat(dataObject, format, &bytes);
  if (FAILED(hr)) return hr;
  // Division drops an odd last byte: 7 bytes give 3 units. The text then ends at the first NUL, or
  // runs to the end when there is none.
  std::u16string units(bytes.size() / 2, u'\0');
  std::memcpy(units.data(), bytes.data(), units.size() * 2);
  const auto nul = units.find(u'\0');
  if (nul != std::u16string::npos) units.resize(nul);
  *text = std::move(units);
  return S_OK;
}

HRESULT AddMenuItemsFromResource(const MenuResource& menu, const MenuStatusText& statusText,
                                 LPCONTEXTMENUCALLBACK callback, const LONG* pInsertionAllowed) {
  if (!callback || !pInsertionAllowed) return E_POINTER;
  // kAllowed and kPoint run parallel to menu.popups; the order TOP, NEW, TASK, VIEW must match in
  // all three.
  static constexpr LONG kAllowed[4] = {CCM_INSERTIONALLOWED_TOP, CCM_INSERTIONALLOWED_NEW,
                                       CCM_INSERTIONALLOWED_TASK, CCM_INSERTIONALLOWED_VIEW};
  static constexpr LONG kPoint[4] = {
      CCM_INSERTIONPOINTID_PRIMARY_TOP, CCM_INSERTIONPOINTID_PRIMARY_NEW,
      CCM_INSERTIONPOINTID_PRIMARY_TASK, CCM_INSERTIONPOINTID_PRIMARY_VIEW};
  for (int popup = 0; popup < 4; ++popup) {
    if (!(*pInsertionAllowed & kAllowed[popup])) continue;
    for (const MenuItemResource& item : menu.popups[popup]) {
      if (item.flags & MF_SEPARATOR) continue;
      // Local copies give AddItem writable, NUL-terminated buffers; they last only until the end
      // of this iteration.
      std::u16string name = item.text.substr(0, 128);
      std::u16string status = statusText ? statusText(item.id) : std::u16string();
      status.resize(std::min<std::size_t>(status.size(), 256));
      CONTEXTMENUITEM cmi{name.data(), status.data(), item.id, kPoint[popup],
                          item.flags & (MF_GRAYED | MF_DISABLED | MF_CHECKED), 0};
      const HRESULT hr = callback->AddItem(&cmi);
      if (FAILED(hr)) return hr;
    }
  }
  return S_OK;
}

std::vector<ImageTile> SplitImageStrip(const Bitmap& strip, COLORREF mask) {
  std::vector<ImageTile> tiles;
  const int size = strip.height;
  // Rejects strips with no full tile or too few pixels, so the indexing below stays within pixels.
  if (size <= 0 || strip.width < size ||
      strip.pixels.size() < static_cast<std::size_t>(strip.width) * strip.height)
    return tiles;
  const COLORREF key = mask & 0xFFFFFF;
  // A 40x16 strip gives tiles at 0 and 16; at 32 the sum 48 exceeds 40, and the last 8 columns are
  // dropped.
  for (int left = 0; left + size <= strip.width; left += size) {
    ImageTile tile;
    tile.size = size;
    tile.argb.reserve(static_cast<std::size_t>(size) * size);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const COLORREF c =
            strip.pixels[static_cast<std::size_t>(y) * strip.width + left + x] & 0xFFFFFF;
        // Both sides are masked to 24 bits, so the top byte of a pixel or of mask can't spoil the
        // match.
        if (c == key) {
          tile.argb.push_back(0);
          continue;
        }
        // COLORREF keeps red in the low byte, the tile in the third: 0x00112233 becomes
        // 0xFF332211.
        const std::uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF, b = (c >> 16) & 0xFF;
        tile.argb.push_back(0xFF000000u | (r << 16) | (g << 8) | b);
      }
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

HRESULT SnapInDataObject::GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) {
  if (!pformatetc || !pmedium) return E_POINTER;
  if (pmedium->tymed != TYMED_ISTREAM || !pmedium->pstm) return DV_E_TYMED;
  // Answered before the liveness test because only the address is copied; GetDataClass makes that
  // test when it reads it.
  if (pformatetc->cfFormat == ClipboardFormat(CCF_GETOBJECTDATA)) {
    const ObjectData data{m_item, m_type};
    return WriteBytes(pmedium->pstm, &data, sizeof data);
  }
  if (!IsLive(m_item)) return E_UNEXPECTED;
  return m_item->FillData(pformatetc->cfFormat, pmedium->pstm);
}

HRESULT SnapInDataObject::GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) {
  if (!pformatetcIn || !pmedium) return E_POINTER;
  CComPtr<IStream> stream = CreateMemoryStream();
  STGMEDIUM medium{TYMED_ISTREAM, stream.get(), nullptr};
  const HRESULT hr = GetDataHere(pformatetcIn, &medium);
  if (FAILED(hr)) return hr;
  // Writing left the position at the end; without the rewind the receiver would read nothing.
  stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_SET, nullptr);
  pmedium->tymed = TYMED_ISTREAM;
  // Detach passes the stream's reference to the caller's medium; with pUnkForRelease null,
  // ReleaseStgMedium releases the stream itself.
  pmedium->pstm = stream.Detach();
  pmedium->pUnkForRelease = nullptr;
  return S_OK;
}

// Support for a format is found by running FillData into a throwaway stream, so an override's side
// effects also happen on a query.
HRESULT SnapInDataObject::QueryGetData(FORMATETC* pformatetc) {
  if (!pformatetc) return E_POINTER;
  if (pformatetc->cfFormat == ClipboardFormat(CCF_GETOBJECTDATA)) return S_OK;
  CComPtr<IStream> probe = CreateMemoryStream();
  if (!IsLive(m_item)) return E_UNEXPECTED;
  return SUCCEEDED(m_item->FillData(pformatetc->cfFormat, probe)) ? S_OK : DV_E_CLIPFORMAT;
}

}  // namespace qm::mmc

CSnapInItem::CSnapInItem() {
  auto& l = Live();
  std::lock_guard lock(l.lock);
  l.items.insert(this);
}

CSnapInItem::~CSnapInItem() {
  auto& l = Live();
  std::lock_guard lock(l.lock);
  l.items.erase(this);
}

HRESULT CSnapInItem::Notify(MMC_NOTIFY_TYPE, LPARAM, LPARAM, IComponentData*, IComponent*,
                            DATA_OBJECT_TYPES) {
  return E_NOTIMPL;
}

HRESULT CSnapInItem::GetScopePaneInfo(SCOPEDATAITEM* pScopeDataItem) {
  if (!pScopeDataItem) return E_POINTER;
  // Only the fields named in mask are written; the rest of the caller's record stays untouched.
  if (pScopeDataItem->mask & SDI_STR) pScopeDataItem->displayname = m_bstrDisplayName;
  if (pScopeDataItem->mask & SDI_IMAGE) pScopeDataItem->nImage = m_scopeDataItem.nImage;
  if (pScopeDataItem->mask & SDI_OPENIMAGE)
    pScopeDataItem->nOpenImage = m_scopeDataItem.nOpenImage;
  return S_OK;
}

HRESULT CSnapInItem::GetResultViewType(LPOLESTR* ppViewType, LONG* pViewOptions) {
  if (ppViewType) *ppViewType = nullptr;
  if (pViewOptions) *pViewOptions = MMC_VIEW_OPTIONS_NONE;
  return S_FALSE;
}

HRESULT CSnapInItem::GetResultPaneInfo(RESULTDATAITEM* pResultDataItem) {
  if (!pResultDataItem) return E_POINTER;
  if (pResultDataItem->mask & RDI_STR) pResultDataItem->str = m_bstrDisplayName;
  if (pResultDataItem->mask & RDI_IMAGE) pResultDataItem->nImage = m_scopeDataItem.nImage;
  return S_OK;
}

HRESULT CSnapInItem::AddMenuItems(LPCONTEXTMENUCALLBACK piCallback, LONG* pInsertionAllowed,
                                  DATA_OBJECT_TYPES) {
  if (!m_pMenu) return S_OK;
  return qm::mmc::AddMenuItemsFromResource(*m_pMenu, m_menuStatusText, piCallback,
                                           pInsertionAllowed);
}

HRESULT CSnapInItem::Command(LONG, CSnapInObjectRootBase*, DATA_OBJECT_TYPES) { return S_OK; }

HRESULT CSnapInItem::CreatePropertyPages(LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*,
                                         DATA_OBJECT_TYPES) {
  return E_UNEXPECTED;
}

HRESULT CSnapInItem::QueryPagesFor(DATA_OBJECT_TYPES) { return S_FALSE; }

HRESULT CSnapInItem::SetControlbar(IControlbar*, IExtendControlbar*) { return S_OK; }

HRESULT CSnapInItem::ControlbarNotify(IControlbar*, IExtendControlbar*, MMC_NOTIFY_TYPE, LPARAM,
                                      LPARAM, CSnapInObjectRootBase*, DATA_OBJECT_TYPES) {
  return S_OK;
}

HRESULT CSnapInItem::GetScopeData(SCOPEDATAITEM** pScopeDataItem) {
  if (!pScopeDataItem) return E_FAIL;
  *pScopeDataItem = &m_scopeDataItem;
  return S_OK;
}

HRESULT CSnapInItem::GetResultData(RESULTDATAITEM** pResultDataItem) {
  if (!pResultDataItem) return E_FAIL;
  *pResultDataItem = &m_resultDataItem;
  return S_OK;
}

HRESULT CSnapInItem::FillData(CLIPFORMAT, LPSTREAM) { return DV_E_CLIPFORMAT; }

void CSnapInItem::InitDataClass(IDataObject*, CSnapInItem*) {}

HRESULT CSnapInItem::GetDataObject(IDataObject** pDataObj, DATA_OBJECT_TYPES type) {
  if (!pDataObj) return E_POINTER;
  *pDataObj = new qm::mmc::SnapInDataObject(this, type);
  (*pDataObj)->AddRef();
  // Runs after AddRef, so an override that takes and drops a reference of its own doesn't destroy
  // the new object.
  InitDataClass(*pDataObj, this);
  return S_OK;
}

HRESULT CSnapInItem::GetDataClass(IDataObject* pDataObject, CSnapInItem** ppItem,
                                  DATA_OBJECT_TYPES* pType) {
  // Outputs are cleared first, so a failure leaves a null item and CCT_UNINITIALIZED.
  if (ppItem) *ppItem = nullptr;
  if (pType) *pType = CCT_UNINITIALIZED;
  if (!pDataObject) return E_POINTER;
  if (IS_SPECIAL_DATAOBJECT(pDataObject)) return E_NOTIMPL;
  std::string bytes;
  const HRESULT hr =
      qm::mmc::ReadFormat(pDataObject, qm::mmc::ClipboardFormat(CCF_GETOBJECTDATA), &bytes);
  // Special objects have already returned, so E_NOTIMPL here comes from the object's own
  // GetDataHere and is reported as an unknown format.
  if (FAILED(hr)) return hr == E_NOTIMPL ? DV_E_CLIPFORMAT : hr;
  if (bytes.size() != sizeof(ObjectData)) return DV_E_CLIPFORMAT;
  ObjectData data;
  std::memcpy(&data, bytes.data(), sizeof data);
  if (!IsLive(data.item)) return E_UNEXPECTED;
  if (ppItem) *ppItem = data.item;
  if (pType) *pType = data.type;
  return S_OK;
}

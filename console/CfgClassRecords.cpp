/*
 * Keeps a list of the elements of the classifier "Raw", read from the server's rules, serves it to
 * the console cell by cell, and sends additions, changes and deletions back. GetTotalRecords fills
 * the list that GetItem, GetItemDescription and DeleteItem then address by row, so it has to run
 * before them. The writing methods leave the list as it was; only another GetTotalRecords shows
 * their effect.
 */
#include "console/CfgClassRecords.h"

#include <memory>

#include "Common/foundation/ProLogger.h"
#include "Common/rulemaps/XMLDOMNodeRdr.h"
#include "console/CfgASRecords.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace Helpers_CfgClass {
namespace {

void LogError(const char* format, HRESULT hr) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(hr),
                    qm::ComErrorText(_com_error(hr)).c_str());
}

}  // namespace

HRESULT CClass::Connect(CIDSAdminConfig& admin) const {
  return admin.GetAdminConfig(m_pConnectInfo);
}

// Clears the description first, so that no old name survives a failed lookup. Only an empty index
// or a failed connection is an error; a position without a name gives S_OK and an empty
// description.
HRESULT CClass::GetElementDescr(CClassElem& elem) {
  elem.description.clear();
  if (elem.index.empty()) return E_UNEXPECTED;
  CIDSAdminConfig admin;
  const HRESULT hr = Connect(admin);
  if (FAILED(hr)) return hr;
  _bstr_t name;
  const auto position = Helpers_CfgAs::LeadingDecimal(elem.index);
  // The lookup takes a 32-bit position; a larger number is skipped, since the cast would turn it
  // into a different position.
  if (position <= INT32_MAX &&
      SUCCEEDED(admin.GetEventElementName(static_cast<std::int32_t>(position), name)))
    elem.description = name.str();
  return S_OK;
}

// Empties the list before connecting, so after a failure the rows are gone as well as the count
// being 0.
long CClass::GetTotalRecords() {
  m_elems.clear();
  CIDSAdminConfig admin;
  HRESULT hr = Connect(admin);
  if (SUCCEEDED(hr)) hr = admin.NewModel("", false);
  if (FAILED(hr)) {
    LogError("CClass::GetTotalRecords () error 0x%x %s", hr);
    return 0;
  }
  std::unique_ptr<XMLDOMNodeRdr> raw = XMLDOMNodeRdr::GetClassifierNode(&admin, _bstr_t("Raw"));
  if (!raw) return 0;
  std::unique_ptr<XMLDOMNodeListRdr> children = raw->GetchildNodes();
  if (!children) {
    LogError("CClass::GetTotalRecords () error 0x%x %s", E_FAIL);
    return 0;
  }
  const long count = children->length();
  for (long i = 0; i < count; ++i) {
    std::unique_ptr<XMLDOMNodeRdr> node = children->nextNode();
    if (!node) continue;
    CClassElem elem;
    node->a2str("id", elem.id);
    node->a2str("index", elem.index);
    // The service writes "Range"; older documents may carry "range".
    node->a2str("Range", elem.range);
    if (elem.range.empty()) node->a2str("range", elem.range);
    elem.threshold = node->get_text().str();
    node->a2str("ExcludeSet", elem.excludeSetId);
    if (!elem.excludeSetId.empty()) {
      _bstr_t name;
      hr = admin.GetExcludeSetNameByID(elem.excludeSetId, name);
      // One failed set lookup discards the rows already read: the list is complete or empty, not
      // cut short.
      if (FAILED(hr)) {
        m_elems.clear();
        LogError("CClass::GetTotalRecords () error 0x%x %s", hr);
        return 0;
      }
      elem.excludeSetName = Helpers_CfgAs::SetDisplayName(elem.excludeSetId, name.str());
    }
    // GetElementDescr answers E_UNEXPECTED for an empty index, which would discard the whole list
    // below, so such an element must not reach it.
    if (elem.index.empty()) {
      // Listed without a field name, so that it can still be deleted.
      g_Logger.logEvent(ProLogger::eWarning, "CClass::GetTotalRecords () element \"%s\" has no index",
                        elem.id.c_str());
    } else {
      // This opens a further connection for each element that has an index.
      hr = GetElementDescr(elem);
      if (FAILED(hr)) {
        m_elems.clear();
        LogError("CClass::GetTotalRecords () error 0x%x %s", hr);
        return 0;
      }
    }
    m_elems.push_back(elem);
  }
  return static_cast<long>(m_elems.size());
}

HRESULT CClass::GetItem(RESULTDATAITEM* item) {
  // One buffer serves all CClass objects. item->str points into it, so the next text request, even
  // on another list, overwrites it.
  static std::u16string buffer;
  if (!item) return E_POINTER;
  if (item->nIndex < 0 || item->nIndex >= static_cast<int>(m_elems.size())) return E_UNEXPECTED;
  const CClassElem& elem = m_elems[item->nIndex];
  if (item->mask & RDI_IMAGE) item->nImage = 14;
  if (item->mask & RDI_STR) {
    // The last branch makes the whole expression a temporary copy, which the reference keeps alive
    // until the conversion below. Columns past 2 give empty text.
    const std::string& text = item->nCol == 0   ? elem.description
                              : item->nCol == 1 ? elem.threshold
                              : item->nCol == 2 ? elem.excludeSetName
                                                : std::string();
    buffer = qm::Utf8ToUtf16(text);
    item->str = buffer.data();
  }
  return S_OK;
}

// Hands out a pointer into the list, not a copy; it must not be used after the next
// GetTotalRecords.
HRESULT CClass::GetItemDescription(CClassElem** out, long row) {
  if (!out) return E_POINTER;
  if (row < 0 || row >= static_cast<long>(m_elems.size())) return E_UNEXPECTED;
  *out = &m_elems[row];
  return S_OK;
}

bool CClass::AddItem(const CClassElem* elem) {
  if (!elem) return false;
  CIDSAdminConfig admin;
  HRESULT hr = Connect(admin);
  if (SUCCEEDED(hr))
    hr = admin.AddClassifier(elem->index, elem->range, elem->threshold, elem->excludeSetId, "",
                             elem->allow);
  if (FAILED(hr)) {
    LogError("CClass::AddItem error 0x%x %s", hr);
    return false;
  }
  return true;
}

HRESULT CClass::ChangeItem(const CClassElem* elem) {
  if (!elem) return E_POINTER;
  CIDSAdminConfig admin;
  HRESULT hr = Connect(admin);
  if (SUCCEEDED(hr))
    hr = admin.SetClassifier(elem->id, elem->index, elem->range, elem->threshold,
                             elem->excludeSetId, elem->allow);
  if (FAILED(hr)) LogError("CClass::ChangeItem error 0x%x %s", hr);
  return hr;
}

// The row counts in the list as last read. A successful delete leaves the row there, so re-read
// before using row numbers again.
HRESULT CClass::DeleteItem(int row) {
  if (row < 0 || row >= static_cast<int>(m_elems.size())) return E_UNEXPECTED;
  CIDSAdminConfig admin;
  HRESULT hr = Connect(admin);
  if (SUCCEEDED(hr)) hr = admin.DeleteClassifier(m_elems[row].id, m_elems[row].allow);
  if (FAILED(hr)) LogError("CClass::DeleteItem error 0x%x %s", hr);
  return hr;
}

}  // namespace Helpers_CfgClass

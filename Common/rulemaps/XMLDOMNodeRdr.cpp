/*
 * Turns the answers of the administration connection into node and list objects. The static
 * getters start a chain from a connection, and a node or list obtained from a reader is handed the
 * same raw connection pointer, so the connection must outlive the whole chain. A getter that
 * returns a reader lets the call fill a local variant and builds the new reader from it once the
 * call has succeeded. Only the HRESULT is tested there, so the reader returned may hold an empty
 * handle.
 */
#include "Common/rulemaps/XMLDOMNodeRdr.h"

#include "Common/foundation/ProLogger.h"

namespace {

// Looks at the type and at null pointers, not at the payload: a VT_I4 holding 0 counts as a value,
// while VT_EMPTY (0) and VT_NULL (1) lie below VT_I2 (2) and do not.
bool HoldsValue(const VARIANT& v) {
  if (v.vt < VT_I2) return false;  // VT_EMPTY, VT_NULL
  // The interface pointers of a VARIANT share one union slot, so testing punkVal covers
  // VT_DISPATCH as well.
  if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal == nullptr) return false;
  if (v.vt == VT_BSTR && v.bstrVal == nullptr) return false;
  return true;
}

}  // namespace

// ---- XMLDOMNodeRdr -------------------------------------------------------------

XMLDOMNodeRdr::XMLDOMNodeRdr(CIDSAdminConfig* admCfg, const VARIANT& rdr)
    : m_pAdmCfg(admCfg), varRdr(rdr) {}

XMLDOMNodeRdr::~XMLDOMNodeRdr() { Clear(); }

// Drops only the local variant; the connection gets no call. m_pAdmCfg is kept, so the reader
// stays bound and later operations pass the emptied varRdr. Calling it twice does no harm, as the
// second call finds nothing held.
void XMLDOMNodeRdr::Clear() {
  if (m_pAdmCfg && HoldsValue(varRdr)) varRdr.Clear();
}

_bstr_t XMLDOMNodeRdr::get_text() {
  _bstr_t text;
  // The text is reset on failure so that nothing written to it before the call failed reaches the
  // caller.
  if (m_pAdmCfg && FAILED(m_pAdmCfg->get_text(varRdr, text))) text = _bstr_t();
  return text;
}

// Without a connection the write operations return E_POINTER, so a caller that checks the HRESULT
// also notices an unbound reader.
HRESULT XMLDOMNodeRdr::put_text(const _bstr_t& text) {
  return m_pAdmCfg ? m_pAdmCfg->put_text(varRdr, text) : E_POINTER;
}

_bstr_t XMLDOMNodeRdr::get_nodeName() {
  _bstr_t name;
  if (m_pAdmCfg && FAILED(m_pAdmCfg->get_nodeName(varRdr, name))) name = _bstr_t();
  return name;
}

std::unique_ptr<XMLDOMNodeListRdr> XMLDOMNodeRdr::GetchildNodes() {
  if (!m_pAdmCfg) return nullptr;
  _variant_t list;
  if (FAILED(m_pAdmCfg->GetchildNodes(varRdr, list))) return nullptr;
  // If the call succeeds but leaves the list handle empty, a reader is still returned and its
  // constructor logs a warning.
  return std::make_unique<XMLDOMNodeListRdr>(m_pAdmCfg, list);
}

// The attribute and out must be different strings, because out is cleared before the attribute
// name is read.
void XMLDOMNodeRdr::a2str(const std::string& attribute, std::string& out) {
  out.clear();
  if (!m_pAdmCfg) return;
  _bstr_t value;
  if (SUCCEEDED(m_pAdmCfg->a2str(varRdr, _bstr_t(attribute), value))) out = value.str();
}

std::unique_ptr<XMLDOMNodeRdr> XMLDOMNodeRdr::selectSingleNode(const _bstr_t& path) {
  if (!m_pAdmCfg) return nullptr;
  _variant_t found;
  if (FAILED(m_pAdmCfg->selectSingleNode(varRdr, path, found))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(m_pAdmCfg, found);
}

HRESULT XMLDOMNodeRdr::SetAttribValue(const _bstr_t& name, const _bstr_t& value) {
  return m_pAdmCfg ? m_pAdmCfg->SetAttribValue(varRdr, name, value) : E_POINTER;
}

HRESULT XMLDOMNodeRdr::RemoveChildren(const std::string& name) {
  return m_pAdmCfg ? m_pAdmCfg->RemoveChildren(varRdr, name) : E_POINTER;
}

// The one operation of this class that logs when unbound. All nine arguments are strings, so a
// swapped pair still compiles; keep the order the same here and in the forwarded call.
HRESULT XMLDOMNodeRdr::AddRequestTargetElement(
    const std::string& token, const std::string& signature, const std::string& appears,
    const std::string& weight, const std::string& exeptions, const std::string& notify,
    const std::string& autoBlockIP, const std::string& releaseHours, const std::string& ftMask) {
  if (!m_pAdmCfg) {
    g_Logger.logEvent(ProLogger::eWarning,
                      "* XMLDOMNodeRdr::AddRequestTargetElement warning: m_pAdmCfg==NULL");
    return E_POINTER;
  }
  return m_pAdmCfg->AddRequestTargetElement(
      varRdr, _bstr_t(token), _bstr_t(signature), _bstr_t(appears), _bstr_t(weight),
      _bstr_t(exeptions), _bstr_t(notify), _bstr_t(autoBlockIP), _bstr_t(releaseHours),
      _bstr_t(ftMask));
}

std::unique_ptr<XMLDOMNodeRdr> XMLDOMNodeRdr::GetChildNodeByName(const _bstr_t& name) {
  if (!m_pAdmCfg) return nullptr;
  _variant_t child;
  if (FAILED(m_pAdmCfg->GetChildNodeByName(varRdr, name, child))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(m_pAdmCfg, child);
}

std::unique_ptr<XMLDOMNodeListRdr> XMLDOMNodeRdr::selectNodes(const std::string& path) {
  if (!m_pAdmCfg) return nullptr;
  _variant_t list;
  if (FAILED(m_pAdmCfg->selectNodes(varRdr, _bstr_t(path), list))) return nullptr;
  return std::make_unique<XMLDOMNodeListRdr>(m_pAdmCfg, list);
}

std::unique_ptr<XMLDOMNodeRdr> XMLDOMNodeRdr::GetEventNode(CIDSAdminConfig* admCfg,
                                                           const _bstr_t& rawname, bool allow) {
  if (!admCfg) return nullptr;
  _variant_t node;
  if (FAILED(admCfg->GetEventNode(rawname, node, allow))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(admCfg, node);
}

std::unique_ptr<XMLDOMNodeRdr> XMLDOMNodeRdr::GetClassifierNode(CIDSAdminConfig* admCfg,
                                                                const _bstr_t& name) {
  if (!admCfg) return nullptr;
  _variant_t node;
  if (FAILED(admCfg->GetClassifierNode(name, node))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(admCfg, node);
}

// ---- XMLDOMNodeListRdr ---------------------------------------------------------

XMLDOMNodeListRdr::XMLDOMNodeListRdr(CIDSAdminConfig* admCfg, const VARIANT& rdr)
    : m_pAdmCfg(admCfg), varRdr(rdr) {
  // Both causes give the same message, and the logged values tell them apart: type 0 is VT_EMPTY,
  // a null pointer is a missing connection. The list is constructed either way.
  if (!admCfg || !HoldsValue(rdr))
    g_Logger.logEvent(ProLogger::eWarning, "* XMLDOMNodeListRdr warning: empty varRdr, %d, %p",
                      static_cast<int>(rdr.vt), static_cast<void*>(admCfg));
}

XMLDOMNodeListRdr::~XMLDOMNodeListRdr() { Clear(); }

void XMLDOMNodeListRdr::Clear() {
  if (m_pAdmCfg && HoldsValue(varRdr)) varRdr.Clear();
}

long XMLDOMNodeListRdr::length() {
  if (!m_pAdmCfg) return 0;
  // The connection fills a 32-bit count, while the width of long depends on the platform, hence
  // the separate variable.
  std::int32_t count = 0;
  if (FAILED(m_pAdmCfg->length(varRdr, count))) return 0;
  return count;
}

// Null means no connection or a failed call. A successful call gives a reader whatever the handle
// holds, so a null test alone does not prove that an element was delivered.
std::unique_ptr<XMLDOMNodeRdr> XMLDOMNodeListRdr::nextNode() {
  if (!m_pAdmCfg) return nullptr;
  _variant_t node;
  if (FAILED(m_pAdmCfg->nextNode(varRdr, node))) return nullptr;
  return std::make_unique<XMLDOMNodeRdr>(m_pAdmCfg, node);
}

std::unique_ptr<XMLDOMNodeListRdr> XMLDOMNodeListRdr::GetEventNodes(CIDSAdminConfig* admCfg,
                                                                    bool allow) {
  if (!admCfg) return nullptr;
  _variant_t list;
  if (FAILED(admCfg->GetEventNodes(list, allow))) return nullptr;
  return std::make_unique<XMLDOMNodeListRdr>(admCfg, list);
}

std::unique_ptr<XMLDOMNodeListRdr> XMLDOMNodeListRdr::GetExcludeSetsNodes(
    CIDSAdminConfig* admCfg) {
  if (!admCfg) return nullptr;
  _variant_t list;
  if (FAILED(admCfg->GetExcludeSetsNodes(list))) return nullptr;
  return std::make_unique<XMLDOMNodeListRdr>(admCfg, list);
}

/*
 * Loads the Event elements of a rules document into editable maps and writes them back over the
 * administration connection. CRequest::GetTotalRecords reads the main list through CreateElemMap,
 * which picks a class by rawname, then offers the maps of the allow list to main maps of the same
 * rawname. Edits stay in memory until an Update finds the Event node again by rawname, writes
 * attributes and children, and calls Save. CRequest::Update runs the maps in turn over one
 * connection, so a map that stops half-way has to discard the service's editing copy before the
 * next one saves.
 */
#include "Common/rulemaps/RequestElemMap.h"

#include <algorithm>
#include <new>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "platform/base/text.h"
#include "platform/com/com_error.h"

namespace RequestElemMap {

namespace {

// Runs one write-back; a COM error or an allocation failure inside is logged
// as "<where> error 0x%x %s" and its code is the result.
template <class Body>
long Guarded(const char* where, Body&& body) {
  // Only these two exception types are turned into codes; others pass through to the caller. An
  // allocation failure in COperationMap::Update, for example, logs "COperationMap::Update error
  // 0x8007000e Out of memory" and returns E_OUTOFMEMORY.
  try {
    return body();
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "%s error 0x%x %s", where,
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  } catch (const std::bad_alloc&) {
    g_Logger.logEvent(ProLogger::eError, "%s error 0x%x %s", where,
                      static_cast<unsigned>(E_OUTOFMEMORY), "Out of memory");
    return E_OUTOFMEMORY;
  }
}

// A rewrite of token children failed half-way: the service drops its editing
// copy, so that no later Save on this connection stores it.
HRESULT DropEditingCopy(CIDSAdminConfig* admCfg, HRESULT failure) {
  // The result of NewModel is ignored on purpose of the return value: the caller gets the failure
  // that stopped the rewrite, passed straight through so that it can be returned in one
  // expression.
  admCfg->NewModel("", false);
  return failure;
}

// The fallback replaces an empty text after the read, so an attribute stored as "" reads the same
// as the default.
void ReadDefault(XMLDOMNodeRdr& node, const char* attribute, std::string& out,
                 const char* fallback) {
  node.a2str(attribute, out);
  if (out.empty()) out = fallback;
}

// The label shown for a rawname, compared without case; an unknown rawname is its own label.
// CreateElemMap compares with case, so "target" would get the label "URL Paths" but a plain map.
std::string Kind(const std::string& rawname) {
  if (qm::EqualsNoCase(rawname, "Operation")) return "HTTP Methods";
  if (qm::EqualsNoCase(rawname, "Target")) return "URL Paths";
  if (qm::EqualsNoCase(rawname, "Parameters")) return "Parameters";
  if (qm::EqualsNoCase(rawname, "Header")) return "HTTP Request Headers";
  return rawname;
}

// The item operations the target and rollup maps share.
bool FindIn(const SMap& map, std::size_t& index, const std::string& signature,
            const std::string& appears) {
  // Signature and appears together form the key, compared without case. The first match wins, and
  // index keeps its old value when there is none.
  for (std::size_t i = 0; i < map.items.size(); ++i) {
    if (qm::EqualsNoCase(map.items[i].signature, signature) &&
        qm::EqualsNoCase(map.items[i].appears, appears)) {
      index = i;
      return true;
    }
  }
  return false;
}

// Erases all items with the key, so duplicates go together, while FindIn reports just the first of
// them.
void RemoveFrom(SMap& map, const std::string& signature, const std::string& appears) {
  std::erase_if(map.items, [&](const STokenRule& item) {
    return qm::EqualsNoCase(item.signature, signature) && qm::EqualsNoCase(item.appears, appears);
  });
}

// With removeFirst the call replaces: items with the same key go and the new one lands at the end
// of the list. The text arguments must then not refer to strings inside map.items, because the
// removal moves or destroys those before they are copied.
void AddTo(SMap& map, bool allow, const std::string& signature, const std::string& appears,
           const std::string& weight, const std::string& exeptions, const std::string& notify,
           const std::string& ftMask, bool removeFirst) {
  if (removeFirst) RemoveFrom(map, signature, appears);
  STokenRule item;
  item.signature = signature;
  item.appears = appears;
  item.weight = weight;
  item.exeptions = exeptions;
  item.notify = notify;
  item.FtMask = ftMask;
  item.allow = allow;
  map.items.push_back(std::move(item));
}

// Walks a child list by its length, one nextNode per element; a failed
// nextNode skips that element.
template <class Each>
void ForEachNode(XMLDOMNodeListRdr* list, Each&& each) {
  if (!list) return;
  // The length is read once, before the walk, so the number of steps is fixed even if a step
  // yields no node.
  const long n = list->length();
  for (long i = 0; i < n; ++i) {
    if (auto node = list->nextNode()) each(*node);
  }
}

}  // namespace

// ---- SMap ----------------------------------------------------------------------

SMap::SMap(const SMap* other) {
  // Copies the SMap part alone: a working copy made from a CRequestElemMap carries no connection
  // record and no allow or frequency child.
  if (!other) return;
  rawname = other->rawname;
  kind = other->kind;
  description = other->description;
  map = other->map;
  notify = other->notify;
  enable = other->enable;
  auto_block_ip = other->auto_block_ip;
  release_hours = other->release_hours;
  CopyItems(other);
}

void SMap::CopyItems(const SMap* other) {
  if (!other || other == this) return;
  items = other->items;
}

void SMap::Assign(const SMap& other) {
  if (&other == this) return;
  // The qualified call assigns just the SMap members, so a derived target keeps its own
  // connection, child maps and token element.
  SMap::operator=(other);
}

// ---- CRequestElemMap -----------------------------------------------------------

CRequestElemMap::CRequestElemMap(XMLDOMNodeRdr& node) {
  node.a2str("rawname", rawname);
  kind = Kind(rawname);
  node.a2str("description", description);
  node.a2str("map", map);
  ReadDefault(node, "notify", notify, "yes");
  ReadDefault(node, "enable", enable, "yes");
  ReadDefault(node, "auto_block_ip", auto_block_ip, "no");
  node.a2str("release_hours", release_hours);
  // SaveItemDescription later connects with this copy, so the map does not depend on the reader's
  // connection staying open. Without a connection on the node the record stays
  // default-constructed.
  if (node.AdminConfig()) m_connection = node.AdminConfig()->GetConnectInfo();
}

CRequestElemMap::~CRequestElemMap() = default;

// rawname, kind and map are not taken over, since rawname is the key by which Update finds the
// Event again. Passing the map itself skips the copying and just saves what was edited in place.
long CRequestElemMap::ChangeItem(const SMap* edited) {
  check_NE_error(edited != nullptr, E_POINTER);
  if (edited != this) {
    description = edited->description;
    notify = edited->notify;
    enable = edited->enable;
    auto_block_ip = edited->auto_block_ip;
    release_hours = edited->release_hours;
    CopyItems(edited);
  }
  return SaveItemDescription();
}

// The plain map writes back its description and nothing else, and always to the main list.
long CRequestElemMap::Update(CIDSAdminConfig* admCfg, bool) {
  return Guarded("CRequestElemMap::Update", [&]() -> long {
    auto node = XMLDOMNodeRdr::GetEventNode(admCfg, _bstr_t(rawname), false);
    if (!node) return S_FALSE;
    node->SetAttribValue(_bstr_t("description"), _bstr_t(description));
    return admCfg->Save();
  });
}

long CRequestElemMap::UpdateAllowMap(CIDSAdminConfig* admCfg, bool merge) {
  return m_allowMap ? m_allowMap->Update(admCfg, merge) : 0;
}

// The argument is taken by value, so the offered map is destroyed here; CTargetRollupPenalty
// overrides this to keep it.
long CRequestElemMap::AttachAllowMap(std::unique_ptr<CRequestElemMap>) { return 0; }

void CRequestElemMap::SetOWAMode(bool) {}

// True is the neutral answer for CRequest::IsOWAMode, which needs all maps to agree: a map without
// such rules must not block the result.
bool CRequestElemMap::IsOWAMode() { return true; }

// Update is virtual, so despite the name this writes everything the derived class writes. Merge is
// false, so the items in memory replace the stored ones instead of being combined with them.
long CRequestElemMap::SaveItemDescription() {
  CIDSAdminConfig admCfg;
  checkHR_NE_error(admCfg.GetAdminConfig(&m_connection));
  return Update(&admCfg, false);
}

// ---- COperationMap -------------------------------------------------------------

COperationMap::COperationMap(XMLDOMNodeRdr& node) : CRequestElemMap(node) {
  // For this class appears holds the child's "name" attribute, the method name, and signature its
  // text. Update relies on appears to find the child again.
  auto children = node.GetchildNodes();
  ForEachNode(children.get(), [&](XMLDOMNodeRdr& child) {
    STokenRule item;
    child.a2str("name", item.appears);
    child.a2str("weight", item.weight);
    child.a2str("notify", item.notify);
    child.a2str("FtMask", item.FtMask);
    child.a2str("exeptions", item.exeptions);
    if (item.notify.empty()) item.notify = "yes";
    ReadDefault(child, "auto_block_ip", item.auto_block_ip, "no");
    child.a2str("release_hours", item.release_hours);
    item.signature = child.get_text().str();
    items.push_back(std::move(item));
  });
}

long COperationMap::Update(CIDSAdminConfig* admCfg, bool merge) {
  // A merge leaves the stored method settings as they are and reports success without touching the
  // document.
  if (merge) return 0;
  return Guarded("COperationMap::Update", [&]() -> long {
    auto node = XMLDOMNodeRdr::GetEventNode(admCfg, _bstr_t(rawname), IsAllowMap());
    if (!node) return S_FALSE;
    node->SetAttribValue(_bstr_t("description"), _bstr_t(description));
    // Children are updated in place, matched by name. An item whose child is gone is skipped, no
    // child is added or removed, and the signature text is not written.
    for (const auto& item : items) {
      auto child = node->GetChildNodeByName(_bstr_t(item.appears));
      if (!child) continue;
      child->SetAttribValue(_bstr_t("weight"), _bstr_t(item.weight));
      child->SetAttribValue(_bstr_t("notify"), _bstr_t(item.notify));
      child->SetAttribValue(_bstr_t("auto_block_ip"), _bstr_t(item.auto_block_ip));
      child->SetAttribValue(_bstr_t("release_hours"), _bstr_t(item.release_hours));
      child->SetAttribValue(_bstr_t("FtMask"), _bstr_t(item.FtMask));
      child->SetAttribValue(_bstr_t("exeptions"), _bstr_t(item.exeptions));
    }
    return admCfg->Save();
  });
}

const std::set<std::string>& COperationMap::GetOWAMethods() {
  static const std::set<std::string> methods{
      "delete",     "bmove", "bdelete", "search", "propfind",  "proppatch",   "mkcol",
      "bcopy",      "bpropfind", "bproppatch", "copy", "lock", "move",        "notify",
      "poll",       "subscribe", "unsubscribe", "x-ms-enumatts", "unlock"};
  return methods;
}

// The item's name is lower-cased before the lookup, so entries in the method set must be lower
// case. With allowed false, "PROPFIND" is found as "propfind" and gets "255", while "GET" is not
// in the set and keeps its weight.
void COperationMap::ApplyOWAMethods(SMap& map, bool allowed) {
  const auto& methods = GetOWAMethods();
  for (auto& item : map.items)
    if (methods.contains(qm::AsciiToLower(item.appears))) item.weight = allowed ? "1" : "255";
}

// Items outside the method set are ignored, so a map with none of the listed methods counts as
// allowed.
bool COperationMap::CheckOWAMethods(const SMap& map) {
  const auto& methods = GetOWAMethods();
  for (const auto& item : map.items)
    if (methods.contains(qm::AsciiToLower(item.appears)) && !qm::EqualsNoCase(item.weight, "1"))
      return false;
  return true;
}

// ---- CTargetMap ----------------------------------------------------------------

CTargetMap::CTargetMap(XMLDOMNodeRdr& node) : CRequestElemMap(node) {
  // Here appears holds the child's element name, not a position in the request. That name later
  // tells Update whether the item is a "Token" to be rebuilt or a value element whose text is set.
  auto children = node.GetchildNodes();
  ForEachNode(children.get(), [&](XMLDOMNodeRdr& child) {
    STokenRule item;
    item.appears = child.get_nodeName().str();
    item.signature = child.get_text().str();
    // Other elements carry just their text; their remaining fields keep the STokenRule defaults.
    if (item.appears == "Token") {
      child.a2str("weight", item.weight);
      child.a2str("auto_block_ip", item.auto_block_ip);
      child.a2str("release_hours", item.release_hours);
      child.a2str("notify", item.notify);
      child.a2str("FtMask", item.FtMask);
      child.a2str("exeptions", item.exeptions);
    }
    items.push_back(std::move(item));
  });
}

// Token children are removed and added anew from the items, which is how deletions and reordering
// reach the document; value elements stay and get new text. A merge does nothing and returns 0.
long CTargetMap::Update(CIDSAdminConfig* admCfg, bool merge) {
  if (merge) return 0;
  return Guarded("CTargetMap::Update", [&]() -> long {
    auto node = XMLDOMNodeRdr::GetEventNode(admCfg, _bstr_t(rawname), IsAllowMap());
    if (!node) return S_FALSE;
    node->SetAttribValue(_bstr_t("description"), _bstr_t(description));
    node->SetAttribValue(_bstr_t("notify"), _bstr_t(notify));
    node->SetAttribValue(_bstr_t("enable"), _bstr_t(enable));
    node->SetAttribValue(_bstr_t("auto_block_ip"), _bstr_t(auto_block_ip));
    node->SetAttribValue(_bstr_t("release_hours"), _bstr_t(release_hours));
    // From here until the last token is added the Event is incomplete, so each failure has to go
    // through DropEditingCopy instead of returning directly.
    if (const HRESULT hr = node->RemoveChildren("Token"); FAILED(hr))
      return DropEditingCopy(admCfg, hr);
    for (const auto& item : items) {
      // A value element that is not in the document is skipped, not created.
      if (item.appears != "Token") {
        if (auto value = node->selectSingleNode(_bstr_t(item.appears)))
          value->put_text(_bstr_t(item.signature));
        continue;
      }
      // The position is fixed to "anywhere" because appears already holds the element name "Token"
      // in this class.
      const HRESULT hr = node->AddRequestTargetElement(
          "Token", item.signature, "anywhere", item.weight, item.exeptions, item.notify,
          item.auto_block_ip, item.release_hours, item.FtMask);
      if (FAILED(hr)) return DropEditingCopy(admCfg, hr);
    }
    // The result of Save is kept so that the ResetEA call after it cannot change what the caller
    // sees.
    const HRESULT saved = admCfg->Save();
    admCfg->ResetEA(0);
    return saved;
  });
}

bool CTargetMap::FindItem(std::size_t& index, const std::string& signature,
                          const std::string& appears) const {
  return FindIn(*this, index, signature, appears);
}

void CTargetMap::RemoveItems(const std::string& signature, const std::string& appears) {
  RemoveFrom(*this, signature, appears);
}

// The item's allow flag comes from the map it joins, not from the caller. For Update to write the
// item as a token, appears must be exactly "Token".
void CTargetMap::AddItem(const std::string& signature, const std::string& appears,
                         const std::string& weight, const std::string& exeptions,
                         const std::string& notify, const std::string& ftMask, bool removeFirst) {
  AddTo(*this, IsAllowMap(), signature, appears, weight, exeptions, notify, ftMask, removeFirst);
}

// ---- CTargetRollupPenalty ------------------------------------------------------

CTargetRollupPenalty::CTargetRollupPenalty(XMLDOMNodeRdr& node, int tokenKind,
                                           bool withFrequencyChild)
    : CRequestElemMap(node), m_tokenKind(tokenKind) {
  // The element name must be set before LoadData, which selects children by it; an unknown kind is
  // read as "Token".
  switch (tokenKind) {
    case kTokenAllow:
      m_tokenElement = "TokenAllow";
      break;
    case kTokenURL:
      m_tokenElement = "TokenURL";
      break;
    default:
      m_tokenElement = "Token";
      break;
  }
  LoadData(node);
  // The frequency map reads the same Event node for its "TokenURL" children, and its own false
  // flag ends the recursion. m_isAllow is still false during construction, so a "Target" from the
  // allow list gets this child too, and AttachAllowMap removes it.
  if (tokenKind == kToken && withFrequencyChild && !IsAllowMap())
    m_frequency = std::make_unique<CTargetRollupPenalty>(node, kTokenURL, false);
}

void CTargetRollupPenalty::LoadData(XMLDOMNodeRdr& node) {
  auto list = node.selectNodes(m_tokenElement);
  // Clearing first lets LoadData be called again on the same map without doubling its items.
  items.clear();
  ForEachNode(list.get(), [&](XMLDOMNodeRdr& element) {
    STokenRule item;
    element.a2str("appears", item.appears);
    element.a2str("weight", item.weight);
    element.a2str("exeptions", item.exeptions);
    element.a2str("FtMask", item.FtMask);
    ReadDefault(element, "notify", item.notify, "yes");
    ReadDefault(element, "auto_block_ip", item.auto_block_ip, "no");
    element.a2str("release_hours", item.release_hours);
    item.signature = element.get_text().str();
    items.push_back(std::move(item));
  });
  // An Event without "TokenURL" children gets one catch-all item, so the frequency list is not
  // empty after a load. It is an ordinary item from then on, and the next Update writes it to the
  // document.
  if (m_tokenKind == kTokenURL && items.empty()) {
    STokenRule any;
    any.signature = "*any_target_pages*";
    any.weight = "0:0:no";
    any.auto_block_ip = "yes";
    items.push_back(std::move(any));
  }
}

// Rewrites the children named m_tokenElement from the items, then lets the frequency child do the
// same for its own element. With merge set, the stored "Token" items are first folded into this
// map, so the map in memory holds the combined list afterwards.
long CTargetRollupPenalty::Update(CIDSAdminConfig* admCfg, bool merge) {
  return Guarded("CTargetRollupPenalty::Update", [&]() -> long {
    auto node = XMLDOMNodeRdr::GetEventNode(admCfg, _bstr_t(rawname), IsAllowMap());
    if (!node) return S_FALSE;
    node->SetAttribValue(_bstr_t("description"), _bstr_t(description));
    if (merge) {
      // The stored items have to be read before RemoveChildren below takes them out of the node.
      CTargetRollupPenalty live(*node, kToken, true);
      // For a key in both lists the map's weight wins, but exeptions and notify come from the
      // document. Matched entries leave live, so what remains there is unknown to this map. With A
      // in the map and A, B stored, A is updated and dropped from live, then B is appended, giving
      // A, B.
      for (auto& item : items) {
        std::size_t at = 0;
        if (live.FindItem(at, item.signature, item.appears)) {
          item.exeptions = live.items[at].exeptions;
          item.notify = live.items[at].notify;
          live.RemoveItems(item.signature, item.appears);
        }
      }
      // No removal is needed before adding, as every key the map already had was taken out of live
      // above.
      for (const auto& kept : live.items)
        AddItem(kept.signature, kept.appears, kept.weight, kept.exeptions, kept.notify,
                kept.FtMask, false);
    }
    // Only this map's element name is removed, so rewriting "Token" leaves the "TokenURL" children
    // for the frequency map to handle.
    if (const HRESULT hr = node->RemoveChildren(m_tokenElement); FAILED(hr))
      return DropEditingCopy(admCfg, hr);
    for (const auto& item : items) {
      const HRESULT hr = node->AddRequestTargetElement(
          m_tokenElement, item.signature, item.appears, item.weight, item.exeptions, item.notify,
          item.auto_block_ip, item.release_hours, item.FtMask);
      if (FAILED(hr)) return DropEditingCopy(admCfg, hr);
    }
    // The child finds the same Event, rewrites its "TokenURL" children and saves by itself. It
    // gets merge false even during a merge, so its items replace the stored ones.
    if (m_frequency) {
      // A failure there has already dropped the editing copy (or its Save
      // failed): saving here would store nothing of this map.
      if (const HRESULT hr = m_frequency->Update(admCfg, false); FAILED(hr)) return hr;
    }
    return admCfg->Save();
  });
}

// Marks the map as an allow map and takes ownership; an allow child attached earlier is freed.
long CTargetRollupPenalty::AttachAllowMap(std::unique_ptr<CRequestElemMap> allowMap) {
  if (!allowMap) return 0;
  // The flag makes the map's Update look for its Event in the allow list and sets the allow flag
  // on items added later.
  allowMap->m_isAllow = true;
  // Without its frequency child the allow map's Update writes just its own tokens, no "TokenURL"
  // children.
  if (auto* rollup = dynamic_cast<CTargetRollupPenalty*>(allowMap.get()))
    rollup->m_frequency.reset();
  m_allowMap = std::move(allowMap);
  return 0;
}

// A main map passes the switch to its allow child and stops; the edit itself happens in the map
// marked as allow. Without an allow child nothing changes.
void CTargetRollupPenalty::SetOWAMode(bool allowed) {
  if (m_allowMap) m_allowMap->SetOWAMode(allowed);
  if (!IsAllowMap()) return;
  // The mask "78" is 2 + 4 + 8 + 64, that is FtGet, FtPost, FtCookie and FtHttps. Removing first
  // keeps a single ".eml" item however often the mode is switched on. Switching it off removes any
  // item with that key, whoever added it.
  if (allowed)
    AddItem(".eml", "right", "65535", "", "", "78", true);
  else
    RemoveItems(".eml", "right");
}

bool CTargetRollupPenalty::FindItem(std::size_t& index, const std::string& signature,
                                    const std::string& appears) const {
  return FindIn(*this, index, signature, appears);
}

void CTargetRollupPenalty::RemoveItems(const std::string& signature, const std::string& appears) {
  RemoveFrom(*this, signature, appears);
}

void CTargetRollupPenalty::AddItem(const std::string& signature, const std::string& appears,
                                   const std::string& weight, const std::string& exeptions,
                                   const std::string& notify, const std::string& ftMask,
                                   bool removeFirst) {
  AddTo(*this, IsAllowMap(), signature, appears, weight, exeptions, notify, ftMask, removeFirst);
}

// Changes the weight of all items with the key and adds none when there is no match.
void CTargetRollupPenalty::SetItemWeight(const std::string& signature, const std::string& appears,
                                         bool deny) {
  for (auto& item : items)
    if (qm::EqualsNoCase(item.signature, signature) && qm::EqualsNoCase(item.appears, appears))
      item.weight = deny ? "65535" : "1";
}

// ---- CHeaderRollupPenalty ------------------------------------------------------

CHeaderRollupPenalty::CHeaderRollupPenalty(XMLDOMNodeRdr& node)
    : CTargetRollupPenalty(node, kToken, false) {}

// Drops the offered map, undoing the base class's behaviour, so a "Header" map has no allow child
// for UpdateAllowMap to write.
long CHeaderRollupPenalty::AttachAllowMap(std::unique_ptr<CRequestElemMap>) { return 0; }

// The rule may be stored with or without the space after the colon, and matching compares the
// whole text, so both spellings are set. Allowed means deny is false, which gives weight "1"; a
// rule that is absent is not created.
void CHeaderRollupPenalty::SetOWAMode(bool allowed) {
  SetItemWeight("Translate: f", "anywhere", !allowed);
  SetItemWeight("Translate:f", "anywhere", !allowed);
}

// ---- free functions ------------------------------------------------------------

std::string DenyToWeight(const std::string& deny) { return deny == "yes" ? "65535" : "1"; }

// Not an exact inverse of DenyToWeight: "255" becomes "yes", which converts back to "65535". An
// empty weight also reads as "yes".
std::string WeightToDeny(const std::string& weight) { return weight == "1" ? "no" : "yes"; }

// An unknown rawname still gets a plain map, so the Event can be listed and its description
// edited, but its child elements are not loaded.
std::unique_ptr<CRequestElemMap> CreateElemMap(XMLDOMNodeRdr& node) {
  std::string rawname;
  node.a2str("rawname", rawname);
  if (rawname == "Operation") return std::make_unique<COperationMap>(node);
  if (rawname == "Parameters" || rawname == "ProcessingTime" || rawname == "BytesRecvd" ||
      rawname == "BytesSent")
    return std::make_unique<CTargetMap>(node);
  if (rawname == "Target")
    return std::make_unique<CTargetRollupPenalty>(node, CTargetRollupPenalty::kToken, true);
  if (rawname == "Header") return std::make_unique<CHeaderRollupPenalty>(node);
  return std::make_unique<CRequestElemMap>(node);
}

}  // namespace RequestElemMap

// ---- CRequest ------------------------------------------------------------------

using RequestElemMap::CRequestElemMap;

namespace {

bool IsOneOfFour(const std::string& rawname) {
  return rawname == "Operation" || rawname == "Target" || rawname == "Header" ||
         rawname == "Parameters";
}

}  // namespace

// The connection is borrowed, not owned, and must outlive the calls to GetTotalRecords. A null
// pointer is accepted and makes that call return 0.
CRequest::CRequest(CIDSAdminConfig* admCfg, bool onlyFour)
    : m_admCfg(admCfg), m_onlyFour(onlyFour) {}

// Loads in two passes, the main list first, because a map from the allow list can be attached only
// to a main map that already exists.
int CRequest::GetTotalRecords(const std::string& path) {
  if (!m_admCfg) return 0;
  // A rules file is loaded in place of the running document; whatever
  // happens, the service goes back to the running document afterwards.
  const auto restore = [&] {
    if (!path.empty()) m_admCfg->NewModel("", false);
  };
  try {
    if (FAILED(m_admCfg->NewModel(path, false))) {
      restore();
      return 0;
    }
    auto events = XMLDOMNodeListRdr::GetEventNodes(m_admCfg, false);
    if (!events) {
      restore();
      return 0;
    }
    // A document that fails to load, or has no event list, returns above this line and leaves the
    // maps of an earlier load in place.
    Clear();
    // Reads the rawname out for the caller and tells whether the Event passes the m_onlyFour
    // filter; both passes use it, so they select alike.
    const auto take = [&](XMLDOMNodeRdr& node, std::string& rawname) {
      node.a2str("rawname", rawname);
      return !m_onlyFour || IsOneOfFour(rawname);
    };
    RequestElemMap::ForEachNode(events.get(), [&](XMLDOMNodeRdr& node) {
      std::string rawname;
      if (take(node, rawname)) m_maps.push_back(RequestElemMap::CreateElemMap(node));
    });
    auto allowEvents = XMLDOMNodeListRdr::GetEventNodes(m_admCfg, true);
    if (!allowEvents) {
      restore();
      return 0;
    }
    const std::size_t mains = m_maps.size();
    RequestElemMap::ForEachNode(allowEvents.get(), [&](XMLDOMNodeRdr& node) {
      std::string rawname;
      if (!take(node, rawname)) return;
      // The first main map with exactly this rawname is offered the allow map; with no such map
      // the allow Event is left out. Of the classes CreateElemMap builds, only the "Target" map
      // keeps what it is offered.
      for (std::size_t i = 0; i < mains; ++i) {
        if (m_maps[i]->rawname == rawname) {
          m_maps[i]->AttachAllowMap(RequestElemMap::CreateElemMap(node));
          return;
        }
      }
    });
    // The maps hold copies of the texts, not nodes, so they stay usable after the service goes
    // back to the running document.
    restore();
    return static_cast<int>(m_maps.size());
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CRequest::GetTotalRecords() error 0x%x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
  } catch (const std::bad_alloc&) {
    g_Logger.logEvent(ProLogger::eError, "CRequest::GetTotalRecords() error 0x%x %s",
                      static_cast<unsigned>(E_OUTOFMEMORY), "Out of memory");
  }
  // An exception may have come in the middle of either pass, so the partly built collection is
  // emptied to agree with the returned 0.
  Clear();
  restore();
  return 0;
}

// Each map saves for itself, so one failure does not undo the maps stored before it, and the loop
// goes on with the rest. The return value is the number of maps even after failures;
// LastUpdateResult has to be checked.
int CRequest::Update(CIDSAdminConfig* admCfg, bool merge) {
  m_lastUpdate = S_OK;
  const auto note = [&](HRESULT hr) {
    // Only the first failure is kept. S_FALSE, returned when an Event node was not found, is a
    // success code and is not recorded.
    if (FAILED(hr) && m_lastUpdate == S_OK) m_lastUpdate = hr;
  };
  for (const auto& map : m_maps) {
    note(map->Update(admCfg, merge));
    note(map->UpdateAllowMap(admCfg, merge));
  }
  return static_cast<int>(m_maps.size());
}

// Changes the maps in memory; the switch reaches the service with a later Update.
int CRequest::SetOWAMode(bool allowed) {
  for (const auto& map : m_maps) map->SetOWAMode(allowed);
  return static_cast<int>(m_maps.size());
}

// Among the classes built by CreateElemMap only COperationMap can answer false, so the method
// weights decide the result. An empty collection gives true.
bool CRequest::IsOWAMode() {
  return std::all_of(m_maps.begin(), m_maps.end(), [](const auto& map) { return map->IsOWAMode(); });
}

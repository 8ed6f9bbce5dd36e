#include "Common/rules/CMappingModel.h"

#include <cstdio>

#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/ClientModelProxy.h"
#include "Common/rules/internal/model_text.h"
#include "Common/rules/rules_values.h"
#include "platform/base/paths.h"
#include "platform/base/text.h"

using rules::internal::QuotedKey;
using rules::internal::U8;

namespace {

unsigned Addr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

std::string DefaultPath() { return qm::ModuleFolder() + "/MappingRules.xml"; }

const char* kExcludeSets = "/FSMappingRules/ExcludeSets";

// The methods the older Operation event lacks, appended by the upgrade.
constexpr const char* kUpgradeMethods[] = {
    "BCopy",  "BPropfind", "BProppatch", "Copy",   "Lock",        "Move",
    "Notify", "Poll",      "Subscribe",  "Unlock", "Unsubscribe", "X-ms-enumatts",
};

}  // namespace

// ------------------------------------------------------------ construction

CMappingModel::CMappingModel(BSTR* textHolder) : m_textHolder(textHolder) {
  std::string text = textHolder ? qm::BstrToUtf8(*textHolder) : std::string();
  OpenRunningSystem(textHolder ? &text : nullptr);
}

CMappingModel::CMappingModel(std::u16string* textHolder) : m_wideHolder(textHolder) {
  std::string text = textHolder ? qm::Utf16ToUtf8(*textHolder) : std::string();
  OpenRunningSystem(textHolder ? &text : nullptr);
}

CMappingModel::CMappingModel(std::nullptr_t) { OpenRunningSystem(nullptr); }

void CMappingModel::OpenRunningSystem(const std::string* holderText) {
  InitDocument();
  m_path = DefaultPath();
  if (holderText) {
    // The caller's text: a text that does not load leaves the document empty,
    // and the parser's reason stays readable through Document().parseError().
    if (!m_doc.loadXML(*holderText)) {
      const qm::xml::ParseError& e = m_doc.parseError();
      g_Logger.logEvent(ProLogger::eError,
                        "CMappingModel::CMappingModel() ERROR: unable to load xml with errorcode "
                        "%d, %s",
                        static_cast<int>(e.errorCode), e.reason.c_str());
    }
  } else if (!SyncOperation(false)) {
    g_Logger.logEvent(ProLogger::eError, "CMappingModel::CMappingModel() unable to load");
  }
  Update();
}

CMappingModel::CMappingModel(const char* path, bool bUpdate, uint32_t sourceFlags)
    : m_flags(sourceFlags) {
  InitDocument();
  m_path = path && *path ? std::string(path) : DefaultPath();
  if (!SyncOperation(false))
    g_Logger.logEvent(ProLogger::eError, "CMappingModel::CMappingModel(bUpdate=%d) unable to load",
                      bUpdate ? 1 : 0);
  if (bUpdate) Update();
}

CMappingModel::~CMappingModel() = default;

void CMappingModel::InitDocument() {
  // The DOM is synchronous and always speaks XPath; nothing to switch here.
  m_doc = qm::xml::Document();
}

// ------------------------------------------------------------ storage

bool CMappingModel::Save() {
  g_Logger.debug("CMappingModel::Save(%#x)", Addr(this));
  return SyncOperation(true);
}

bool CMappingModel::SyncOperation(bool bSave) {
  g_Logger.debug("CMappingModel::SyncOperation(bSave=%d)", bSave ? 1 : 0);
  return bSave ? Save_raw() : Load_raw();
}

bool CMappingModel::Load_raw() {
  if (m_flags == 0) return SUCCEEDED(ComSerialize(0));
  if (!(m_flags & kLoadFromFile)) return true;
  if (m_doc.load(m_path)) return true;
  const qm::xml::ParseError& e = m_doc.parseError();
  g_Logger.logEvent(ProLogger::eError,
                    "CMappingModel::Load_raw() ERROR: unable to load xml with errorcode %d, %s",
                    static_cast<int>(e.errorCode), e.reason.c_str());
  return false;
}

bool CMappingModel::Save_raw() {
  if (!m_doc.hasChildNodes()) {
    g_Logger.logEvent(ProLogger::eError, "***CMappingModel::Save_raw(): save skipped");
    return false;
  }
  if (m_flags == 0) return SUCCEEDED(ComSerialize(1));
  if (m_flags & kSaveToFile) {
    m_doc.save(m_path);  // a failure is a COM error out of here
    return true;
  }
  g_Logger.logEvent(ProLogger::eInformation, "CMappingModel::Save_raw() write skipped");
  return true;
}

HRESULT CMappingModel::ComSerialize(unsigned bSave) {
  try {
    if (bSave) {
      std::string text = m_doc.xml();
      if (m_textHolder) {
        BSTR fresh = qm::AllocBstr(text);
        SysFreeString(*m_textHolder);
        *m_textHolder = fresh;
        return S_OK;
      }
      if (m_wideHolder) {
        *m_wideHolder = qm::Utf8ToUtf16(text);
        return S_OK;
      }
      return threadComSaver(text);
    }
    std::string text;
    HRESULT hr = threadComLoader(&text);
    m_doc.loadXML(text);
    return hr;
  } catch (const _com_error& e) {
    g_Logger.debug("CMappingModel::ComSerialize(%u) error(%x) %s", bSave,
                   static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

HRESULT threadComSaver(const std::string& text) {
  try {
    checkHR_error(ClientModelProxy::PutModel(text));
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(
        ProLogger::eError,
        "CMappingModel::threadComSaver() ERROR: unable to strart DCOM with errorcode 0x%x %s",
        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

HRESULT threadComLoader(std::string* text) {
  g_Logger.debug("CMappingModel::threadComLoader() started");
  g_Logger.debug("CMappingModel::threadComLoader() COM Initialized");
  try {
    checkHR_error(ClientModelProxy::GetModel(*text));
  } catch (const _com_error& e) {
    g_Logger.logEvent(
        ProLogger::eError,
        "CMappingModel::threadComLoader() ERROR: unable to strart DCOM with errorcode 0x%x %s",
        static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
  g_Logger.debug("CMappingModel::threadComLoader() Method succeeded");
  return S_OK;
}

// ------------------------------------------------------------ queries

CMappingModel::Node CMappingModel::SelectNode(const std::string& xpath) {
  return m_doc.selectSingleNode(xpath);
}

CMappingModel::Node CMappingModel::GetEventNode(const char16_t* rawname, bool allow) {
  std::string xpath = allow ? "/FSMappingRules/AllowEvents/Event[@rawname="
                            : "/FSMappingRules/Events/Event[@rawname=";
  return SelectNode(xpath + QuotedKey(U8(rawname)) + "]");
}

CMappingModel::NodeList CMappingModel::GetEventNodes(bool allow) {
  return m_doc.selectNodes(allow ? "/FSMappingRules/AllowEvents/Event"
                                 : "/FSMappingRules/Events/Event");
}

CMappingModel::Node CMappingModel::GetClassifierNode(const char16_t* name) {
  return SelectNode("/FSMappingRules/Classifiers/Classifier[@name=" + QuotedKey(U8(name)) + "]");
}

CMappingModel::Node CMappingModel::GetPreferenceNode(const char16_t* name) {
  std::string n = U8(name);
  // The name is a path step: only name characters may reach the query.
  bool plain = !n.empty();
  for (char c : n)
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-' || c == '.');
  check_error(plain, E_INVALIDARG);
  return SelectNode("/FSMappingRules/Preferences/" + n);
}

CMappingModel::NodeList CMappingModel::GetExcludeSetsNodes() {
  return m_doc.selectNodes("/FSMappingRules/ExcludeSets/ExcludeSet");
}

CMappingModel::Node CMappingModel::GetExcludeSetNode(const char16_t* id) {
  return SelectNode("/FSMappingRules/ExcludeSets/ExcludeSet[@id=" + QuotedKey(U8(id)) + "]");
}

bool CMappingModel::GetExcludeSetNameByID(const char16_t* id, std::string& name) {
  name.clear();
  if (!id) return false;
  Node set = GetExcludeSetNode(id);
  if (!set) return false;
  name = set.getAttribute("name").value_or("");
  return true;
}

bool CMappingModel::GetEventElementName(int32_t index, std::u16string& name, bool allow) {
  if (index < 0) return false;
  NodeList events = GetEventNodes(allow);
  int64_t position = 0;
  while (Node e = events.nextNode()) {
    if (position == index) {
      name = qm::Utf8ToUtf16(e.getAttribute("rawname").value_or(""));
      return true;
    }
    position += rules::ReadNumber(e.getAttribute("dim").value_or(""));
  }
  return false;
}

bool CMappingModel::GetAttribute(const Node& node, const char16_t* name, std::u16string& value) {
  value = qm::Utf8ToUtf16(node.getAttribute(U8(name)).value_or(""));
  return true;
}

CMappingModel::Node CMappingModel::CreateElement(const char16_t* name) {
  return m_doc.createElement(U8(name));
}

// ------------------------------------------------------------ builders

void CMappingModel::SetAttribute(const char* name, const char* value) {
  if (!value || !*value) return;
  m_scratchAttribute = m_doc.createAttribute(name ? name : "");
  m_scratchAttribute.put_text(value);
  m_currentElement.setAttributeNode(m_scratchAttribute);
  m_scratchAttribute = Node();
}

void CMappingModel::SetAttributeW(const char* name, const char16_t* value) {
  if (!value || !*value) return;
  std::string v = U8(value);
  SetAttribute(name, v.c_str());
}

void CMappingModel::AddEventElement(std::string_view rawname, std::string_view dim,
                                    std::string_view map, std::string_view description) {
  m_currentElement = m_doc.createElement("Event");
  m_container.appendChild(m_currentElement);
  std::string raw(rawname), d(dim), m(map), desc(description);
  SetAttribute("rawname", raw.c_str());
  SetAttribute("mappedname", raw.c_str());
  SetAttribute("dim", d.c_str());
  SetAttribute("map", m.c_str());
  SetAttribute("description", desc.c_str());
}

void CMappingModel::AddEventParam(std::string_view name, std::string_view text) {
  m_currentItem = m_doc.createElement(name);
  m_currentElement.appendChild(m_currentItem);
  m_currentItem.put_text(text);
}

void CMappingModel::AddVectorItem(std::string_view tag, std::string_view name,
                                  std::string_view weight) {
  m_currentItem = m_doc.createElement(tag);
  m_itemParent.appendChild(m_currentItem);
  m_currentElement = m_currentItem;
  std::string n(name), w(weight);
  SetAttribute("name", n.c_str());
  SetAttribute("weight", w.c_str());
}

void CMappingModel::AddTokenItem(std::string_view tag, std::string_view signature,
                                 std::string_view weight, std::string_view appears) {
  m_currentItem = m_doc.createElement(tag);
  m_itemParent.appendChild(m_currentItem);
  m_currentElement = m_currentItem;
  std::string w(weight), a(appears);
  SetAttribute("weight", w.c_str());
  SetAttribute("appears", a.c_str());
  m_currentItem.put_text(signature);
}

void CMappingModel::AddParamToken(std::string_view signature, std::string_view weight,
                                  std::string_view appears, bool notify, bool autoBlock) {
  AddTokenItem("Token", signature, weight, appears);
  SetAttribute("notify", notify ? "yes" : "no");
  SetAttribute("auto_block_ip", autoBlock ? "yes" : "no");
}

void CMappingModel::RemoveChildren(std::string_view xpath) {
  RemoveAllChildren(m_doc.selectSingleNode(xpath));
}

void CMappingModel::RemoveAllChildren(Node node) {
  if (!node) return;
  while (Node child = node.firstChild()) node.removeChild(child);
}

void CMappingModel::ReleaseCursor() {
  m_currentItem = Node();
  m_itemParent = Node();
  m_currentElement = Node();
  m_container = Node();
}

// ------------------------------------------------------------ address sets

void CMappingModel::AppendRange(Node set, const ASRange::CRange& range, const std::string& setId) {
  const bool blocked = qm::EqualsNoCase(setId, "blocked");
  const bool timed = blocked || qm::EqualsNoCase(setId, "prevblocked");
  Node r = set.appendChild(m_doc.createElement("Range"));
  auto child = [&](const char* name, const std::string& value) {
    Node c = r.appendChild(m_doc.createElement(name));
    c.put_text(value);
  };
  child("Start", range.GetStartText());
  child("End", range.GetEndText());
  if (timed) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d",
                  static_cast<int32_t>(static_cast<uint32_t>(range.put_time)));
    child("put_time", buf);
    std::snprintf(buf, sizeof buf, "%d", range.release_hours);
    child("release_hours", buf);
  }
  if (blocked) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", range.notify);
    child("notify", buf);
  }
}

CMappingModel::Node CMappingModel::AddExcludeSet(const char* id, const char* name,
                                                 const char* description,
                                                 const std::vector<ASRange::CRange>& ranges) {
  Node sets = m_doc.selectSingleNode(kExcludeSets);
  if (!sets) return Node();
  std::string setId = id && *id ? std::string(id) : std::string();
  check_error(setId.size() <= rules::internal::kMaxIdLength, E_INVALIDARG);
  m_currentElement = m_doc.createElement("ExcludeSet");
  sets.appendChild(m_currentElement);
  SetAttribute("name", name);
  SetAttribute("description", description);
  if (setId.empty()) setId = rules::internal::NewGeneratedId();
  SetAttribute("id", setId.c_str());
  for (const ASRange::CRange& range : ranges) AppendRange(m_currentElement, range, setId);
  return m_currentElement;
}

bool CMappingModel::AddExcludeSet(const char* name, const char* description,
                                  const std::vector<ASRange::CRange>& ranges) {
  g_Logger.debug("CMappingModel::AddExcludeSet(%#x)", Addr(this));
  if (!AddExcludeSet(nullptr, name, description, ranges)) return false;
  return Save();
}

bool CMappingModel::AddExcludeSetWithID(const char* id, const char* name, const char* description,
                                        const std::vector<ASRange::CRange>& ranges) {
  g_Logger.debug("CMappingModel::AddExcludeSetWithID(%#x)", Addr(this));
  if (!AddExcludeSet(id, name, description, ranges)) return false;
  return Save();
}

CMappingModel::Node CMappingModel::AddNewAttribute(const char16_t* name, const char16_t* value) {
  check_error(name && value, E_POINTER);
  Node attr = m_doc.createAttribute(U8(name));
  if (attr) attr.put_text(U8(value));
  return attr;
}

// ------------------------------------------------------------ upgrade

bool CMappingModel::UpgradeOperation(bool allow) {
  Node op = GetEventNode(u"Operation", allow);
  if (!op || op.getAttribute("dim").value_or("") != "15") return false;
  Node dim = AddNewAttribute(u"dim", u"27");
  check_error(static_cast<bool>(dim), E_FAIL);
  op.setAttributeNode(dim);
  NodeList children = op.childNodes();
  while (Node c = children.nextNode()) {
    if (c.nodeName() == "Deny") {
      op.removeChild(c);
      break;
    }
  }
  const char* weight = allow ? "1" : "255";
  m_itemParent = op;
  for (const char* method : kUpgradeMethods) AddVectorItem("Allow", method, weight);
  AddVectorItem("Deny", "Unknown", weight);
  return true;
}

void CMappingModel::Update() {
  g_Logger.debug("CMappingModel::Update(%#x)", Addr(this));
  bool changed = false;
  try {
    if (!m_doc.selectSingleNode("/FSMappingRules/AllowEvents")) {
      Node root = m_doc.selectSingleNode("/FSMappingRules");
      if (root) {
        root.appendChild(m_doc.createElement("AllowEvents"));
        RestoreAllow();
        RestoreClassifiers(true);
        changed = true;
      }
    }
    if (!GetExcludeSetNode(u"prevblocked")) {
      AddExcludeSetWithID("prevblocked", "Previously Blocked", "Previously IP Blocked Addresses",
                          {});
      changed = true;
    }
    UpgradeOperation(false);  // redone in memory at each opening; not a change by itself
    if (UpgradeOperation(true)) {
      RestoreClassifiers(false);
      changed = true;
    }
  } catch (const _com_error& e) {
    changed = false;
    g_Logger.debug("CMappingModel::Update() 0x%x %s", static_cast<unsigned>(e.Error()),
                   qm::ComErrorText(e).c_str());
  }
  if (changed) Save();
}

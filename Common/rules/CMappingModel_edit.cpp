// Editing operations: address sets, classifier rules, rule items, import and
// export of a whole document.
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"
#include "Common/rules/CMappingModel.h"
#include "Common/rules/internal/model_text.h"

using rules::internal::QuotedKey;
using rules::internal::U8;

namespace {

unsigned Addr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

std::string ClassifierPath(bool allow) {
  return allow ? "/FSMappingRules/Classifiers/Classifier[@name=\"AllowRaw\"]"
               : "/FSMappingRules/Classifiers/Classifier[@name=\"Raw\"]";
}

std::string RulePath(bool allow, const char16_t* id) {
  return ClassifierPath(allow) + "/Element[@id=" + QuotedKey(U8(id)) + "]";
}

}  // namespace

// ------------------------------------------------------------ address sets

HRESULT CMappingModel::SetExcludeSet(const char* id, const char* name, const char* description,
                                     const std::vector<ASRange::CRange>& ranges) {
  g_Logger.debug("CMappingModel::SetExcludeSet(%#x)", Addr(this));
  std::string key = id ? id : "";
  Node old =
      m_doc.selectSingleNode("/FSMappingRules/ExcludeSets/ExcludeSet[@id=" + QuotedKey(key) + "]");
  check_error(static_cast<bool>(old), E_FAIL);
  Node sets = m_doc.selectSingleNode("/FSMappingRules/ExcludeSets");
  check_error(static_cast<bool>(sets), E_FAIL);
  Node fresh = AddExcludeSet(key.c_str(), name, description, ranges);
  sets.replaceChild(fresh, old);
  Save();
  return S_OK;
}

HRESULT CMappingModel::DeleteExcludeSet(int32_t index) {
  g_Logger.debug("CMappingModel::DeleteExcludeSet(%#x)", Addr(this));
  Node sets = m_doc.selectSingleNode("/FSMappingRules/ExcludeSets");
  if (sets && index >= 0) {
    // Past the last child there is no node: the removal raises E_POINTER.
    sets.removeChild(sets.childNodes().item(index));
    Save();
  }
  return S_OK;
}

// ------------------------------------------------------------ classifier rules

CMappingModel::Node CMappingModel::AddClassifier(const char16_t* id, const char16_t* index,
                                                 const char16_t* range, const char16_t* threshold,
                                                 const char16_t* excludeSet, bool allow) {
  Node classifier = m_doc.selectSingleNode(ClassifierPath(allow));
  check_error(static_cast<bool>(classifier), E_POINTER);
  std::string ruleId = U8(id);
  check_error(ruleId.size() <= rules::internal::kMaxIdLength, E_INVALIDARG);
  if (ruleId.empty()) ruleId = rules::internal::NewGeneratedId();
  m_currentElement = m_doc.createElement("Element");
  classifier.appendChild(m_currentElement);
  SetAttribute("id", ruleId.c_str());
  SetAttributeW("index", index);
  SetAttributeW("Range", range);
  SetAttributeW("ExcludeSet", excludeSet);
  m_currentElement.put_text(U8(threshold));
  return m_currentElement;
}

bool CMappingModel::AddClassifier(const char16_t* index, const char16_t* range,
                                  const char16_t* threshold, const char16_t* excludeSet,
                                  bool allow) {
  g_Logger.debug("CMappingModel::AddClassifier(%#x)", Addr(this));
  if (!AddClassifier(nullptr, index, range, threshold, excludeSet, allow)) return false;
  return Save();
}

bool CMappingModel::AddClassifierWithID(const char16_t* id, const char16_t* index,
                                        const char16_t* range, const char16_t* threshold,
                                        const char16_t* excludeSet, bool allow) {
  g_Logger.debug("CMappingModel::AddClassifierWithID(%#x)", Addr(this));
  if (!AddClassifier(id, index, range, threshold, excludeSet, allow)) return false;
  return Save();
}

HRESULT CMappingModel::SetClassifier(const char16_t* id, const char16_t* index,
                                     const char16_t* range, const char16_t* threshold,
                                     const char16_t* excludeSet, bool allow) {
  g_Logger.debug("CMappingModel::SetClassifier(%#x)", Addr(this));
  Node old = m_doc.selectSingleNode(RulePath(allow, id));
  check_error(static_cast<bool>(old), E_FAIL);
  Node classifier = m_doc.selectSingleNode(ClassifierPath(allow));
  check_error(static_cast<bool>(classifier), E_FAIL);
  std::u16string wideId(id ? id : u"");
  Node fresh = AddClassifier(wideId.c_str(), index, range, threshold, excludeSet, allow);
  classifier.replaceChild(fresh, old);
  Save();
  return S_OK;
}

HRESULT CMappingModel::DeleteClassifier(const char16_t* id, bool allow) {
  g_Logger.debug("CMappingModel::DeleteClassifier(%#x)", Addr(this));
  Node rule = m_doc.selectSingleNode(RulePath(allow, id));
  check_error(static_cast<bool>(rule), E_FAIL);
  Node classifier = m_doc.selectSingleNode(ClassifierPath(allow));
  classifier.removeChild(rule);
  Save();
  return S_OK;
}

// ------------------------------------------------------------ rule items

bool CMappingModel::AddRequestTargetElement(Node& parent, const char16_t* tag, const char16_t* text,
                                            const char16_t* appears, const char16_t* weight,
                                            const char16_t* exeptions, const char16_t* notify,
                                            const char16_t* auto_block_ip,
                                            const char16_t* release_hours, const char16_t* FtMask) {
  check_error(static_cast<bool>(parent), E_POINTER);
  std::string tagName = U8(tag);
  try {
    m_currentElement = m_doc.createElement(tagName);
  } catch (const _com_error&) {
    m_currentElement = Node();
  }
  if (!m_currentElement) {
    g_Logger.logEvent(ProLogger::eError,
                      "* CMappingModel::AddRequestTargetElement warning: unable to create token "
                      "'%s'",
                      tagName.c_str());
    return false;
  }
  m_currentElement.put_text(U8(text));
  SetAttributeW("weight", weight);
  SetAttributeW("appears", appears);
  SetAttributeW("exeptions", exeptions);
  SetAttributeW("notify", notify);
  SetAttributeW("auto_block_ip", auto_block_ip);
  SetAttributeW("release_hours", release_hours);
  SetAttributeW("FtMask", FtMask);
  m_scratchAttribute = Node();
  parent.appendChild(m_currentElement);
  return true;
}

CMappingModel::Node CMappingModel::GetChildNodeByName(const Node& node, const char16_t* name) {
  check_error(static_cast<bool>(node), E_UNEXPECTED);
  std::string wanted = U8(name);
  NodeList children = node.childNodes();
  while (Node child = children.nextNode()) {
    if (child.getAttribute("name").value_or("") == wanted) return child;
  }
  return Node();
}

// ------------------------------------------------------------ import / export

HRESULT CMappingModel::ImportExportData(const char* path, bool bExport) {
  std::string file = path ? path : "";
  if (bExport) {
    m_doc.save(file);  // a failing save is a COM error out of here
    return S_OK;
  }
  // The file is read into a document of its own: a failed import leaves the
  // current document as it was.
  qm::xml::Document loaded;
  const bool good = loaded.load(file) || loaded.parseError().errorCode == 0;
  return TakeImported(std::move(loaded), good);
}

HRESULT CMappingModel::ImportData(std::string_view fileBytes) {
  qm::xml::Document loaded;
  const bool good = loaded.loadBytes(fileBytes) || loaded.parseError().errorCode == 0;
  return TakeImported(std::move(loaded), good);
}

HRESULT CMappingModel::TakeImported(qm::xml::Document loaded, bool good) {
  HRESULT hr = E_FAIL;
  if (loaded.hasChildNodes()) {
    m_doc = std::move(loaded);
    ReleaseCursor();
    m_scratchAttribute = Node();
    Save();
    Update();
    if (good) hr = S_OK;
  }
  checkHR_NE_error(hr);
  return hr;
}

// CIDSAdmin: the rules document. Each object keeps a working copy (a
// CMappingModel loaded from the model proxy), hands out its nodes and node
// lists as handles, edits it for its client and stores it through the model
// proxy. Files for NewModel and ImportExportRules must lie inside the rules
// folders (rules_folders.h); exports are created 0640.
#include <string>

#include "Common/foundation/check.h"
#include "Common/rules/CMappingModel.h"
#include "vettor/CIDSAdmin.h"
#include "vettor/CIDSAdmin_internal.h"
#include "vettor/rules_folders.h"
#include "vettor/xml_node_dispatch.h"

namespace {

using cidsadmin::LogComError;

constexpr DWORD kErrorNotFound = 1168;  // ERROR_NOT_FOUND

// A null BSTR is COM's other form of an empty text, so the model gets a valid pointer for it. The
// pointer is the caller's own buffer, good for the duration of the call.
const char16_t* W(BSTR text) { return text ? text : u""; }
std::string A(BSTR text) { return _bstr_t(text).str(); }

// A VARIANT that is no node handle and a handle whose node is empty both end in E_POINTER. Since
// this throws, it has to be called inside a try block, where the methods below log the error and
// return its code.
qm::xml::Node& RequireNode(const VARIANT& handle) {
  qm::xml::Node* node = NodeOfHandle(handle);
  if (!node || !*node) _com_issue_errorex(E_POINTER, "empty node handle");
  return *node;
}

// Only a missing list is refused. A list without nodes passes, because a length of 0 is a valid
// answer.
qm::xml::NodeList& RequireList(const VARIANT& handle) {
  qm::xml::NodeList* list = ListOfHandle(handle);
  if (!list) _com_issue_errorex(E_POINTER, "empty node-list handle");
  return *list;
}

}  // namespace

// With create, the first use loads the document and later calls get the same object. Without it,
// null tells the caller that there is no working copy. The object keeps ownership, so the pointer
// must not be held across NewModel, which drops the model.
CMappingModel* CIDSAdmin::Model(bool create) {
  if (!m_model && create) m_model = std::make_unique<CMappingModel>(nullptr);
  return m_model.get();
}

// ---- generic node members -------------------------------------------------------

HRESULT CIDSAdmin::length(VARIANT varNL, std::int32_t* plRes) {
  IDSADMIN_IMPERSONATE();
  try {
    *plRes = RequireList(varNL).length();
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("length", e);
  }
}

HRESULT CIDSAdmin::nextNode(VARIANT varNL, VARIANT* pvarN) {
  IDSADMIN_IMPERSONATE();
  try {
    // RequireList gives a reference to the list behind the handle, not a copy, so the position
    // moves there and repeated calls walk through the nodes.
    CComPtr<IDispatch> handle = MakeNodeHandle(RequireList(varNL).nextNode());
    PutHandle(pvarN, std::move(handle));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("nextNode", e);
  }
}

HRESULT CIDSAdmin::a2str(VARIANT varN, BSTR bstrName, BSTR* pbstrVal) {
  IDSADMIN_IMPERSONATE();
  try {
    const std::optional<std::string> value = RequireNode(varN).getAttribute(A(bstrName));
    // A missing attribute gives 0x80070490 (1168 is 0x490) and no log entry, while an attribute
    // with an empty value gives S_OK and an empty text.
    if (!value) return HRESULT_FROM_WIN32(kErrorNotFound);
    *pbstrVal = qm::AllocBstr(*value);
    return S_OK;
  } catch (const _com_error& e) {
    // Two entries are written: the error, then the arguments. The handle is logged by its VARIANT
    // type alone.
    LogComError("a2str", e);
    g_Logger.logEvent(ProLogger::eError, "*** a2str error details: (varN=%d, bstrName='%s')",
                      static_cast<int>(varN.vt), A(bstrName).c_str());
    return e.Error();
  }
}

HRESULT CIDSAdmin::GetchildNodes(VARIANT varN, VARIANT* varNL) {
  IDSADMIN_IMPERSONATE();
  try {
    PutHandle(varNL, MakeNodeListHandle(RequireNode(varN).childNodes()));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetchildNodes", e);
  }
}

HRESULT CIDSAdmin::get_text(VARIANT varN, BSTR* pbstrText) {
  IDSADMIN_IMPERSONATE();
  qm::xml::Node* node = NodeOfHandle(varN);
  // An empty handle is answered here with E_FAIL and no log entry, whereas the methods that use
  // RequireNode log it and return E_POINTER.
  if (!node || !*node) return E_FAIL;
  try {
    *pbstrText = qm::AllocBstr(node->text());
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::get_text() error %#x. '%s'",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

HRESULT CIDSAdmin::put_text(VARIANT varN, BSTR bstrText) {
  const std::string text = A(bstrText);
  g_Logger.debug("CIDSAdmin::put_text('%s')", text.c_str());
  IDSADMIN_IMPERSONATE();
  try {
    qm::xml::Node& node = RequireNode(varN);
    // This line is reached once the handle has been accepted; a debug log that stops at the line
    // before it points to the handle or the impersonation.
    g_Logger.debug("CIDSAdmin::put_text ready");
    node.put_text(text);
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("put_text", e);
  }
}

HRESULT CIDSAdmin::get_nodeName(VARIANT varN, BSTR* pbstrNodeName) {
  IDSADMIN_IMPERSONATE();
  try {
    *pbstrNodeName = qm::AllocBstr(RequireNode(varN).nodeName());
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("get_nodeName", e);
  }
}

HRESULT CIDSAdmin::selectSingleNode(VARIANT varRdr, BSTR bstrName, VARIANT* pvarN) {
  IDSADMIN_IMPERSONATE();
  try {
    // The name is a path expression evaluated from the given node, so a relative path starts
    // there.
    PutHandle(pvarN, MakeNodeHandle(RequireNode(varRdr).selectSingleNode(A(bstrName))));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("selectSingleNode", e);
  }
}

HRESULT CIDSAdmin::selectNodes(VARIANT varRdr, BSTR bstrName, VARIANT* pvarNL) {
  IDSADMIN_IMPERSONATE();
  try {
    PutHandle(pvarNL, MakeNodeListHandle(RequireNode(varRdr).selectNodes(A(bstrName))));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("selectNodes", e);
  }
}

HRESULT CIDSAdmin::SetAttribValue(VARIANT varRdr, BSTR bstrNode, BSTR bstrValue) {
  IDSADMIN_IMPERSONATE();
  // The model is tested for presence alone; the edit goes through the node itself. bstrNode
  // carries the attribute's name, not a node's.
  if (!Model(false)) return E_FAIL;
  try {
    RequireNode(varRdr).setAttribute(A(bstrNode), A(bstrValue));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("SetAttribValue", e);
  }
}

HRESULT CIDSAdmin::RemoveChildren(VARIANT varRdr, BSTR bstrNode) {
  IDSADMIN_IMPERSONATE();
  const std::string xpath = A(bstrNode);
  try {
    qm::xml::Node& node = RequireNode(varRdr);
    // An empty path takes all children, any other path picks the nodes to go. Removal is asked of
    // this node, so the path has to select its direct children: "Token" rather than "Token/Item".
    qm::xml::NodeList victims = xpath.empty() ? node.childNodes() : node.selectNodes(xpath);
    const std::int32_t count = victims.length();
    // The count is taken before the first removal, so the number of rounds is fixed. An error
    // part-way leaves the nodes already removed out of the document.
    for (std::int32_t i = 0; i < count; ++i) node.removeChild(victims.nextNode());
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::RemoveChildren error 0x%x %s %s",
                      static_cast<unsigned>(e.Error()), xpath.c_str(), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

HRESULT CIDSAdmin::GetChildNodeByName(VARIANT varRdr, BSTR bstrName, VARIANT* pvarN) {
  IDSADMIN_IMPERSONATE();
  // No document is loaded just for this search: the node has to come from a working copy the
  // client already has, and E_FAIL says there is none.
  CMappingModel* model = Model(false);
  if (!model) return E_FAIL;
  try {
    PutHandle(pvarN, MakeNodeHandle(model->GetChildNodeByName(RequireNode(varRdr), W(bstrName))));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetChildNodeByName", e);
  }
}

HRESULT CIDSAdmin::AddRequestTargetElement(VARIANT varRdr, BSTR bstrToken, BSTR bstrSignature,
                                           BSTR bstrAppears, BSTR bstrWeight, BSTR bstrExeptions,
                                           BSTR bstrNotify, BSTR bstrAutoBlockIP,
                                           BSTR bstrReleaseHours, BSTR bstr_ftState) {
  IDSADMIN_IMPERSONATE();
  CMappingModel* model = Model(false);
  if (!model) return E_FAIL;
  try {
    qm::xml::Node& node = RequireNode(varRdr);
    if (!model->AddRequestTargetElement(node, W(bstrToken), W(bstrSignature), W(bstrAppears),
                                        W(bstrWeight), W(bstrExeptions), W(bstrNotify),
                                        W(bstrAutoBlockIP), W(bstrReleaseHours), W(bstr_ftState))) {
      // The element could not be made: the rule set is not what the caller asked for.
      _com_issue_errorex(E_FAIL, "the element could not be created");
    }
    return S_OK;
  } catch (const _com_error& e) {
    // Both an error thrown by the model and its plain false, raised above as E_FAIL, arrive here,
    // so either way the arguments are logged after the error.
    LogComError("AddRequestTargetElement", e);
    g_Logger.logEvent(ProLogger::eError,
                      "*** AddRequestTargetElement error details: (varRdr=%d, bstrToken='%s', "
                      "bstrSignature='%s', bstrAppears='%s', bstrWeight='%s', "
                      "bstrExeptions='%s',bstrNotify='%s', "
                      "bstrAutoBlockIP='%s',bstrReleaseHours='%s')",
                      static_cast<int>(varRdr.vt), A(bstrToken).c_str(), A(bstrSignature).c_str(),
                      A(bstrAppears).c_str(), A(bstrWeight).c_str(), A(bstrExeptions).c_str(),
                      A(bstrNotify).c_str(), A(bstrAutoBlockIP).c_str(),
                      A(bstrReleaseHours).c_str());
    return e.Error();
  }
}

// Any VARIANT is accepted and left alone. The handles are reference-counted COM objects that go
// with their last reference, so there is nothing to free here.
HRESULT CIDSAdmin::ReleaseInterface(VARIANT) {
  IDSADMIN_IMPERSONATE();
  return S_OK;
}

// ---- model members -----------------------------------------------------------------

HRESULT CIDSAdmin::GetEventNodes(std::int32_t bAllow, VARIANT* pvarN) {
  IDSADMIN_IMPERSONATE();
  try {
    // Model(true) loads the document if this is the object's first call. The client's integer flag
    // becomes a bool by comparison with 0, so 1 and -1 both mean true.
    PutHandle(pvarN, MakeNodeListHandle(Model(true)->GetEventNodes(bAllow != 0)));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetEventNodes", e);
  }
}

HRESULT CIDSAdmin::GetEventNode(BSTR bstrName, std::int32_t bAllow, VARIANT* pvarN) {
  IDSADMIN_IMPERSONATE();
  try {
    PutHandle(pvarN, MakeNodeHandle(Model(true)->GetEventNode(W(bstrName), bAllow != 0)));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetEventNode", e);
  }
}

HRESULT CIDSAdmin::GetClassifierNode(BSTR bstrName, VARIANT* pvarN) {
  IDSADMIN_IMPERSONATE();
  try {
    PutHandle(pvarN, MakeNodeHandle(Model(true)->GetClassifierNode(W(bstrName))));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetClassifierNode", e);
  }
}

HRESULT CIDSAdmin::GetExcludeSetsNodes(VARIANT* pvarNL) {
  IDSADMIN_IMPERSONATE();
  try {
    PutHandle(pvarNL, MakeNodeListHandle(Model(true)->GetExcludeSetsNodes()));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetExcludeSetsNodes", e);
  }
}

HRESULT CIDSAdmin::GetEventElementName(std::int32_t ind, BSTR* pbstr) {
  IDSADMIN_IMPERSONATE();
  try {
    std::u16string name;
    // The name starts out empty, so if the model leaves it untouched the client receives an empty
    // text together with S_OK.
    Model(true)->GetEventElementName(ind, name, false);
    *pbstr = qm::AllocBstr(std::u16string_view(name));
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetEventElementName", e);
  }
}

HRESULT CIDSAdmin::GetExcludeSetNameByID(BSTR sID, BSTR* pbstr) {
  IDSADMIN_IMPERSONATE();
  try {
    std::string name;
    Model(true)->GetExcludeSetNameByID(W(sID), name);
    *pbstr = qm::AllocBstr(name);
    return S_OK;
  } catch (const _com_error& e) {
    return LogComError("GetExcludeSetNameByID", e);
  }
}

HRESULT CIDSAdmin::AddClassifier(BSTR sIndex, BSTR sRange, BSTR sThreshold, BSTR sExcludeASID,
                                 std::int32_t bAllow) {
  IDSADMIN_IMPERSONATE();
  try {
    // The model answers with a bool here, and false becomes a bare E_FAIL without a log entry;
    // thrown errors are logged.
    const bool stored = Model(true)->AddClassifier(W(sIndex), W(sRange), W(sThreshold),
                                                   W(sExcludeASID), bAllow != 0);
    return stored ? S_OK : E_FAIL;
  } catch (const _com_error& e) {
    return LogComError("AddClassifier", e);
  }
}

HRESULT CIDSAdmin::AddClassifierWithID(BSTR bstrID, BSTR sIndex, BSTR sRange, BSTR sThreshold,
                                       BSTR sExcludeASID, std::int32_t bAllow) {
  IDSADMIN_IMPERSONATE();
  try {
    const bool stored = Model(true)->AddClassifierWithID(
        W(bstrID), W(sIndex), W(sRange), W(sThreshold), W(sExcludeASID), bAllow != 0);
    return stored ? S_OK : E_FAIL;
  } catch (const _com_error& e) {
    return LogComError("AddClassifierWithID", e);
  }
}

HRESULT CIDSAdmin::SetClassifier(BSTR sID, BSTR sIndex, BSTR sRange, BSTR sThreshold,
                                 BSTR sExcludeASID, std::int32_t bAllow) {
  IDSADMIN_IMPERSONATE();
  try {
    // Changing and deleting yield an HRESULT instead of a bool, and it goes to the client as it
    // is.
    return Model(true)->SetClassifier(W(sID), W(sIndex), W(sRange), W(sThreshold), W(sExcludeASID),
                                      bAllow != 0);
  } catch (const _com_error& e) {
    return LogComError("SetClassifier", e);
  }
}

HRESULT CIDSAdmin::DeleteClassifier(BSTR sID, std::int32_t bAllow) {
  IDSADMIN_IMPERSONATE();
  try {
    return Model(true)->DeleteClassifier(W(sID), bAllow != 0);
  } catch (const _com_error& e) {
    return LogComError("DeleteClassifier", e);
  }
}

// The exclude sets feed the engine's address sets: re-apply the current
// mode with a reload (its failure does not change the result).
HRESULT CIDSAdmin::AddExcludeSetRange(BSTR bstrName, BSTR bstrDescr) {
  IDSADMIN_IMPERSONATE();
  try {
    // The texts made by A are temporaries that live until the end of this statement, so the model
    // can use the pointers during the call but must copy what it keeps.
    Model(true)->AddExcludeSet(A(bstrName).c_str(), A(bstrDescr).c_str(), m_ranges);
  } catch (const _com_error& e) {
    return LogComError("AddExcludeSetRange", e);
  }
  // This stands after the try block, so an exception from the model returns before the engine is
  // told to reload.
  m_engine->SetSysMode(m_engine->GetSysMode(), true);
  return S_OK;
}

HRESULT CIDSAdmin::AddExcludeSetRangeWithID(BSTR bstrID, BSTR bstrName, BSTR bstrDescr) {
  IDSADMIN_IMPERSONATE();
  try {
    Model(true)->AddExcludeSetWithID(A(bstrID).c_str(), A(bstrName).c_str(), A(bstrDescr).c_str(),
                                     m_ranges);
  } catch (const _com_error& e) {
    return LogComError("AddExcludeSetRangeWithID", e);
  }
  m_engine->SetSysMode(m_engine->GetSysMode(), true);
  return S_OK;
}

HRESULT CIDSAdmin::SetExcludeSetRange(BSTR bstrID, BSTR bstrName, BSTR bstrDescr) {
  IDSADMIN_IMPERSONATE();
  HRESULT hr = S_OK;
  try {
    hr = Model(true)->SetExcludeSet(A(bstrID).c_str(), A(bstrName).c_str(), A(bstrDescr).c_str(),
                                    m_ranges);
  } catch (const _com_error& e) {
    return LogComError("SetExcludeSetRange", e);
  }
  // The reload runs whatever code SetExcludeSet returned, and that code is still the one the
  // client gets.
  m_engine->SetSysMode(m_engine->GetSysMode(), true);
  return hr;
}

HRESULT CIDSAdmin::DeleteExcludeSet(std::int32_t item) {
  IDSADMIN_IMPERSONATE();
  HRESULT hr = S_OK;
  try {
    // The set is chosen by a number here, while SetExcludeSetRange takes a text ID.
    hr = Model(true)->DeleteExcludeSet(item);
  } catch (const _com_error& e) {
    return LogComError("DeleteExcludeSet", e);
  }
  m_engine->SetSysMode(m_engine->GetSysMode(), true);
  return hr;
}

HRESULT CIDSAdmin::Save() {
  IDSADMIN_IMPERSONATE();
  CMappingModel* model = Model(false);
  // Without a working copy nothing has been edited, so the call fails rather than loading a
  // document just to store it again.
  if (!model) return E_FAIL;
  try {
    return model->Save() ? S_OK : E_FAIL;
  } catch (const _com_error& e) {
    return LogComError("Save", e);
  }
}

HRESULT CIDSAdmin::RestoreDefaultSettings() {
  IDSADMIN_IMPERSONATE();
  try {
    return Model(true)->RestoreDefaultSettings();
  } catch (const std::bad_alloc&) {
    // Running out of memory gets its own HRESULT instead of crossing the COM boundary as a C++
    // exception.
    return E_OUTOFMEMORY;
  } catch (const _com_error& e) {
    return LogComError("RestoreDefaultSettings", e);
  }
}

HRESULT CIDSAdmin::NewModel(BSTR varFile, std::int32_t bUpdate) {
  IDSADMIN_IMPERSONATE();
  // The old working copy goes first, with any edits not yet saved. If the rest fails the object
  // has none: Save and SetAttribValue then return E_FAIL, while methods using Model(true) load the
  // document from the proxy again.
  m_model.reset();
  const std::string file = A(varFile);
  try {
    if (file.empty()) {
      // No file name means a new working copy from the model proxy.
      Model(true);
      return S_OK;
    }
    RulesFile rules;
    std::string why, bytes;
    if (!rules.Open(file, &why)) {
      g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::NewModel: %s", why.c_str());
      return E_ACCESSDENIED;
    }
    // The test is against S_OK, not FAILED, so a success code such as S_FALSE also stops the load
    // and is returned unchanged.
    if (const HRESULT read = rules.Read(&bytes, &why); read != S_OK) {
      g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::NewModel: %s", why.c_str());
      return read;
    }
    // The file's document becomes the working copy; it is stored, like
    // every working copy, through the model proxy.
    auto model = std::make_unique<CMappingModel>(rules.Path().c_str(), false, 0);
    if (!model->Document().loadBytes(bytes)) {
      _com_issue_errorex(
          E_FAIL, "cannot load " + rules.Path() + ": " + model->Document().parseError().reason);
    }
    // The model stays in a local variable until the bytes are parsed and the optional update is
    // done, so a half-loaded document does not become the working copy.
    if (bUpdate) model->Update();
    m_model = std::move(model);
    return S_OK;
  } catch (const _com_error& e) {
    m_model.reset();
    return e.Error();
  }
}

HRESULT CIDSAdmin::ImportExportRules(BSTR strFileName, std::int32_t bExport) {
  const std::string file = A(strFileName);
  g_Logger.debug("CIDSAdmin::ImportExportRules(%d) in '%s'", bExport, file.c_str());
  IDSADMIN_IMPERSONATE();
  RulesFile rules;
  std::string why;
  // Both directions pass through Open before a byte is read or written, and a refused path gives
  // E_ACCESSDENIED with the reason in the log.
  if (!rules.Open(file, &why)) {
    g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::ImportExportRules: %s", why.c_str());
    return E_ACCESSDENIED;
  }
  try {
    // 1 exports and every other value imports; 0 also has the file's structure checked before the
    // import.
    if (bExport == 1) {
      if (!m_model) m_model = std::make_unique<CMappingModel>(rules.Path().c_str(), false, 0);
      // What is written is the document in memory, including edits that Save has not stored yet.
      if (!rules.Write(m_model->Document().xml(), &why)) {
        g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::ImportExportRules: %s", why.c_str());
        return E_ACCESSDENIED;
      }
      return S_OK;
    }
    std::string bytes;
    if (const HRESULT read = rules.Read(&bytes, &why); read != S_OK) {
      g_Logger.logEvent(ProLogger::eError, "CIDSAdmin::ImportExportRules: %s", why.c_str());
      return read;
    }
    if (bExport == 0) {
      qm::xml::Document check;
      // The result of loadBytes is not needed: bytes that give no document fail the test for child
      // nodes. The file must also hold an Event with rawname "Parameters" under
      // /FSMappingRules/Events. A refused file leaves the working copy as it was.
      check.loadBytes(bytes);
      if (!check.hasChildNodes() ||
          !check.selectSingleNode("/FSMappingRules/Events/Event[@rawname=\"Parameters\"]")) {
        return E_FAIL;
      }
    }
    if (!m_model) m_model = std::make_unique<CMappingModel>(rules.Path().c_str(), false, 0);
    // The scratch document served the check alone; the model receives the raw bytes, and its
    // HRESULT is the answer.
    return m_model->ImportData(bytes);
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "ImportExportRules(%d) error %#x %s", bExport,
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

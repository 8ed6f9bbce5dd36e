// The operations on the service's rules document: node walks and queries,
// texts and attributes, classifiers, exclude sets, saving and restoring.
#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"

// The node operations whose only result is the handle the service answers.
#define QM_ADMIN_HANDLE_OP(Name, Signature, out, ...)   \
  HRESULT CIDSAdminConfig::Name Signature {             \
    try {                                               \
      out.Clear();                                      \
      RM_CHECKSRV_NULL_error(Call(#Name, {__VA_ARGS__}, &out)); \
      return S_OK;                                      \
    } catch (const _com_error& e) {                     \
      LogError(#Name, e);                               \
      return e.Error();                                 \
    }                                                   \
  }
// The method name goes to Call as text through #Name, so renaming a method here also changes the
// operation asked for; odd spellings such as GetchildNodes and nextNode must stay. The result is
// cleared before the argument list is built, so one variant must not serve as both input and
// result: it would be empty by the time it is copied into the arguments. A call that fails before
// answering leaves an empty handle, not the one from an earlier call.
QM_ADMIN_HANDLE_OP(GetEventNodes, (_variant_t & list, bool allow), list, _variant_t(allow))
QM_ADMIN_HANDLE_OP(GetEventNode, (const _bstr_t& name, _variant_t& node, bool allow), node,
                   _variant_t(name), _variant_t(allow))
QM_ADMIN_HANDLE_OP(nextNode, (const VARIANT& list, _variant_t& node), node, _variant_t(list))
QM_ADMIN_HANDLE_OP(GetchildNodes, (const VARIANT& node, _variant_t& list), list, _variant_t(node))
QM_ADMIN_HANDLE_OP(selectSingleNode, (const VARIANT& node, const _bstr_t& xpath, _variant_t& found),
                   found, _variant_t(node), _variant_t(xpath))
QM_ADMIN_HANDLE_OP(selectNodes, (const VARIANT& node, const _bstr_t& xpath, _variant_t& list), list,
                   _variant_t(node), _variant_t(xpath))
QM_ADMIN_HANDLE_OP(GetChildNodeByName, (const VARIANT& node, const _bstr_t& name, _variant_t& child),
                   child, _variant_t(node), _variant_t(name))
QM_ADMIN_HANDLE_OP(GetExcludeSetsNodes, (_variant_t & list), list)
QM_ADMIN_HANDLE_OP(GetClassifierNode, (const _bstr_t& name, _variant_t& node), node, _variant_t(name))
#undef QM_ADMIN_HANDLE_OP

// The operations without a result.
#define QM_ADMIN_PLAIN_OP(Name, Signature, ...)                \
  HRESULT CIDSAdminConfig::Name Signature {                    \
    try {                                                      \
      RM_CHECKSRV_NULL_error(Call(#Name, {__VA_ARGS__}));      \
      return S_OK;                                             \
    } catch (const _com_error& e) {                            \
      LogError(#Name, e);                                      \
      return e.Error();                                        \
    }                                                          \
  }
QM_ADMIN_PLAIN_OP(SetAttribValue, (const VARIANT& node, const _bstr_t& name, const _bstr_t& value),
                  _variant_t(node), _variant_t(name), _variant_t(value))
QM_ADMIN_PLAIN_OP(RemoveChildren, (const VARIANT& node, const std::string& name), _variant_t(node),
                  _variant_t(name))
QM_ADMIN_PLAIN_OP(DeleteExcludeSet, (int index), _variant_t(std::int32_t{index}))
QM_ADMIN_PLAIN_OP(DeleteClassifier, (const std::string& id, bool allow), _variant_t(id),
                  _variant_t(allow))
QM_ADMIN_PLAIN_OP(SetClassifier,
                  (const std::string& id, const std::string& index, const std::string& range,
                   const std::string& threshold, const std::string& excludeSetId, bool allow),
                  _variant_t(id), _variant_t(index), _variant_t(range), _variant_t(threshold),
                  _variant_t(excludeSetId), _variant_t(allow))
QM_ADMIN_PLAIN_OP(NewModel, (const std::string& file, bool update), _variant_t(file),
                  _variant_t(update))
QM_ADMIN_PLAIN_OP(Save, ())
QM_ADMIN_PLAIN_OP(RestoreDefaultSettings, ())
#undef QM_ADMIN_PLAIN_OP

HRESULT CIDSAdminConfig::length(const VARIANT& list, std::int32_t& count) {
  // count is written only after the call has passed its check, so a failed call leaves the
  // caller's number as it was.
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("length", {_variant_t(list)}, &out));
    count = IntResult(out);
    return S_OK;
  } catch (const _com_error& e) {
    LogError("length", e);
    return e.Error();
  }
}

// Returns Call's own code with no exception and no log entry here, so a caller may probe for an
// attribute quietly. Success alone doesn't prove that value was set: if the answer is VT_NULL, for
// instance, the result is still a success code and value keeps its old text. Callers should start
// with a known value.
HRESULT CIDSAdminConfig::a2str(const VARIANT& node, const _bstr_t& attribute, _bstr_t& value) {
  _variant_t out;
  const HRESULT hr = Call("a2str", {_variant_t(node), _variant_t(attribute)}, &out);
  // The answer belongs to the local variant, which frees it on return, so the caller gets a copy
  // of its own.
  if (SUCCEEDED(hr) && out.vt == VT_BSTR) value = _bstr_t(out.bstrVal);
  return hr;
}

// Follows the same contract as a2str: the code is passed through unlogged, and text changes only
// when the answer is a BSTR.
HRESULT CIDSAdminConfig::get_text(const VARIANT& node, _bstr_t& text) {
  _variant_t out;
  const HRESULT hr = Call("get_text", {_variant_t(node)}, &out);
  if (SUCCEEDED(hr) && out.vt == VT_BSTR) text = _bstr_t(out.bstrVal);
  return hr;
}

HRESULT CIDSAdminConfig::put_text(const VARIANT& node, const _bstr_t& text) {
  // Traced before the call, so the debug log shows the attempted text even when the service
  // refuses it.
  g_Logger.debug("CIDSAdminConfig::put_text('%s')", text.str().c_str());
  try {
    RM_CHECKSRV_NULL_error(Call("put_text", {_variant_t(node), _variant_t(text)}));
    return S_OK;
  } catch (const _com_error& e) {
    // The cast gives %#x the unsigned value it expects; E_FAIL, a negative HRESULT, is printed as
    // 0x80004005.
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::put_text(), error %#x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

// Unlike get_text, a failure is raised inside, logged and turned back into its code. TextResult
// converts the answer, and name is assigned last, so an error on the way leaves it untouched.
HRESULT CIDSAdminConfig::get_nodeName(const VARIANT& node, _bstr_t& name) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("get_nodeName", {_variant_t(node)}, &out));
    name = _bstr_t(TextResult(out));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("get_nodeName", e);
    return e.Error();
  }
}

HRESULT CIDSAdminConfig::AddRequestTargetElement(
    const VARIANT& node, const _bstr_t& token, const _bstr_t& signature, const _bstr_t& appears,
    const _bstr_t& weight, const _bstr_t& exceptions, const _bstr_t& notify,
    const _bstr_t& autoBlockIP, const _bstr_t& releaseHours, const _bstr_t& state) {
  try {
    // The ten arguments are matched by position, the node first and state last. Nine of them are
    // texts, weight and releaseHours included, so the compiler can't notice two that are swapped.
    RM_CHECKSRV_NULL_error(Call(
        "AddRequestTargetElement",
        {_variant_t(node), _variant_t(token), _variant_t(signature), _variant_t(appears),
         _variant_t(weight), _variant_t(exceptions), _variant_t(notify), _variant_t(autoBlockIP),
         _variant_t(releaseHours), _variant_t(state)}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("AddRequestTargetElement", e);
    // A second record follows the general one to show which input was refused. varRdr prints the
    // variant's type and not the node: 9 is VT_DISPATCH, 0 is VT_EMPTY. The placeholders and the
    // values must stay in the same order, because the format isn't matched to them by name.
    g_Logger.logEvent(
        ProLogger::eError,
        "*** AddRequestTargetElement error details: (varRdr=%d, bstrToken='%s', "
        "bstrSignature='%s', bstrAppears='%s', bstrWeight='%s', bstrExeptions='%s',"
        "bstrNotify='%s', bstrAutoBlockIP='%s',bstrReleaseHours='%s')",
        node.vt, token.str().c_str(), signature.str().c_str(), appears.str().c_str(),
        weight.str().c_str(), exceptions.str().c_str(), notify.str().c_str(),
        autoBlockIP.str().c_str(), releaseHours.str().c_str());
    return e.Error();
  }
}

HRESULT CIDSAdminConfig::GetExcludeSetNameByID(const std::string& id, _bstr_t& name) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetExcludeSetNameByID", {_variant_t(id)}, &out));
    name = _bstr_t(TextResult(out));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("GetExcludeSetNameByID", e);
    return e.Error();
  }
}

// The closing call carries no ranges, so they have to be sent ahead of it, one AddToRange each.
// Two ranges with the id "7" make four calls: CreateRange, AddToRange twice, then
// AddExcludeSetRangeWithID. The whole list is built first and handed to RunSequence in one piece.
HRESULT CIDSAdminConfig::AddExcludeSet(const std::string& name, const std::string& description,
                                       const std::vector<ASRange::CRange>& ranges,
                                       const std::string& id) {
  try {
    // CreateRange leads even when ranges is empty; the sequence is then just this call and the
    // closing one.
    std::vector<SequenceCall> calls{{"CreateRange", {}}};
    for (const auto& range : ranges) calls.push_back({"AddToRange", RangeArgs(range)});
    // An empty id selects the operation that has no id argument, so an empty text is never sent as
    // an id.
    if (!id.empty())
      calls.push_back(
          {"AddExcludeSetRangeWithID", {_variant_t(id), _variant_t(name), _variant_t(description)}});
    else
      calls.push_back({"AddExcludeSetRange", {_variant_t(name), _variant_t(description)}});
    RM_CHECKSRV_NULL_error(RunSequence(calls));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("AddExcludeSet", e);
    return e.Error();
  }
}

// Builds the same sequence as AddExcludeSet but closes with SetExcludeSetRange, which takes the id
// in every case. The ranges are sent exactly as given, with no comparison to those the set already
// has.
HRESULT CIDSAdminConfig::SetExcludeSet(const std::string& id, const std::string& name,
                                       const std::string& description,
                                       const std::vector<ASRange::CRange>& ranges) {
  try {
    std::vector<SequenceCall> calls{{"CreateRange", {}}};
    for (const auto& range : ranges) calls.push_back({"AddToRange", RangeArgs(range)});
    calls.push_back(
        {"SetExcludeSetRange", {_variant_t(id), _variant_t(name), _variant_t(description)}});
    RM_CHECKSRV_NULL_error(RunSequence(calls));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("SetExcludeSet", e);
    return e.Error();
  }
}

// id comes late in this signature but goes first in AddClassifierWithID, ahead of index; allow is
// last in both forms. The plain form sends five arguments, the other six.
HRESULT CIDSAdminConfig::AddClassifier(const std::string& index, const std::string& range,
                                       const std::string& threshold,
                                       const std::string& excludeSetId, const std::string& id,
                                       bool allow) {
  try {
    // The branches have no braces, so RM_CHECKSRV_NULL_error must remain a single statement, or
    // the else would lose its if.
    if (id.empty())
      RM_CHECKSRV_NULL_error(Call("AddClassifier",
                                  {_variant_t(index), _variant_t(range), _variant_t(threshold),
                                   _variant_t(excludeSetId), _variant_t(allow)}));
    else
      RM_CHECKSRV_NULL_error(Call("AddClassifierWithID",
                                  {_variant_t(id), _variant_t(index), _variant_t(range),
                                   _variant_t(threshold), _variant_t(excludeSetId),
                                   _variant_t(allow)}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("AddClassifier", e);
    return e.Error();
  }
}

// index is sent without a range check, negative values included; an index the service refuses
// comes back as the logged error code, with name unchanged.
HRESULT CIDSAdminConfig::GetEventElementName(std::int32_t index, _bstr_t& name) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetEventElementName", {_variant_t(index)}, &out));
    name = _bstr_t(TextResult(out));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("GetEventElementName", e);
    return e.Error();
  }
}

// The file is named to the service and not opened here. exportFlag passes through uninterpreted,
// as a 32-bit integer.
HRESULT CIDSAdminConfig::ImportExportRules(const std::string& file, int exportFlag) {
  try {
    RM_CHECKSRV_NULL_error(
        Call("ImportExportRules", {_variant_t(file), _variant_t(std::int32_t{exportFlag})}));
    return S_OK;
  } catch (const _com_error& e) {
    g_Logger.logEvent(ProLogger::eError, "error in CIDSAdminConfig::ImportExportRules, error %#x %s",
                      static_cast<unsigned>(e.Error()), qm::ComErrorText(e).c_str());
    return e.Error();
  }
}

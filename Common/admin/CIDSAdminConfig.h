// File: CIDSAdminConfig.h
//
// CIDSAdminConfig: the client of the service's administration object
// Vettor.IDSAdmin, used by every component that talks to the service. One
// object holds one connection to one computer's service, made by
// GetAdminConfig from a CONNECTINFO (null: this computer).
//
// Every operation reaches the service by name through IDispatch: the
// member's DISPID is looked up on every call, and the arguments go in the
// member's order (reversed into the dispatch argument array). The pattern
// every operation follows:
//   1. its result is preset to its default;
//   2. unconnected, the call's result is E_POINTER (no call, no reconnect);
//   3. a call (or look-up) failing with exactly 0x800706BA logs "Trying to
//      obtain new service instance ...", reconnects once with the object's
//      own record and makes the same call once more;
//   4. a remaining failure writes the RM_CHECKSRV_NULL_error line, is caught
//      in the operation, logged with the operation's error entry, and the
//      operation returns its failure result (the HRESULT, false, or the
//      default). Out texts are written only after a successful call.
// A reconnect in the middle of a multi-call sequence (AddToBlocked,
// AddToBlockedRange, AddExcludeSet, SetExcludeSet) restarts the sequence
// once from its first call on the new object, whose scratch lists are empty.
//
// Integer results must be integers: VT_I4, or a text that is a whole
// decimal number; anything else gives the default and is logged.
//
// Threads: none of its own. The object belongs to the thread of its owner;
// an owner that shares it serialises the calls.
//
// Trust: the record's password stays in memory only (see CONNECTINFO.h and
// admin_activation.h) and is never logged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "Common/admin/recordset_ref.h"
#include "Common/foundation/CONNECTINFO.h"
#include "Common/foundation/util.h"
#include "Common/rules/ASRange.h"
#include "platform/com/bstr.h"
#include "platform/com/com_error.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

class CIDSAdminConfig {
 public:
  CIDSAdminConfig();
  ~CIDSAdminConfig();
  CIDSAdminConfig(const CIDSAdminConfig&) = delete;
  CIDSAdminConfig& operator=(const CIDSAdminConfig&) = delete;

  // ---- connection ---------------------------------------------------------

  // (Re)connects to the service the record names (null: this computer, as
  // its NetBIOS name, without identity). The record is kept even when the
  // connect fails; a failure keeps the previous connection. S_OK or the
  // failing HRESULT (logged).
  HRESULT GetAdminConfig(const CONNECTINFO* info);
  bool IsConnected() const { return m_pIDSAdmin != nullptr; }
  const CONNECTINFO& GetConnectInfo() const { return m_connectInfo; }
  // The error of the last call that failed (S_OK before any failed), as the
  // service or the transport answered it, so a caller of a bool operation
  // can say why; LastErrorText is its description when one came with it
  // ("access denied: …", "The server … did not answer within …"), else the
  // system's text for the code.
  HRESULT LastError() const { return m_lastError; }
  std::string LastErrorText() const;
  // Forgets the last failure, so that LastError tells of the calls after.
  void ResetLastError() {
    m_lastError = S_OK;
    m_lastErrorText.clear();
  }

  // Reads and caches the five policy values (defaults 200, 3, 17, 5, 15).
  bool Init();
  std::int32_t GetMaxTrainingRecords() const { return m_MaxTrainingRecords; }
  std::int32_t GetCollectTrainingRecords() const { return m_CollectTrainingRecords; }
  std::int32_t GetOnIntrusionAttempt() const { return m_OnIntrusionAttempt; }
  std::int32_t GetSecurityLogPolicy() const { return m_SecurityLogPolicy; }
  std::int32_t GetNotifyFilter() const { return m_NotifyFilter; }

  // ---- service, training data, intrusion log, blocking --------------------

  std::int32_t GetStatus();  // 1 on failure
  HRESULT ChangeEAMode(std::int32_t mode, int reRead);
  HRESULT ResetEA(int reRead);
  std::int32_t GetPFStatus();  // 1 on failure
  bool GetPFStatus(std::string& text);
  bool SetOWAMode(int mode);
  std::int32_t GetOWAMode();  // -1 on failure
  std::string GetHostName();
  HRESULT GetManagementMachine(std::string& machine);
  HRESULT SetManagementMachine(const std::string& machine);
  HRESULT GetNotificationMachine(std::string& machine);
  HRESULT SetNotificationMachine(const std::string& machine);
  std::string GetAllPagingCarriers();
  void GetPagingCarrierList(std::vector<PagingCarrier>& list);
  bool AddIISLog(std::int32_t simulate, const std::string& folder);
  bool StopAddIISLog();
  bool GetStatusAddIISLog(std::string& status);

  _RecordsetPtr GetVectorRS();
  _RecordsetPtr GetTrainingTableRS();
  _RecordsetPtr GetElementRS(std::int32_t vectorId);
  _RecordsetPtr GetIntrusionRS(const _bstr_t& condition);
  _RecordsetPtr GetSQLIntrusionRS(const _bstr_t& sql);
  _RecordsetPtr GetSQLIntrusionRSet(const _bstr_t& sql);
  HRESULT Reclassify(std::int32_t id, std::int32_t newClass);
  HRESULT DeleteVectorID(std::int32_t id);
  HRESULT PurgeSALDB(std::int32_t keep);
  HRESULT DeleteVectorIDLog(std::int64_t entryId);
  // The intrusion log's fill as the service knows it: rows held (-1
  // unknown), the most it keeps, whether it is full and how many intrusions
  // were not saved since it became full. False (logged) when the service
  // could not say; the record is then left as it was.
  struct SALDBStatus {
    std::int32_t rows = -1;
    std::int32_t limit = 0;
    bool full = false;
    std::int32_t skipped = 0;
  };
  bool GetSALDBStatus(SALDBStatus& status);

  // Sorts the list as unsigned values, drops repeats and 0 (the caller sees
  // the cleaned list even when a call fails), then CreateIPs, AddToIPs per
  // address (VT_UI4), AddToBlocked(hours, notify).
  HRESULT AddToBlocked(std::vector<std::uint32_t>& addresses, std::int32_t releaseHours,
                       std::int32_t notify);
  // CreateRange, AddToRange per range, AddToBlockedRange.
  HRESULT AddToBlockedRange(const std::vector<ASRange::CRange>& ranges);

  // ---- configuration and policy values ------------------------------------

  int GetIntValue(const std::string& name, int defaultValue);
  std::string GetStrValue(const std::string& name);
  bool SetValue(const std::string& name, int value);
  bool SetValue(const std::string& name, const std::string& value);
  bool SetValue(const std::string& name, const char* value) { return SetValue(name, std::string(value)); }
  // The text setter under the name the console's pages use.
  bool SetValue_Str(const std::string& name, const std::string& value) { return SetValue(name, value); }
  std::int32_t GetPolicyVal(const std::string& name, std::int32_t defaultValue);
  HRESULT SetPolicyVal(const std::string& name, std::int32_t value);

#define QM_ADMIN_STR_VALUE(Name)                                                 \
  std::string Get##Name() { return GetStrValue(#Name); }                         \
  bool Set##Name(std::string value) { return SetValue(#Name, value); }
#define QM_ADMIN_INT_VALUE(Name, Default)                                        \
  int Get##Name() { return GetIntValue(#Name, Default); }                        \
  bool Set##Name(int value) { return SetValue(#Name, value); }
  QM_ADMIN_STR_VALUE(NotifyEmail)
  QM_ADMIN_STR_VALUE(FromEmail)
  QM_ADMIN_STR_VALUE(SMTPServer)
  QM_ADMIN_STR_VALUE(PagerNumber)
  QM_ADMIN_INT_VALUE(PagerCarrier, 0)
  QM_ADMIN_STR_VALUE(PagerSmtp)
  QM_ADMIN_STR_VALUE(PagerFromEmail)
  QM_ADMIN_STR_VALUE(NetSendNotify)
  QM_ADMIN_INT_VALUE(BASCount, 1)
  QM_ADMIN_INT_VALUE(BASTimeDiff, 0)
  QM_ADMIN_INT_VALUE(BASLimit, 0)
  QM_ADMIN_INT_VALUE(BASNotify, 0)
  QM_ADMIN_INT_VALUE(AttemptOld, 0)
  QM_ADMIN_INT_VALUE(Mode, 2)
  QM_ADMIN_INT_VALUE(Protect, 0)
  QM_ADMIN_INT_VALUE(RMEngineMode, 0)
  QM_ADMIN_INT_VALUE(MultipartLimit, 10240)
  QM_ADMIN_INT_VALUE(EngineThresholdUntrusted, 90)
  QM_ADMIN_INT_VALUE(EngineThresholdTrusted, 100)
  QM_ADMIN_INT_VALUE(EnginePercentage, 100)
#undef QM_ADMIN_STR_VALUE
#undef QM_ADMIN_INT_VALUE
  bool GetHTTPS_PCI() { return GetIntValue("HTTPS_PCI", 1) > 0; }
  bool SetHTTPS_PCI(bool on) { return SetValue("HTTPS_PCI", on ? 1 : 0); }

  // Policy setters write through; the values cached by Init stay as they are.
  HRESULT SetMaxTrainingRecords(std::int32_t v) { return SetPolicyVal("MaxTrainingRecords", v); }
  HRESULT SetCollectTrainingRecords(std::int32_t v) {
    return SetPolicyVal("CollectTrainingRecords", v);
  }
  HRESULT SetSecurityLogPolicy(std::int32_t v) { return SetPolicyVal("SecurityLogPolicy", v); }
  HRESULT SetOnIntrusionAttempt(std::int32_t v) { return SetPolicyVal("OnIntrusionAttempt", v); }
  HRESULT SetNotifyFilter(std::int32_t v) { return SetPolicyVal("NotifyFilter", v); }
  HRESULT SetEngineFilter(std::int32_t v) { return SetPolicyVal("EngineFilter", v); }
  std::int32_t GetEngineFilter() { return GetPolicyVal("EngineFilter", 5); }

  // ---- rules document -----------------------------------------------------
  // Node and list handles are the VARIANTs the service answered, passed back
  // unchanged; they belong to the service object that made them.

  HRESULT GetEventNodes(_variant_t& list, bool allow);
  HRESULT GetEventNode(const _bstr_t& name, _variant_t& node, bool allow);
  HRESULT length(const VARIANT& list, std::int32_t& count);
  HRESULT nextNode(const VARIANT& list, _variant_t& node);
  HRESULT GetchildNodes(const VARIANT& node, _variant_t& list);
  // a2str and get_text return the call's HRESULT and log nothing.
  HRESULT a2str(const VARIANT& node, const _bstr_t& attribute, _bstr_t& value);
  HRESULT get_text(const VARIANT& node, _bstr_t& text);
  HRESULT put_text(const VARIANT& node, const _bstr_t& text);
  HRESULT get_nodeName(const VARIANT& node, _bstr_t& name);
  HRESULT selectSingleNode(const VARIANT& node, const _bstr_t& xpath, _variant_t& found);
  HRESULT selectNodes(const VARIANT& node, const _bstr_t& xpath, _variant_t& list);
  HRESULT GetChildNodeByName(const VARIANT& node, const _bstr_t& name, _variant_t& child);
  HRESULT SetAttribValue(const VARIANT& node, const _bstr_t& name, const _bstr_t& value);
  HRESULT RemoveChildren(const VARIANT& node, const std::string& name);
  HRESULT AddRequestTargetElement(const VARIANT& node, const _bstr_t& token,
                                  const _bstr_t& signature, const _bstr_t& appears,
                                  const _bstr_t& weight, const _bstr_t& exceptions,
                                  const _bstr_t& notify, const _bstr_t& autoBlockIP,
                                  const _bstr_t& releaseHours, const _bstr_t& state);
  HRESULT GetExcludeSetsNodes(_variant_t& list);
  HRESULT GetExcludeSetNameByID(const std::string& id, _bstr_t& name);
  HRESULT AddExcludeSet(const std::string& name, const std::string& description,
                        const std::vector<ASRange::CRange>& ranges, const std::string& id);
  HRESULT SetExcludeSet(const std::string& id, const std::string& name,
                        const std::string& description, const std::vector<ASRange::CRange>& ranges);
  HRESULT DeleteExcludeSet(int index);
  HRESULT GetClassifierNode(const _bstr_t& name, _variant_t& node);
  HRESULT AddClassifier(const std::string& index, const std::string& range,
                        const std::string& threshold, const std::string& excludeSetId,
                        const std::string& id, bool allow);
  HRESULT DeleteClassifier(const std::string& id, bool allow);
  HRESULT SetClassifier(const std::string& id, const std::string& index, const std::string& range,
                        const std::string& threshold, const std::string& excludeSetId, bool allow);
  HRESULT GetEventElementName(std::int32_t index, _bstr_t& name);
  HRESULT NewModel(const std::string& file, bool update);
  HRESULT Save();
  HRESULT RestoreDefaultSettings();
  HRESULT ImportExportRules(const std::string& file, int exportFlag);

 private:
  // One call by name, without reconnect: look-up, then Invoke with args in
  // the member's order. result may be null.
  HRESULT CallByName(const char* method, const std::vector<_variant_t>& args, VARIANT* result);
  // Steps 2 and 3 of the pattern: E_POINTER unconnected, otherwise the call
  // with one reconnect and retry on 0x800706BA.
  HRESULT Call(const char* method, std::initializer_list<_variant_t> args,
               VARIANT* result = nullptr);
  void Reconnect();
  // Runs a multi-call sequence, each call checked; a reconnect after its
  // first call restarts it once.
  struct SequenceCall {
    const char* method;
    std::vector<_variant_t> args;
  };
  HRESULT RunSequence(const std::vector<SequenceCall>& calls);
  // Logs "error in CIDSAdminConfig::<operation>, error 0x%x %s".
  void LogError(const char* operation, const _com_error& e);
  // Keeps a failed call's HRESULT and the description the thread holds for
  // it; answers hr.
  HRESULT Remember(HRESULT hr);
  // The 32-bit integer of a result (VT_I4 or a whole decimal text); raises
  // DISP_E_TYPEMISMATCH with a description otherwise.
  static std::int32_t IntResult(const VARIANT& result);
  static std::string TextResult(const VARIANT& result);
  static _RecordsetPtr RecordsetResult(VARIANT& result);
  static std::vector<_variant_t> RangeArgs(const ASRange::CRange& range);

  CONNECTINFO m_connectInfo;
  HRESULT m_lastError = S_OK;
  std::string m_lastErrorText;
  CComPtr<IDispatch> m_pIDSAdmin;
  std::int32_t m_MaxTrainingRecords = 200;
  std::int32_t m_CollectTrainingRecords = 3;
  std::int32_t m_OnIntrusionAttempt = 17;
  std::int32_t m_SecurityLogPolicy = 5;
  std::int32_t m_NotifyFilter = 15;
};

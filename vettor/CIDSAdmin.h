// CIDSAdmin: the administration class of the service (ProgID
// "Vettor.IDSAdmin", interface IIDSAdmin). Every other component drives the
// engine through it: configuration and policy, service control and status,
// the rules document, the training data, the address lists and blocking,
// and the intrusion and parser logs. Each client gets its own object, which
// keeps per-client state: a working copy of the rules, three database
// connections, two scratch lists and the intrusion-log writer.
//
// Members are bound to the contract table of Include/Vettor/IDSAdmin.h; the
// RPC runtime checks the caller's role before a member runs. A member marked
// to impersonate calls vettor::CoImpersonateClient first and, when that
// fails, logs "Impersonation error: ..." and answers the code without doing
// anything else. Configuration reads the class makes for itself go through
// its own GetConfigParam, so they impersonate too.
//
// What it trusts: only callers the runtime let through. Outside text never
// becomes SQL except where a caller's condition is the feature
// (GetIntrusionRS, GetParserRS, ParseLog, GetSQLIntrusionRS[et]): there the
// whole statement must be one read-only SELECT, and it runs on a read-only
// connection under a time limit (qm::db::CallerStatementLimit, cut to the
// apartment's wait bound), and a service stop ends it; anything else is
// E_INVALIDARG, logged, nothing run. Out
// parameters are written only on success. The destructor never raises.
//
// Threads: objects live in the service's apartment; their calls arrive one
// at a time, so members take no lock. The engine state does its own locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/foundation/util.h"
#include "Common/rules/ASRange.h"
#include "Common/rules/CIDSConfigHelper.h"
#include "Include/Vettor/IDSAdmin.h"
#include "Include/Vettor/Vettor.h"
#include "platform/com/dispatch.h"
#include "platform/db/connection.h"
#include "platform/db/recordset.h"
#include "vettor/CIDSAdminEngine.h"
#include "vettor/intrusion_log_fill.h"

class CMappingModel;
class intrusion_logger;

// How ParseLog reads the intrusion log: through an administration client of
// its own (the service calling itself). Tests may give another.
class ParseLogSource {
 public:
  virtual ~ParseLogSource() = default;
  virtual HRESULT GetSQLIntrusionRS(const _bstr_t& sql, qm::db::RecordsetPtr* rs) = 0;
  virtual HRESULT GetSQLIntrusionRSet(const _bstr_t& sql, qm::db::RecordsetPtr* rs) = 0;
};

class CIDSAdmin : public CIDSConfigHelper, public qm::DispatchObject<CIDSAdmin, IIDSAdmin> {
 public:
  static constexpr std::int32_t kMaxLogRows = static_cast<std::int32_t>(IntrusionLogFill::kMaxRows);
  static constexpr std::uint32_t kEventsPerWriter = 1000;
  static constexpr const char* kDefaultDatabase =
      "Provider=SQLNCLI;Server=.;Trusted_Connection=yes;Database=RMDB;";

  CIDSAdmin();
  ~CIDSAdmin() override;

  // ---- configuration, service control and status ------------------------
  HRESULT GetConfigParam(BSTR bstrNameSpace, BSTR bstrPropName, VARIANT varDefVal,
                         VARIANT* pvarRetVal) override;
  HRESULT SetConfigParam(BSTR bstrNameSpace, BSTR bstrPropName, VARIANT varNewVal) override;
  HRESULT GetPolicyValue(BSTR bstrName, VARIANT varDefVal, VARIANT* varResVal) override;
  HRESULT SetPolicyValue(BSTR bstrName, VARIANT varNewVal) override;
  HRESULT GetStatus(std::int32_t* plRes);
  HRESULT ChangeEAMode(std::int32_t lNewVal, std::int32_t bReReadDB);
  HRESULT OperateService(std::int32_t intOperation);
  HRESULT GetServiceStatus(BSTR bstrServiceName, std::int32_t* plRes);
  HRESULT GetManagementMachine(BSTR* pbstrManagMachine);
  HRESULT SetManagementMachine(BSTR bstrManagMachine);
  HRESULT GetNotificationMachine(BSTR* pbstrManagMachine);
  HRESULT SetNotificationMachine(BSTR bstrManagMachine);
  HRESULT GetHostName(BSTR* pbstrHostName);
  HRESULT GetPFStatus(std::int32_t* plRes);
  HRESULT GetPFStatusFull(BSTR* pbstr);
  HRESULT GetAllPagingCarriers(BSTR* pbstrAll);
  HRESULT AddIISLog(std::int32_t bSimulate, BSTR serverDir);
  HRESULT StopAddIISLog();
  HRESULT GetStatusAddIISLog(BSTR* pbstrStatus);
  HRESULT SetOWAMode(std::int32_t lOWAMode);
  HRESULT GetOWAMode(std::int32_t* lOWAMode);

  // ---- training data ------------------------------------------------------
  HRESULT GetVectorRS(IDispatch** RS);
  HRESULT GetElementRS(std::int32_t idVector, IDispatch** RS);
  HRESULT Reclassify(std::int32_t lID, std::int32_t lNewClass);
  HRESULT DeleteVectorID(std::int32_t lID);
  HRESULT GetTrainingTableRS(IDispatch** RS);

  // ---- rules document -----------------------------------------------------
  HRESULT GetEventNodes(std::int32_t bAllow, VARIANT* pvarN);
  HRESULT length(VARIANT varNL, std::int32_t* plRes);
  HRESULT nextNode(VARIANT varNL, VARIANT* pvarN);
  HRESULT a2str(VARIANT varN, BSTR bstrName, BSTR* pbstrVal);
  HRESULT GetchildNodes(VARIANT varN, VARIANT* varNL);
  HRESULT get_text(VARIANT varN, BSTR* pbstrText);
  HRESULT put_text(VARIANT varN, BSTR bstrText);
  HRESULT get_nodeName(VARIANT varN, BSTR* pbstrNodeName);
  HRESULT GetEventNode(BSTR bstrName, std::int32_t bAllow, VARIANT* pvarN);
  HRESULT selectSingleNode(VARIANT varRdr, BSTR bstrName, VARIANT* pvarN);
  HRESULT Save();
  HRESULT SetAttribValue(VARIANT varRdr, BSTR bstrNode, BSTR bstrValue);
  HRESULT RemoveChildren(VARIANT varRdr, BSTR bstrNode);
  HRESULT AddRequestTargetElement(VARIANT varRdr, BSTR bstrToken, BSTR bstrSignature,
                                  BSTR bstrAppears, BSTR bstrWeight, BSTR bstrExeptions,
                                  BSTR bstrNotify, BSTR bstrAutoBlockIP, BSTR bstrReleaseHours,
                                  BSTR bstr_ftState);
  HRESULT GetChildNodeByName(VARIANT varRdr, BSTR bstrName, VARIANT* pvarN);
  HRESULT GetExcludeSetsNodes(VARIANT* pvarNL);
  HRESULT AddExcludeSetRange(BSTR bstrName, BSTR bstrDescr);
  HRESULT DeleteExcludeSet(std::int32_t item);
  HRESULT SetExcludeSetRange(BSTR bstrID, BSTR bstrName, BSTR bstrDescr);
  HRESULT selectNodes(VARIANT varRdr, BSTR bstrName, VARIANT* pvarNL);
  HRESULT NewModel(BSTR varFile, std::int32_t bUpdate);
  HRESULT GetClassifierNode(BSTR bstrName, VARIANT* pvarN);
  HRESULT AddClassifier(BSTR sIndex, BSTR sRange, BSTR sThreshold, BSTR sExcludeASID,
                        std::int32_t bAllow);
  HRESULT DeleteClassifier(BSTR sID, std::int32_t bAllow);
  HRESULT SetClassifier(BSTR sID, BSTR sIndex, BSTR sRange, BSTR sThreshold, BSTR sExcludeASID,
                        std::int32_t bAllow);
  HRESULT GetEventElementName(std::int32_t ind, BSTR* pbstr);
  HRESULT GetExcludeSetNameByID(BSTR sID, BSTR* pbstr);
  HRESULT AddExcludeSetRangeWithID(BSTR bstrID, BSTR bstrName, BSTR bstrDescr);
  HRESULT AddClassifierWithID(BSTR bstrID, BSTR sIndex, BSTR sRange, BSTR sThreshold,
                              BSTR sExcludeASID, std::int32_t bAllow);
  HRESULT RestoreDefaultSettings();
  HRESULT ReleaseInterface(VARIANT varN);
  HRESULT ImportExportRules(BSTR strFileName, std::int32_t bExport);

  // ---- address lists and blocking -----------------------------------------
  HRESULT CreateRange();
  HRESULT AddToRange(std::int32_t lStart, std::int32_t lEnd, std::int32_t lTime,
                     std::int32_t lHoursRelease, std::int32_t lNotify);
  HRESULT CreateIPs();
  HRESULT AddToIPs(std::int32_t lIPs);
  HRESULT AddToBlocked(std::int32_t lHoursRelease, std::int32_t lNotify);
  HRESULT AddToBlockedRange();

  // ---- intrusion and parser logs ------------------------------------------
  HRESULT GetIntrusionRS(BSTR bstrIPAddr, IDispatch** RS);
  HRESULT LogIntrusion(BSTR bstrHostName, BSTR bstrEvent);
  // Several events of this computer's writer in one transaction, each with
  // LogIntrusion's checks and result (results[i] for events[i]): a full log
  // stores up to its cap and skips the rest (S_FALSE), an event whose row
  // cannot be built is logged and skipped alone. When the transaction fails
  // (an insert or the commit), it is rolled back and the events are stored
  // one by one as LogIntrusion does.
  void LogIntrusions(BSTR bstrHostName, const std::vector<_bstr_t>& events,
                     std::vector<HRESULT>& results);
  // The same for texts as the service's writer holds them (UTF-8).
  void LogIntrusionTexts(const _bstr_t& hostName, const std::vector<std::string_view>& events,
                         std::vector<HRESULT>& results);
  HRESULT GetParserRS(BSTR bstrIPAddr, IDispatch** RS);
  HRESULT ParseLog(BSTR bstrIPAddr, BSTR bstrTop, std::int32_t* plRes);
  HRESULT DeleteParserVector(std::int32_t lID);
  HRESULT GetSQLIntrusionRS(BSTR bstrSQL, IDispatch** RS);
  HRESULT GetSQLIntrusionRSet(BSTR bstrSQL, IDispatch** RS);
  HRESULT DeleteVectorIDLog(std::int32_t lID);
  HRESULT PurgeSALDB(std::int32_t nRemainCount);
  // The intrusion log's fill for status displays: lItem 0 the rows it holds
  // (-1 unknown), 1 the most it keeps, 2 whether it is full (1) or not (0),
  // 3 the events not saved since it became full. Counts the table (its
  // count is kept by the database, so this costs no scan).
  HRESULT GetSALDBStatus(std::int32_t lItem, std::int32_t* plRes);

  // ---- internal operations ------------------------------------------------
  // `open`: the previous writer's connection, which the new writer carries
  // on with while the log stays in the same database.
  virtual HRESULT IntrusionLogInit(const _bstr_t& computerName, qm::db::ConnectionPtr open);
  // The intrusion writer for the next events: made when missing, made anew
  // after kEventsPerWriter rows (on the same database connection while the
  // Database setting names the same database: opening one costs the schema
  // read and a cold page cache); raises when it has no connection.
  HRESULT PrepareIntrusionWriter(const _bstr_t& computerName);
  // LogIntrusion of a UTF-8 text.
  HRESULT LogIntrusionText(const _bstr_t& hostName, std::string_view event);
  void InitConnection();
  void CloseConnection();
  void InitIntrusionConnection();
  void CloseIntrusionConnection();
  void InitParserConnection();
  void CloseParserConnection();

  // For tests: the writer's event count, the scratch lists, the ParseLog
  // source (null: a new administration object of this process).
  std::uint32_t EventCounterForTest() const { return m_intEventCounter; }
  const intrusion_logger* WriterForTest() const { return m_logger.get(); }
  const std::vector<ASRange::CRange>& RangesForTest() const { return m_ranges; }
  void SetParseLogSourceForTest(std::shared_ptr<ParseLogSource> source) {
    m_parseLogSource = std::move(source);
  }

  static constexpr auto kDispatchTable = qm::BindContract<CIDSAdmin>(
      vettor::kIIDSAdminContract, QM_DISPATCH_METHOD(CIDSAdmin, GetConfigParam),
      QM_DISPATCH_METHOD(CIDSAdmin, SetConfigParam), QM_DISPATCH_METHOD(CIDSAdmin, GetPolicyValue),
      QM_DISPATCH_METHOD(CIDSAdmin, SetPolicyValue), QM_DISPATCH_METHOD(CIDSAdmin, GetVectorRS),
      QM_DISPATCH_METHOD(CIDSAdmin, GetElementRS), QM_DISPATCH_METHOD(CIDSAdmin, Reclassify),
      QM_DISPATCH_METHOD(CIDSAdmin, DeleteVectorID), QM_DISPATCH_METHOD(CIDSAdmin, GetStatus),
      QM_DISPATCH_METHOD(CIDSAdmin, ChangeEAMode), QM_DISPATCH_METHOD(CIDSAdmin, OperateService),
      QM_DISPATCH_METHOD(CIDSAdmin, GetServiceStatus), QM_DISPATCH_METHOD(CIDSAdmin, GetEventNodes),
      QM_DISPATCH_METHOD(CIDSAdmin, length), QM_DISPATCH_METHOD(CIDSAdmin, nextNode),
      QM_DISPATCH_METHOD(CIDSAdmin, a2str), QM_DISPATCH_METHOD(CIDSAdmin, GetchildNodes),
      QM_DISPATCH_METHOD(CIDSAdmin, get_text), QM_DISPATCH_METHOD(CIDSAdmin, put_text),
      QM_DISPATCH_METHOD(CIDSAdmin, get_nodeName), QM_DISPATCH_METHOD(CIDSAdmin, GetEventNode),
      QM_DISPATCH_METHOD(CIDSAdmin, selectSingleNode), QM_DISPATCH_METHOD(CIDSAdmin, Save),
      QM_DISPATCH_METHOD(CIDSAdmin, SetAttribValue), QM_DISPATCH_METHOD(CIDSAdmin, RemoveChildren),
      QM_DISPATCH_METHOD(CIDSAdmin, AddRequestTargetElement),
      QM_DISPATCH_METHOD(CIDSAdmin, GetChildNodeByName),
      QM_DISPATCH_METHOD(CIDSAdmin, GetExcludeSetsNodes),
      QM_DISPATCH_METHOD(CIDSAdmin, CreateRange), QM_DISPATCH_METHOD(CIDSAdmin, AddToRange),
      QM_DISPATCH_METHOD(CIDSAdmin, AddExcludeSetRange),
      QM_DISPATCH_METHOD(CIDSAdmin, DeleteExcludeSet),
      QM_DISPATCH_METHOD(CIDSAdmin, SetExcludeSetRange), QM_DISPATCH_METHOD(CIDSAdmin, selectNodes),
      QM_DISPATCH_METHOD(CIDSAdmin, NewModel), QM_DISPATCH_METHOD(CIDSAdmin, GetClassifierNode),
      QM_DISPATCH_METHOD(CIDSAdmin, AddClassifier), QM_DISPATCH_METHOD(CIDSAdmin, DeleteClassifier),
      QM_DISPATCH_METHOD(CIDSAdmin, SetClassifier),
      QM_DISPATCH_METHOD(CIDSAdmin, GetEventElementName),
      QM_DISPATCH_METHOD(CIDSAdmin, GetExcludeSetNameByID),
      QM_DISPATCH_METHOD(CIDSAdmin, GetManagementMachine),
      QM_DISPATCH_METHOD(CIDSAdmin, SetManagementMachine),
      QM_DISPATCH_METHOD(CIDSAdmin, GetNotificationMachine),
      QM_DISPATCH_METHOD(CIDSAdmin, SetNotificationMachine),
      QM_DISPATCH_METHOD(CIDSAdmin, GetIntrusionRS), QM_DISPATCH_METHOD(CIDSAdmin, LogIntrusion),
      QM_DISPATCH_METHOD(CIDSAdmin, GetHostName), QM_DISPATCH_METHOD(CIDSAdmin, GetParserRS),
      QM_DISPATCH_METHOD(CIDSAdmin, ParseLog), QM_DISPATCH_METHOD(CIDSAdmin, DeleteParserVector),
      QM_DISPATCH_METHOD(CIDSAdmin, GetSQLIntrusionRS),
      QM_DISPATCH_METHOD(CIDSAdmin, GetSQLIntrusionRSet),
      QM_DISPATCH_METHOD(CIDSAdmin, AddExcludeSetRangeWithID),
      QM_DISPATCH_METHOD(CIDSAdmin, AddClassifierWithID),
      QM_DISPATCH_METHOD(CIDSAdmin, RestoreDefaultSettings),
      QM_DISPATCH_METHOD(CIDSAdmin, GetPFStatus), QM_DISPATCH_METHOD(CIDSAdmin, GetPFStatusFull),
      QM_DISPATCH_METHOD(CIDSAdmin, DeleteVectorIDLog),
      QM_DISPATCH_METHOD(CIDSAdmin, GetAllPagingCarriers), QM_DISPATCH_METHOD(CIDSAdmin, CreateIPs),
      QM_DISPATCH_METHOD(CIDSAdmin, AddToIPs), QM_DISPATCH_METHOD(CIDSAdmin, AddToBlocked),
      QM_DISPATCH_METHOD(CIDSAdmin, AddIISLog), QM_DISPATCH_METHOD(CIDSAdmin, StopAddIISLog),
      QM_DISPATCH_METHOD(CIDSAdmin, GetStatusAddIISLog),
      QM_DISPATCH_METHOD(CIDSAdmin, GetTrainingTableRS), QM_DISPATCH_METHOD(CIDSAdmin, SetOWAMode),
      QM_DISPATCH_METHOD(CIDSAdmin, GetOWAMode), QM_DISPATCH_METHOD(CIDSAdmin, AddToBlockedRange),
      QM_DISPATCH_METHOD(CIDSAdmin, ReleaseInterface),
      QM_DISPATCH_METHOD(CIDSAdmin, ImportExportRules), QM_DISPATCH_METHOD(CIDSAdmin, PurgeSALDB),
      QM_DISPATCH_METHOD(CIDSAdmin, GetSALDBStatus));

 private:
  // The value Database of Configuration, read through this object's own
  // GetConfigParam (with or without the default); raises on failure.
  std::string ReadConnectionString(bool withDefault);
  // S_OK when the service can open the database a Database value names;
  // otherwise the error, logged and left on the thread with its reason.
  static HRESULT CheckDatabaseValue(const VARIANT& value);
  // The read-only connection to the database of `basis`, opened when there
  // is none (or it leads elsewhere).
  qm::db::Connection& QueryConnection(const qm::db::Connection& basis);
  // Opens rs on sql when it is one read-only SELECT, on the read-only
  // connection to basis's database; raises E_INVALIDARG for anything else.
  void OpenCallerQuery(qm::db::Recordset& rs, const std::string& sql,
                       const qm::db::Connection& basis, std::int32_t cursorType,
                       std::int32_t lockType);
  // Opens the member recordset on sql (a caller's statement when callerQuery)
  // and hands it over; the member is emptied. Logs and answers failures.
  HRESULT OpenRS(const char* method, const std::string& sql, qm::db::Connection& connection,
                 qm::db::RecordsetPtr& member, std::int32_t cursorType, std::int32_t lockType,
                 bool callerQuery, IDispatch** RS);
  CMappingModel* Model(bool create);
  HRESULT ParseLogRun(const std::string& condition, const std::string& top, ParseLogSource& source,
                      std::int32_t* done);

  std::shared_ptr<CIDSAdminEngine> m_engine;

  qm::db::ConnectionPtr m_trainingConn;
  qm::db::RecordsetPtr m_trainingRS;
  qm::db::ConnectionPtr m_intrusionConn;
  qm::db::RecordsetPtr m_intrusionRS;
  qm::db::ConnectionPtr m_parserConn;
  qm::db::RecordsetPtr m_parserRS;
  qm::db::ConnectionPtr m_queryConn;  // read-only, for callers' conditions
  std::unique_ptr<CMappingModel> m_model;
  std::vector<ASRange::CRange> m_ranges;
  std::vector<std::uint32_t> m_addresses;
  std::unique_ptr<intrusion_logger> m_logger;
  std::uint32_t m_intEventCounter = 0;
  std::vector<PagingCarrier> m_carriers;
  std::shared_ptr<ParseLogSource> m_parseLogSource;
};

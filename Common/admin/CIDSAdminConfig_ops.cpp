// The operations that drive the engine and the service, read the training
// data and the intrusion log, and block addresses.
#include <algorithm>

#include "Common/admin/CIDSAdminConfig.h"
#include "Common/foundation/ProLogger.h"
#include "Common/foundation/check.h"

namespace {

// The format must take an unsigned value and then a string, in that order. Unlike LogError this
// leaves m_lastError and its text alone, so they keep what Remember stored for the call.
void logEntry(const char* format, const _com_error& e) {
  g_Logger.logEvent(ProLogger::eError, format, static_cast<unsigned>(e.Error()),
                    qm::ComErrorText(e).c_str());
}

}  // namespace

// The preset 1 survives both a failed call and an answer IntResult rejects: "2" gives 2, while
// "running" gives 1 and sets LastError to DISP_E_TYPEMISMATCH. A caller that must tell a failure
// from a real 1 has to call ResetLastError beforehand and look at LastError afterwards.
std::int32_t CIDSAdminConfig::GetStatus() {
  std::int32_t status = 1;
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetStatus", {}, &out));
    status = IntResult(out);
  } catch (const _com_error& e) {
    LogError("GetStatus", e);
  }
  return status;
}

HRESULT CIDSAdminConfig::ChangeEAMode(std::int32_t mode, int reRead) {
  g_Logger.debug("CIDSAdminConfig::ChangeEAMode(%d, %d)", mode, reRead);
  try {
    RM_CHECKSRV_NULL_error(Call("ChangeEAMode", {_variant_t(mode), _variant_t(std::int32_t{reRead})}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("ChangeEAMode", e);
    return e.Error();
  }
}

// Makes two requests: GetMode reads the configured mode, and ChangeEAMode sends that same mode
// back. When the read fails, GetMode answers its default 2 and that is the mode sent. The returned
// HRESULT is that of the second request only.
HRESULT CIDSAdminConfig::ResetEA(int reRead) {
  g_Logger.debug("CIDSAdminConfig::ResetEA");
  return ChangeEAMode(GetMode(), reRead);
}

std::int32_t CIDSAdminConfig::GetPFStatus() {
  std::int32_t status = 1;
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetPFStatus", {}, &out));
    status = IntResult(out);
  } catch (const _com_error& e) {
    LogError("GetPFStatus", e);
  }
  return status;
}

// Asks for a different member than the numeric overload does. TextResult finishes before the
// assignment, so text keeps its old content when the call or the conversion fails.
bool CIDSAdminConfig::GetPFStatus(std::string& text) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetPFStatusFull", {}, &out));
    text = TextResult(out);
    return true;
  } catch (const _com_error& e) {
    logEntry("error in CIDSAdminConfig::GetPFStatus(CString), error 0x%x %s", e);
    return false;
  }
}

// The number is sent without a range check, so the -1 that GetOWAMode answers on failure must be
// filtered out by the caller.
bool CIDSAdminConfig::SetOWAMode(int mode) {
  try {
    RM_CHECKSRV_NULL_error(Call("SetOWAMode", {_variant_t(std::int32_t{mode})}));
    return true;
  } catch (const _com_error& e) {
    LogError("SetOWAMode", e);
    return false;
  }
}

std::int32_t CIDSAdminConfig::GetOWAMode() {
  std::int32_t mode = -1;  // not read: never written back
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetOWAMode", {}, &out));
    mode = IntResult(out);
  } catch (const _com_error& e) {
    LogError("GetOWAMode", e);
  }
  return mode;
}

// An empty name can mean a failure or an empty answer; only the log and LastError show which.
std::string CIDSAdminConfig::GetHostName() {
  std::string name;
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetHostName", {}, &out));
    name = TextResult(out);
  } catch (const _com_error& e) {
    LogError("GetHostName", e);
  }
  return name;
}

HRESULT CIDSAdminConfig::GetManagementMachine(std::string& machine) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetManagementMachine", {}, &out));
    machine = TextResult(out);
    return S_OK;
  } catch (const _com_error& e) {
    LogError("GetManagementMachine", e);
    return e.Error();
  }
}

// The name is passed on as it is, an empty one included.
HRESULT CIDSAdminConfig::SetManagementMachine(const std::string& machine) {
  try {
    RM_CHECKSRV_NULL_error(Call("SetManagementMachine", {_variant_t(machine)}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("SetManagementMachine", e);
    return e.Error();
  }
}

HRESULT CIDSAdminConfig::GetNotificationMachine(std::string& machine) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetNotificationMachine", {}, &out));
    machine = TextResult(out);
    return S_OK;
  } catch (const _com_error& e) {
    LogError("GetNotificationMachine", e);
    return e.Error();
  }
}

HRESULT CIDSAdminConfig::SetNotificationMachine(const std::string& machine) {
  try {
    RM_CHECKSRV_NULL_error(Call("SetNotificationMachine", {_variant_t(machine)}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("SetNotificationMachine", e);
    return e.Error();
  }
}

std::string CIDSAdminConfig::GetAllPagingCarriers() {
  std::string all;
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetAllPagingCarriers", {}, &out));
    all = TextResult(out);
  } catch (const _com_error& e) {
    LogError("GetAllPagingCarriers", e);
  }
  return all;
}

void CIDSAdminConfig::GetPagingCarrierList(std::vector<PagingCarrier>& list) {
  // Cleared before the request, so a failure, which yields an empty text, leaves an empty list and
  // not the previous carriers.
  list.clear();
  const std::string all = GetAllPagingCarriers();
  // "name;mail_server;name;mail_server": a name needs its ";", the last mail
  // server runs to the end of the text.
  std::size_t at = 0;
  // "A;m1;B;m2" gives A with m1 (nameEnd 1, serverEnd 4), then continues at 5 and gives B with m2,
  // where no further separator ends the loop. In "A;m1;" the search at 5 finds nothing and stops
  // after one carrier; a trailing name without a separator is dropped in the same way.
  for (;;) {
    const std::size_t nameEnd = all.find(';', at);
    if (nameEnd == std::string::npos) break;
    PagingCarrier carrier;
    carrier.name = all.substr(at, nameEnd - at);
    const std::size_t serverEnd = all.find(';', nameEnd + 1);
    const bool last = serverEnd == std::string::npos;
    // For "A;" the start equals the length of the text, which substr permits, so the carrier is
    // kept with an empty mail server.
    carrier.mail_server = all.substr(nameEnd + 1, last ? std::string::npos : serverEnd - nameEnd - 1);
    list.push_back(std::move(carrier));
    if (last) break;
    at = serverEnd + 1;
  }
}

bool CIDSAdminConfig::AddIISLog(std::int32_t simulate, const std::string& folder) {
  try {
    RM_CHECKSRV_NULL_error(Call("AddIISLog", {_variant_t(simulate), _variant_t(folder)}));
    return true;
  } catch (const _com_error& e) {
    LogError("AddIISLog", e);
    return false;
  }
}

bool CIDSAdminConfig::StopAddIISLog() {
  try {
    RM_CHECKSRV_NULL_error(Call("StopAddIISLog", {}));
    return true;
  } catch (const _com_error& e) {
    LogError("StopAddIISLog", e);
    return false;
  }
}

// As with the other out texts, status is written only once the answer has been converted, so false
// means it is unchanged.
bool CIDSAdminConfig::GetStatusAddIISLog(std::string& status) {
  try {
    _variant_t out;
    RM_CHECKSRV_NULL_error(Call("GetStatusAddIISLog", {}, &out));
    status = TextResult(out);
    return true;
  } catch (const _com_error& e) {
    LogError("GetStatusAddIISLog", e);
    return false;
  }
}

// ---- record sets -------------------------------------------------------------

#define QM_ADMIN_RECORDSET_OP(Name, Signature, ...)          \
  _RecordsetPtr CIDSAdminConfig::Name Signature {            \
    try {                                                    \
      _variant_t out;                                        \
      RM_CHECKSRV_NULL_error(Call(#Name, {__VA_ARGS__}, &out)); \
      return RecordsetResult(out);                           \
    } catch (const _com_error& e) {                          \
      LogError(#Name, e);                                    \
      return nullptr;                                        \
    }                                                        \
  }
// Each use defines one member whose name is also the name called on the service and the one
// logged, so renaming it changes the request. The trailing arguments become the call's list, in
// the service's order. Null comes back both for a failure, which is logged, and for an answer that
// is no recordset, which is not.
QM_ADMIN_RECORDSET_OP(GetVectorRS, ())
QM_ADMIN_RECORDSET_OP(GetTrainingTableRS, ())
QM_ADMIN_RECORDSET_OP(GetElementRS, (std::int32_t vectorId), _variant_t(vectorId))
QM_ADMIN_RECORDSET_OP(GetIntrusionRS, (const _bstr_t& condition), _variant_t(condition))
QM_ADMIN_RECORDSET_OP(GetSQLIntrusionRS, (const _bstr_t& sql), _variant_t(sql))
QM_ADMIN_RECORDSET_OP(GetSQLIntrusionRSet, (const _bstr_t& sql), _variant_t(sql))
#undef QM_ADMIN_RECORDSET_OP

HRESULT CIDSAdminConfig::Reclassify(std::int32_t id, std::int32_t newClass) {
  try {
    RM_CHECKSRV_NULL_error(Call("Reclassify", {_variant_t(id), _variant_t(newClass)}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("Reclassify", e);
    return e.Error();
  }
}

HRESULT CIDSAdminConfig::DeleteVectorID(std::int32_t id) {
  try {
    RM_CHECKSRV_NULL_error(Call("DeleteVectorID", {_variant_t(id)}));
    return S_OK;
  } catch (const _com_error& e) {
    // This format differs from LogError's pattern, hence logEntry; the caller still receives the
    // failing code.
    logEntry("error in CIDSAdminConfig::DeleteVectorID, error %#x, '%s'", e);
    return e.Error();
  }
}

HRESULT CIDSAdminConfig::PurgeSALDB(std::int32_t keep) {
  try {
    RM_CHECKSRV_NULL_error(Call("PurgeSALDB", {_variant_t(keep)}));
    return S_OK;
  } catch (const _com_error& e) {
    logEntry("error in CIDSAdminConfig::PurgeSALDB, error %#x, '%s'", e);
    return e.Error();
  }
}

bool CIDSAdminConfig::GetSALDBStatus(SALDBStatus& status) {
  try {
    // The values are collected here first, so a failure at index 2, for example, leaves the
    // caller's record untouched even though two reads succeeded. They come from four separate
    // calls and need not describe the same moment.
    std::int32_t item[4] = {};
    for (std::int32_t i = 0; i < 4; ++i) {
      _variant_t out;
      RM_CHECKSRV_NULL_error(Call("GetSALDBStatus", {_variant_t(i)}, &out));
      item[i] = IntResult(out);
    }
    // The order of the indexes is fixed by the service: 0 rows, 1 limit, 2 full, 3 skipped. Any
    // nonzero answer at index 2 counts as full.
    status.rows = item[0];
    status.limit = item[1];
    status.full = item[2] != 0;
    status.skipped = item[3];
    return true;
  } catch (const _com_error& e) {
    LogError("GetSALDBStatus", e);
    return false;
  }
}

HRESULT CIDSAdminConfig::DeleteVectorIDLog(std::int64_t entryId) {
  try {
    // The cast selects the 64-bit integer constructor whatever type std::int64_t stands for, so an
    // id above 2147483647 arrives whole.
    RM_CHECKSRV_NULL_error(Call("DeleteVectorIDLog", {_variant_t(static_cast<long long>(entryId))}));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("DeleteVectorIDLog", e);
    return e.Error();
  }
}

// ---- blocking ------------------------------------------------------------------

HRESULT CIDSAdminConfig::AddToBlocked(std::vector<std::uint32_t>& addresses,
                                      std::int32_t releaseHours, std::int32_t notify) {
  // Sorting comes first because std::unique drops only neighbouring repeats: {5, 0, 5, 3} becomes
  // {0, 3, 5, 5}, then {0, 3, 5}, and without the zero {3, 5}.
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  addresses.erase(std::remove(addresses.begin(), addresses.end(), 0u), addresses.end());
  try {
    // {3, 5} makes four calls: CreateIPs, two of AddToIPs, then AddToBlocked. An empty list still
    // sends the first and the last. SequenceCall keeps only a pointer to the method name, so
    // string literals are used.
    std::vector<SequenceCall> calls{{"CreateIPs", {}}};
    for (const std::uint32_t address : addresses) calls.push_back({"AddToIPs", {_variant_t(address)}});
    calls.push_back({"AddToBlocked", {_variant_t(releaseHours), _variant_t(notify)}});
    // RunSequence stops at the first call that finally fails, so AddToBlocked is not sent when an
    // address could not be added.
    RM_CHECKSRV_NULL_error(RunSequence(calls));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("AddToBlocked", e);
    return e.Error();
  }
}

// The order is that of the service member's parameters and must not change. put_time is sent as an
// unsigned 32-bit value, so only its low 32 bits travel.
std::vector<_variant_t> CIDSAdminConfig::RangeArgs(const ASRange::CRange& range) {
  return {_variant_t(range.Start), _variant_t(range.End),
          _variant_t(static_cast<std::uint32_t>(range.put_time)), _variant_t(range.release_hours),
          _variant_t(range.notify)};
}

HRESULT CIDSAdminConfig::AddToBlockedRange(const std::vector<ASRange::CRange>& ranges) {
  try {
    // The ranges go out in the given order, without the sorting and removal of repeats that
    // AddToBlocked does. The closing call has no arguments because the release hours and the
    // notify value travel with each range.
    std::vector<SequenceCall> calls{{"CreateRange", {}}};
    for (const auto& range : ranges) calls.push_back({"AddToRange", RangeArgs(range)});
    calls.push_back({"AddToBlockedRange", {}});
    RM_CHECKSRV_NULL_error(RunSequence(calls));
    return S_OK;
  } catch (const _com_error& e) {
    LogError("AddToBlockedRange", e);
    return e.Error();
  }
}

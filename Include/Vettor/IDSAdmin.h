// The contract of IIDSAdmin: every member clients call by name, with its
// DISPID, parameters (letters of platform/com/dispatch_contract.h), whether
// it runs as its caller, and the least role its caller needs.
//
// The administration class binds its member functions to this table:
//   static constexpr auto kDispatchTable = qm::BindContract<CIDSAdmin>(
//       vettor::kIIDSAdminContract, QM_DISPATCH_METHOD(CIDSAdmin, GetConfigParam), ...);
//
// Status and machine-name queries are open to members of the system group
// (the web server's account, tray users); everything else needs an
// administrator. Members marked false in the impersonation column start
// under the service's own account.
#pragma once

#include "Include/Vettor/Vettor.h"
#include "platform/com/dispatch_contract.h"

namespace vettor {

// Rows are in ascending DISPID order, and the numbering has gaps (0xC is followed by 0xF, 0x2B by
// 0x2F). The contract test compares the table row by row, so a row added, moved or renumbered here
// needs the same change in the test's text. Impersonation and role are independent: GetStatus runs
// as its caller yet is open to members, while GetIntrusionRS runs under the service account and
// needs an administrator. A star marks an output: "L*D" on GetElementRS binds to (int32_t,
// IDispatch**). Names starting with get_ or put_ are plain methods here, not property accessors.
inline constexpr qm::DispatchContract kIIDSAdminContract[] = {
    {"GetConfigParam", 0x1, qm::DispatchKind::Method, "BBV*V", true, qm::Role::Admin},
    {"SetConfigParam", 0x2, qm::DispatchKind::Method, "BBV", true, qm::Role::Admin},
    {"GetPolicyValue", 0x3, qm::DispatchKind::Method, "BV*V", true, qm::Role::Admin},
    {"SetPolicyValue", 0x4, qm::DispatchKind::Method, "BV", true, qm::Role::Admin},
    {"GetVectorRS", 0x5, qm::DispatchKind::Method, "*D", true, qm::Role::Admin},
    {"GetElementRS", 0x6, qm::DispatchKind::Method, "L*D", true, qm::Role::Admin},
    {"Reclassify", 0x7, qm::DispatchKind::Method, "LL", true, qm::Role::Admin},
    {"DeleteVectorID", 0x8, qm::DispatchKind::Method, "L", true, qm::Role::Admin},
    {"GetStatus", 0x9, qm::DispatchKind::Method, "*L", true, qm::Role::Member},
    {"ChangeEAMode", 0xA, qm::DispatchKind::Method, "LL", true, qm::Role::Admin},
    {"OperateService", 0xB, qm::DispatchKind::Method, "I", true, qm::Role::Admin},
    {"GetServiceStatus", 0xC, qm::DispatchKind::Method, "B*L", true, qm::Role::Member},
    {"GetEventNodes", 0xF, qm::DispatchKind::Method, "L*V", true, qm::Role::Admin},
    {"length", 0x10, qm::DispatchKind::Method, "V*L", true, qm::Role::Admin},
    {"nextNode", 0x11, qm::DispatchKind::Method, "V*V", true, qm::Role::Admin},
    {"a2str", 0x12, qm::DispatchKind::Method, "VB*B", true, qm::Role::Admin},
    {"GetchildNodes", 0x13, qm::DispatchKind::Method, "V*V", true, qm::Role::Admin},
    {"get_text", 0x14, qm::DispatchKind::Method, "V*B", true, qm::Role::Admin},
    {"put_text", 0x15, qm::DispatchKind::Method, "VB", true, qm::Role::Admin},
    {"get_nodeName", 0x16, qm::DispatchKind::Method, "V*B", true, qm::Role::Admin},
    {"GetEventNode", 0x17, qm::DispatchKind::Method, "BL*V", true, qm::Role::Admin},
    {"selectSingleNode", 0x18, qm::DispatchKind::Method, "VB*V", true, qm::Role::Admin},
    {"Save", 0x19, qm::DispatchKind::Method, "", true, qm::Role::Admin},
    {"SetAttribValue", 0x1A, qm::DispatchKind::Method, "VBB", true, qm::Role::Admin},
    {"RemoveChildren", 0x1B, qm::DispatchKind::Method, "VB", true, qm::Role::Admin},
    {"AddRequestTargetElement", 0x1C, qm::DispatchKind::Method, "VBBBBBBBBB", true,
     qm::Role::Admin},
    {"GetChildNodeByName", 0x1D, qm::DispatchKind::Method, "VB*V", true, qm::Role::Admin},
    {"GetExcludeSetsNodes", 0x1E, qm::DispatchKind::Method, "*V", true, qm::Role::Admin},
    {"CreateRange", 0x1F, qm::DispatchKind::Method, "", true, qm::Role::Admin},
    {"AddToRange", 0x20, qm::DispatchKind::Method, "LLLLL", true, qm::Role::Admin},
    {"AddExcludeSetRange", 0x21, qm::DispatchKind::Method, "BB", true, qm::Role::Admin},
    {"DeleteExcludeSet", 0x22, qm::DispatchKind::Method, "I", true, qm::Role::Admin},
    {"SetExcludeSetRange", 0x23, qm::DispatchKind::Method, "BBB", true, qm::Role::Admin},
    {"selectNodes", 0x24, qm::DispatchKind::Method, "VB*V", true, qm::Role::Admin},
    {"NewModel", 0x25, qm::DispatchKind::Method, "BL", true, qm::Role::Admin},
    {"GetClassifierNode", 0x26, qm::DispatchKind::Method, "B*V", true, qm::Role::Admin},
    {"AddClassifier", 0x27, qm::DispatchKind::Method, "BBBBL", true, qm::Role::Admin},
    {"DeleteClassifier", 0x28, qm::DispatchKind::Method, "BL", true, qm::Role::Admin},
    {"SetClassifier", 0x29, qm::DispatchKind::Method, "BBBBBL", true, qm::Role::Admin},
    {"GetEventElementName", 0x2A, qm::DispatchKind::Method, "L*B", true, qm::Role::Admin},
    {"GetExcludeSetNameByID", 0x2B, qm::DispatchKind::Method, "B*B", true, qm::Role::Admin},
    {"GetManagementMachine", 0x2F, qm::DispatchKind::Method, "*B", false, qm::Role::Member},
    {"SetManagementMachine", 0x30, qm::DispatchKind::Method, "B", true, qm::Role::Admin},
    {"GetNotificationMachine", 0x32, qm::DispatchKind::Method, "*B", false, qm::Role::Member},
    {"SetNotificationMachine", 0x33, qm::DispatchKind::Method, "B", true, qm::Role::Admin},
    {"GetIntrusionRS", 0x34, qm::DispatchKind::Method, "B*D", false, qm::Role::Admin},
    {"LogIntrusion", 0x35, qm::DispatchKind::Method, "BB", false, qm::Role::Admin},
    {"GetHostName", 0x36, qm::DispatchKind::Method, "*B", false, qm::Role::Member},
    {"GetParserRS", 0x37, qm::DispatchKind::Method, "B*D", false, qm::Role::Admin},
    {"ParseLog", 0x38, qm::DispatchKind::Method, "BB*L", false, qm::Role::Admin},
    {"DeleteParserVector", 0x39, qm::DispatchKind::Method, "L", true, qm::Role::Admin},
    {"GetSQLIntrusionRS", 0x40, qm::DispatchKind::Method, "B*D", false, qm::Role::Admin},
    {"GetSQLIntrusionRSet", 0x41, qm::DispatchKind::Method, "B*D", false, qm::Role::Admin},
    {"AddExcludeSetRangeWithID", 0x42, qm::DispatchKind::Method, "BBB", true, qm::Role::Admin},
    {"AddClassifierWithID", 0x43, qm::DispatchKind::Method, "BBBBBL", true, qm::Role::Admin},
    {"RestoreDefaultSettings", 0x44, qm::DispatchKind::Method, "", true, qm::Role::Admin},
    {"GetPFStatus", 0x45, qm::DispatchKind::Method, "*L", true, qm::Role::Member},
    {"GetPFStatusFull", 0x46, qm::DispatchKind::Method, "*B", true, qm::Role::Admin},
    {"DeleteVectorIDLog", 0x47, qm::DispatchKind::Method, "L", true, qm::Role::Admin},
    {"GetAllPagingCarriers", 0x48, qm::DispatchKind::Method, "*B", false, qm::Role::Admin},
    {"CreateIPs", 0x49, qm::DispatchKind::Method, "", true, qm::Role::Admin},
    {"AddToIPs", 0x4A, qm::DispatchKind::Method, "L", true, qm::Role::Admin},
    {"AddToBlocked", 0x4B, qm::DispatchKind::Method, "LL", false, qm::Role::Admin},
    {"AddIISLog", 0x51, qm::DispatchKind::Method, "LB", true, qm::Role::Admin},
    {"StopAddIISLog", 0x52, qm::DispatchKind::Method, "", true, qm::Role::Admin},
    {"GetStatusAddIISLog", 0x53, qm::DispatchKind::Method, "*B", true, qm::Role::Admin},
    {"GetTrainingTableRS", 0x54, qm::DispatchKind::Method, "*D", true, qm::Role::Admin},
    {"SetOWAMode", 0x55, qm::DispatchKind::Method, "L", true, qm::Role::Admin},
    {"GetOWAMode", 0x56, qm::DispatchKind::Method, "*L", true, qm::Role::Admin},
    {"AddToBlockedRange", 0x57, qm::DispatchKind::Method, "", false, qm::Role::Admin},
    {"ReleaseInterface", 0x59, qm::DispatchKind::Method, "V", true, qm::Role::Admin},
    {"ImportExportRules", 0x61, qm::DispatchKind::Method, "BL", true, qm::Role::Admin},
    {"PurgeSALDB", 0x62, qm::DispatchKind::Method, "L", true, qm::Role::Admin},
    {"GetSALDBStatus", 0x63, qm::DispatchKind::Method, "L*L", true, qm::Role::Member},
};

}  // namespace vettor

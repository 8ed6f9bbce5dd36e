// The contract of IEFSDataAccessor (see IDSAdmin.h for the columns).
//
// The matrix, mode and count queries and the notices to the tray are open to
// members of the system group; starting and stopping the training-database
// updater and adding to the training data need an administrator.
#pragma once

#include "Include/Vettor/Vettor.h"
#include "platform/com/dispatch_contract.h"

namespace vettor {

inline constexpr qm::DispatchContract kIEFSDataAccessorContract[] = {
    {"GetRawMatrixMapName", 1, qm::DispatchKind::Method, "*B", true, qm::Role::Member},
    {"StartDbUpdateMode", 2, qm::DispatchKind::Method, "b", true, qm::Role::Admin},
    {"StopDbUpdateMode", 3, qm::DispatchKind::Method, "", true, qm::Role::Admin},
    {"SysMode", 4, qm::DispatchKind::PropertyGet, "*L", true, qm::Role::Member},
    {"IsRunning", 5, qm::DispatchKind::Method, "*L", true, qm::Role::Member},
    {"OpenRemoteInt", 6, qm::DispatchKind::Method, "BB", false, qm::Role::Member},
    {"OpenRemoteIISTool", 7, qm::DispatchKind::Method, "BB", false, qm::Role::Member},
    {"Add2TrainDb", 8, qm::DispatchKind::Method, "BL", true, qm::Role::Admin},
    {"Add2TrainDbQuiet", 9, qm::DispatchKind::Method, "B", true, qm::Role::Admin},
    {"GetVectorCount", 10, qm::DispatchKind::Method, "*L", true, qm::Role::Member},
    {"GetDimension", 11, qm::DispatchKind::Method, "*L", true, qm::Role::Member},
    {"NotifyManagMachineChanged", 12, qm::DispatchKind::Method, "B", false, qm::Role::Member},
    {"NotifyRemoteIISImport", 15, qm::DispatchKind::Method, "BB", false, qm::Role::Member},
};

}  // namespace vettor

// The contracts of the helper server's interfaces (see
// platform/com/dispatch_contract.h for the columns): what script in the
// event-details page, the console and the service reach by name.
//
// The objects run in their caller's process and with its rights, so no
// member asks for a role or impersonates. IFSDbUpdater's PostEvent (DISPID
// 2) and AddEvent (3) take the packed training record by pointer, which no
// VARIANT carries: they are called through the interface only and have no
// row here.
#pragma once

#include "Include/QVXFSHelpers/QVXFSHelpers.h"
#include "platform/com/dispatch_contract.h"

namespace fshelpers {

using qm::DispatchKind;
using qm::Role;

inline constexpr qm::DispatchContract kIFSDbUpdaterContract[] = {
    {"CreateDb", 1, DispatchKind::Method, "B", false, Role::None},
    {"DbConnection", 4, DispatchKind::PropertyGet, "*B", false, Role::None},
    {"DbConnection", 4, DispatchKind::PropertyPut, "B", false, Role::None},
    {"MaxVectors", 5, DispatchKind::PropertyGet, "*L", false, Role::None},
    {"MaxVectors", 5, DispatchKind::PropertyPut, "L", false, Role::None},
    {"Duplicates", 6, DispatchKind::PropertyGet, "*L", false, Role::None},
    {"Duplicates", 6, DispatchKind::PropertyPut, "L", false, Role::None},
};

inline constexpr qm::DispatchContract kIFSDataAccessorContract[] = {
    {"GetVectors", 1, DispatchKind::Method, "LLbbB*V", false, Role::None},
    {"DbConnection", 2, DispatchKind::PropertyGet, "*B", false, Role::None},
    {"DbConnection", 2, DispatchKind::PropertyPut, "B", false, Role::None},
    {"Dimension", 3, DispatchKind::PropertyGet, "*L", false, Role::None},
    {"TotalNumberOfVectors", 4, DispatchKind::PropertyGet, "*L", false, Role::None},
};

inline constexpr qm::DispatchContract kISMSSenderContract[] = {
    {"NavigateURL", 1, DispatchKind::Method, "BBB", false, Role::None},
    {"Init", 2, DispatchKind::Method, "", false, Role::None},
    {"Close", 3, DispatchKind::Method, "", false, Role::None},
};

inline constexpr qm::DispatchContract kIResolverContract[] = {
    {"ResolveDNS", 1, DispatchKind::Method, "B*B", false, Role::None},
    {"ResolveWhoIs", 2, DispatchKind::Method, "B*B", false, Role::None},
    {"Put2Clipboard", 3, DispatchKind::Method, "B", false, Role::None},
};

inline constexpr qm::DispatchContract kIAdd2TrainDbContract[] = {
    {"Add2TrainDb", 1, DispatchKind::Method, "BB*V", false, Role::None},
    {"ConfirmAdd", 2, DispatchKind::Method, "*V", false, Role::None},
    {"SuccessAdded", 3, DispatchKind::Method, "", false, Role::None},
};

}  // namespace fshelpers

// The client's hold on a recordset that the service handed over.
//
// The service answers its recordset methods with a recordset object that
// travels by value: on this side it is a local, read-only copy of the rows,
// which lives on when the connection goes away. The client takes the
// Recordset out of it (RecordsetFromDispatch) and works on it directly; an
// object that is no recordset gives none. CIDSAdminConfig registers the
// value class, so every process that uses it can receive recordsets.
#pragma once

#include "platform/db/recordset.h"
#include "platform/db/recordset_dispatch.h"

using _RecordsetPtr = qm::db::RecordsetPtr;

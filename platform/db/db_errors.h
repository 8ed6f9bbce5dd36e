// The error codes the database layer raises (as _com_error, with a
// description), with the values ADO and the OLE DB providers use.
#pragma once

#include <string>

#include "platform/base/hresult.h"
#include "platform/db/export.h"

namespace qm::db {

// ADO's own errors.
inline constexpr HRESULT adErrInvalidArgument = MakeHResult(0x800A0BB9u);
inline constexpr HRESULT adErrNoCurrentRecord = MakeHResult(0x800A0BCDu);
inline constexpr HRESULT adErrIllegalOperation = MakeHResult(0x800A0C93u);
inline constexpr HRESULT adErrFeatureNotAvailable = MakeHResult(0x800A0CB3u);
inline constexpr HRESULT adErrItemNotFound = MakeHResult(0x800A0CC1u);
inline constexpr HRESULT adErrObjectClosed = MakeHResult(0x800A0E78u);
inline constexpr HRESULT adErrObjectOpen = MakeHResult(0x800A0E79u);
inline constexpr HRESULT adErrInvalidConnection = MakeHResult(0x800A0E7Du);
inline constexpr HRESULT adErrDataConversion = MakeHResult(0x800A0D5Du);

// Provider errors.
inline constexpr HRESULT DB_E_ERRORSINCOMMAND = MakeHResult(0x80040E14u);
inline constexpr HRESULT DB_E_INTEGRITYVIOLATION = MakeHResult(0x80040E2Fu);
inline constexpr HRESULT DB_E_ROWNOTFOUND = MakeHResult(0x80040E38u);  // row changed or gone
inline constexpr HRESULT DB_E_NOTABLE = MakeHResult(0x80040E37u);
inline constexpr HRESULT DB_E_BADTYPE = MakeHResult(0x80040E30u);
inline constexpr HRESULT DB_E_ABORTLIMITREACHED = MakeHResult(0x80040E31u);  // past its time limit
inline constexpr HRESULT XACT_E_NOTRANSACTION = MakeHResult(0x8004D00Eu);
inline constexpr HRESULT XACT_E_XTIONEXISTS = MakeHResult(0x8004D013u);

// Throws _com_error(hr, description, "qm::db").
[[noreturn]] QM_DB_API void RaiseDbError(HRESULT hr, std::string description);

}  // namespace qm::db

// ADO's enumeration values, as the system's code passes them. They are plain
// 32-bit constants (not C++ enums), so that "adCmdText | adExecuteNoRecords"
// combines them as ADO code does.
#pragma once

#include <cstdint>

namespace qm::db {

using CursorTypeEnum = std::int32_t;
inline constexpr std::int32_t adOpenUnspecified = -1;
inline constexpr std::int32_t adOpenForwardOnly = 0;
inline constexpr std::int32_t adOpenKeyset = 1;
inline constexpr std::int32_t adOpenDynamic = 2;
inline constexpr std::int32_t adOpenStatic = 3;

using LockTypeEnum = std::int32_t;
inline constexpr std::int32_t adLockUnspecified = -1;
inline constexpr std::int32_t adLockReadOnly = 1;
inline constexpr std::int32_t adLockPessimistic = 2;
inline constexpr std::int32_t adLockOptimistic = 3;
inline constexpr std::int32_t adLockBatchOptimistic = 4;

using CursorLocationEnum = std::int32_t;
inline constexpr std::int32_t adUseServer = 2;
inline constexpr std::int32_t adUseClient = 3;

// Command types and execute options (combined bit by bit).
using CommandTypeEnum = std::int32_t;
// Every bit of -1 is set, so adCmdUnspecified & adCmdTable is 2, not 0. Command::ExecuteWith
// therefore also compares the whole value; without that, an unspecified type would turn the text
// into a table name.
inline constexpr std::int32_t adCmdUnspecified = -1;
inline constexpr std::int32_t adCmdText = 1;
inline constexpr std::int32_t adCmdTable = 2;
inline constexpr std::int32_t adCmdStoredProc = 4;
inline constexpr std::int32_t adCmdUnknown = 8;
inline constexpr std::int32_t adCmdFile = 256;
// 512 shares no bit with the other command types, so the one mask adCmdTable | adCmdTableDirect
// (514) finds either table form.
inline constexpr std::int32_t adCmdTableDirect = 512;

using ExecuteOptionEnum = std::int32_t;
// Connection::Execute and Command::ExecuteWith rule this value out before they test option bits:
// -1 & adExecuteNoRecords is 128, so a call with default options would otherwise return no
// recordset.
inline constexpr std::int32_t adOptionUnspecified = -1;
inline constexpr std::int32_t adAsyncExecute = 0x10;
inline constexpr std::int32_t adAsyncFetch = 0x20;
// 0x80 is 128, clear of the command type bits: adCmdTable | adExecuteNoRecords is 130, and both
// flags can still be read from it.
inline constexpr std::int32_t adExecuteNoRecords = 0x80;

// Connection modes (Connection::PutMode): read-only is adModeRead alone.
using ConnectModeEnum = std::int32_t;
inline constexpr std::int32_t adModeUnknown = 0;
// Connection::IsReadOnly masks the mode with adModeReadWrite and compares the result with this
// value: 1 & 3 is 1, read-only, while modes 0, 2 and 3 stay 0, 2 and 3 and open for writing.
inline constexpr std::int32_t adModeRead = 1;
inline constexpr std::int32_t adModeWrite = 2;
inline constexpr std::int32_t adModeReadWrite = 3;

using ObjectStateEnum = std::int32_t;
inline constexpr std::int32_t adStateClosed = 0;
inline constexpr std::int32_t adStateOpen = 1;

using EditModeEnum = std::int32_t;
inline constexpr std::int32_t adEditNone = 0;
inline constexpr std::int32_t adEditInProgress = 1;
inline constexpr std::int32_t adEditAdd = 2;

using SearchDirectionEnum = std::int32_t;
inline constexpr std::int32_t adSearchBackward = -1;
inline constexpr std::int32_t adSearchForward = 1;

using AffectEnum = std::int32_t;
inline constexpr std::int32_t adAffectCurrent = 1;
inline constexpr std::int32_t adAffectGroup = 2;
inline constexpr std::int32_t adAffectAll = 3;

using BookmarkEnum = std::int32_t;
inline constexpr std::int32_t adBookmarkCurrent = 0;
inline constexpr std::int32_t adBookmarkFirst = 1;
inline constexpr std::int32_t adBookmarkLast = 2;

// Field and parameter types.
using DataTypeEnum = std::int32_t;
inline constexpr std::int32_t adEmpty = 0;
inline constexpr std::int32_t adSmallInt = 2;
inline constexpr std::int32_t adInteger = 3;
inline constexpr std::int32_t adSingle = 4;
inline constexpr std::int32_t adDouble = 5;
inline constexpr std::int32_t adDate = 7;
inline constexpr std::int32_t adBSTR = 8;
inline constexpr std::int32_t adBoolean = 11;
// The default type of a Parameter. Command::ExecuteWith binds a text of this type as it is, where
// adInteger would make it parse "12" into the number 12.
inline constexpr std::int32_t adVariant = 12;
inline constexpr std::int32_t adTinyInt = 16;
inline constexpr std::int32_t adUnsignedTinyInt = 17;
inline constexpr std::int32_t adBigInt = 20;
inline constexpr std::int32_t adDBTimeStamp = 135;
// CoerceParameterValue has no case for the character and binary types, so a text bound as one of
// them stays the same text.
inline constexpr std::int32_t adChar = 129;
inline constexpr std::int32_t adWChar = 130;
inline constexpr std::int32_t adVarChar = 200;
inline constexpr std::int32_t adLongVarChar = 201;
inline constexpr std::int32_t adVarWChar = 202;
inline constexpr std::int32_t adLongVarWChar = 203;
inline constexpr std::int32_t adVarBinary = 204;
inline constexpr std::int32_t adLongVarBinary = 205;

using ParameterDirectionEnum = std::int32_t;
// Command::AppendParameter accepts this value beside adParamInput and refuses other directions.
inline constexpr std::int32_t adParamUnknown = 0;
inline constexpr std::int32_t adParamInput = 1;

}  // namespace qm::db

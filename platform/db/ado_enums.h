// ADO's enumeration values, as the system's code passes them.
#pragma once

#include <cstdint>

namespace qm::db {

enum CursorTypeEnum : std::int32_t {
  adOpenUnspecified = -1,
  adOpenForwardOnly = 0,
  adOpenKeyset = 1,
  adOpenDynamic = 2,
  adOpenStatic = 3,
};

enum LockTypeEnum : std::int32_t {
  adLockUnspecified = -1,
  adLockReadOnly = 1,
  adLockPessimistic = 2,
  adLockOptimistic = 3,
  adLockBatchOptimistic = 4,
};

enum CursorLocationEnum : std::int32_t {
  adUseServer = 2,
  adUseClient = 3,
};

// Command types and execute options (combined bit by bit).
enum CommandTypeEnum : std::int32_t {
  adCmdUnspecified = -1,
  adCmdText = 1,
  adCmdTable = 2,
  adCmdStoredProc = 4,
  adCmdUnknown = 8,
  adCmdFile = 256,
  adCmdTableDirect = 512,
};

enum ExecuteOptionEnum : std::int32_t {
  adOptionUnspecified = -1,
  adAsyncExecute = 0x10,
  adAsyncFetch = 0x20,
  adExecuteNoRecords = 0x80,
};

enum ObjectStateEnum : std::int32_t {
  adStateClosed = 0,
  adStateOpen = 1,
};

enum EditModeEnum : std::int32_t {
  adEditNone = 0,
  adEditInProgress = 1,
  adEditAdd = 2,
};

enum SearchDirectionEnum : std::int32_t {
  adSearchBackward = -1,
  adSearchForward = 1,
};

enum AffectEnum : std::int32_t {
  adAffectCurrent = 1,
  adAffectGroup = 2,
  adAffectAll = 3,
};

enum BookmarkEnum : std::int32_t {
  adBookmarkCurrent = 0,
  adBookmarkFirst = 1,
  adBookmarkLast = 2,
};

// Field and parameter types.
enum DataTypeEnum : std::int32_t {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adDate = 7,
  adBSTR = 8,
  adBoolean = 11,
  adVariant = 12,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adBigInt = 20,
  adDBTimeStamp = 135,
  adChar = 129,
  adWChar = 130,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

enum ParameterDirectionEnum : std::int32_t {
  adParamUnknown = 0,
  adParamInput = 1,
};

}  // namespace qm::db

// The module's string table: the texts the filter and the extension log by
// number, kept byte for byte. Each is a printf format with the arguments
// named beside it.
#pragma once

#include "platform/base/win_types.h"

inline constexpr UINT IDS_BLOCKED_EMULATE404 = 102;  // (client address, 404 document)
inline constexpr UINT IDS_BLOCKED_ABORTED = 103;     // (client address)

// The text of a string id; null for an id the table does not hold.
const char* LoadModuleString(UINT id);

// Name rules of the registry store: validation, splitting of key paths and the
// case folding under which names compare.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace qm::registry::internal {

// The form under which two names compare equal: letters mapped to upper case
// (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic); bytes that are not valid
// UTF-8 are kept as they are.
std::string FoldName(std::string_view name);

// ERROR_SUCCESS when `name` may name a value (empty is the default value).
DWORD CheckValueName(std::string_view name);

// Splits a key path ("A\\B\\C", one trailing "\\" allowed, empty = the key
// itself) into its names after checking each. ERROR_BAD_PATHNAME for a
// leading "\\" or an empty name, ERROR_INVALID_NAME for "..", "/" or NUL,
// ERROR_INVALID_PARAMETER for a name longer than 255 bytes.
DWORD SplitKeyPath(std::string_view path, std::vector<std::string>* names);

}  // namespace qm::registry::internal

// Where the log writer's settings come from.
#pragma once

#include <string>

#include "platform/base/win_types.h"

namespace ProLogger::internal {

struct LogSettings {
  std::string folder;  // ends in "/"
  DWORD log = 1;       // 0 off, 1 everything but debug, above 1 everything
};

// Creates the folder and its missing parents (mode 0750); failures ignored.
void CreateFolder(const std::string& folder);

// "<QUILLMARCH_ROOT>/log/".
std::string DefaultLogFolder();

// Reads `Path` and `Log` under HKEY_LOCAL_MACHINE
// "SOFTWARE\Helvik\Quillmarch NX\Log", stores the defaults when a value is
// missing, and creates the folder.
LogSettings ReadLogSettings();

// The wide text of debugDump in 8-bit form.
std::string NarrowForDump(const char16_t* text);

}  // namespace ProLogger::internal

// Where the log writer's settings come from.
#pragma once

#include <string>

#include "Common/foundation/internal/log_folder.h"
#include "platform/base/win_types.h"

namespace ProLogger::internal {

struct LogSettings {
  std::string folder;   // ends in "/"
  DWORD log = 1;        // 0 off, 1 everything but debug, above 1 everything
  std::string refusal;  // why the configured folder is not used (empty when it is)
  FolderRules rules;    // what the folder was checked against
};

// "<QUILLMARCH_ROOT>/log/".
std::string DefaultLogFolder();

// Creates the default folder as a folder of the system (mode 2770, the
// system's group); a failure shows when the log file is opened.
void CreateDefaultLogFolder();

// Reads `Path` and `Log` under HKEY_LOCAL_MACHINE
// "SOFTWARE\Helvik\Quillmarch NX\Log", stores the defaults when a value is
// missing, and creates the folder. A configured folder that may not be used
// (log_folder.h) gives way to the default folder, with the reason in
// `refusal`.
LogSettings ReadLogSettings();

// The wide text of debugDump in 8-bit form.
std::string NarrowForDump(const char16_t* text);

}  // namespace ProLogger::internal

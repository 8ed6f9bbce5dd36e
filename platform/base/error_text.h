// The system's message texts for the error codes it logs.
//
// SystemMessageText(code) gives the text that the system message table holds
// for a Win32 error code or an HRESULT, ending in "\r\n" as the message
// table writes it, or an empty text when the code has no message. An HRESULT
// of the Win32 facility (0x8007xxxx) has the text of its Win32 code.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/export.h"

namespace qm {

QM_BASE_API std::string SystemMessageText(std::uint32_t code);

}  // namespace qm

// The alert policy's switch with the engine's direction. While the server
// trains or monitors inactively nothing may be blocked: OnIntrusionAttempt
// keeps only its notifications, and the whole value is saved in AttemptOld.
// When blocking is allowed again the saved actions come back (e-mail and
// pager keep their current setting).
//
// The direction the server was in comes from its stored Mode and Protect,
// read before either is changed, and the saved value from its AttemptOld, so
// every administration tool (the console in any session, qmadmin) switches
// the same way whatever it did before. A server never switched to no
// blocking has no AttemptOld, and then nothing is restored.
#pragma once

#include <cstdint>

#include "platform/base/hresult.h"

class CIDSAdminConfig;

namespace attempt_policy {

// The OnIntrusionAttempt bits kept while nothing may be blocked, those
// restored from AttemptOld, and those that keep their current setting.
inline constexpr std::int32_t kNotifyBits = 0x1 | 0x2 | 0x20 | 0x40 | 0x80 | 0x200;
inline constexpr std::int32_t kRestoredBits =
    0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x80 | 0x100 | 0x200 | 0x800;
inline constexpr std::int32_t kMailAndPagerBits = 0x20 | 0x40;

// Blocking is locked while the server trains (Mode 2) or monitors
// inactively (Protect 0).
bool NoBlocking(int mode, int protect);

// The direction of the server as stored now (Mode and Protect).
bool StoredNoBlocking(CIDSAdminConfig& admin);

// Adjusts OnIntrusionAttempt for a move from wasNoBlocking to noBlocking;
// nothing for the same direction. The result of the writes.
HRESULT Switch(CIDSAdminConfig& admin, bool wasNoBlocking, bool noBlocking);

}  // namespace attempt_policy

// The web module's settings and its own address, shared by the filter, the
// extension and the pool.
//
// The four settings are written by CIDSThreadPool::LoadSetting under the
// pool's write lock (g_Protect also by GetFilterVersion) and read on request
// threads without a lock; each is one atomic word.
#pragma once

#include <atomic>

#include "platform/base/win_types.h"

// Active monitoring (inline check and blocking) when the mode is monitoring.
extern std::atomic<bool> g_Protect;
// Blocked clients are sent to the 404 document at once (bit 0x10 of the
// policy "OnIntrusionAttempt", only with Mode 1 and protect on).
extern std::atomic<bool> g_Emulate404;
// The largest request entity the extension reads, in KB (10240).
extern std::atomic<DWORD> g_MultipartLimit;
// Every event carries it as HttpsPci (on).
extern std::atomic<bool> g_HttpsPci;

// An address inside the module (its folder is found from it); set at attach.
extern std::atomic<const void*> g_hModule;

inline constexpr DWORD kDefaultMultipartLimit = 10240;

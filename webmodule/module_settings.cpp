/*
 * Constant initialisation gives these shared atomics their defaults before any dynamic initialiser
 * runs.
 */
#include "webmodule/module_settings.h"

std::atomic<bool> g_Protect{false};
std::atomic<bool> g_Emulate404{false};
std::atomic<DWORD> g_MultipartLimit{kDefaultMultipartLimit};
std::atomic<bool> g_HttpsPci{true};
std::atomic<const void*> g_hModule{nullptr};

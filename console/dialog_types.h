// Message-box styles and answers the console's nodes use, in the values of
// the window layer.
#pragma once

#include "platform/base/win_types.h"

namespace console {

inline constexpr UINT kMbOk = 0x0u;
inline constexpr UINT kMbOkCancel = 0x1u;
inline constexpr UINT kMbYesNoCancel = 0x3u;
inline constexpr UINT kMbYesNo = 0x4u;
inline constexpr UINT kMbRetryCancel = 0x5u;
inline constexpr UINT kMbTypeMask = 0xFu;
inline constexpr UINT kMbIconError = 0x10u;
inline constexpr UINT kMbIconQuestion = 0x20u;
inline constexpr UINT kMbIconWarning = 0x30u;
inline constexpr UINT kMbTaskModal = 0x2000u;

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;

}  // namespace console

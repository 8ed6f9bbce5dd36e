// The small window helpers of the common utility module, over the window
// layer's handles (platform/ui). A handle that names no window is ignored.
#pragma once

#include "platform/base/win_types.h"
#include "platform/ui/ui_types.h"

// Moves the window, keeping its size, to the centre of the screen when
// `onScreen` is true. Otherwise centres it on its parent's client area (in
// screen coordinates): horizontally, when the parent is wider than the
// window, the left edge becomes the parent's left edge plus half the
// difference (rounded toward zero); when the parent is not wider, or the
// window would then reach past the screen's right edge, it is centred on the
// screen instead; the same vertically with the bottom edge. A window without
// a parent is centred on the screen. A child window's position is then
// converted to its parent's coordinates.
void centerWindow(HWND window, bool onScreen);

// Brings the window's last active pop-up (or the window) to the front.
void switchToWindow(HWND window);

// Sets the window's text when the handle is not null and names a window.
void setWindowTextChecked(HWND window, const char* text);

// Sets the window's text to a string resource (the first module whose string
// table has the id), when it exists.
void setWindowTextFromResource(HWND window, UINT stringId);

// refhost/window.h -- the reference host's game window: one window of the
// host's own process, in front, showing the fixed scene of scene.h, so that
// the client's screen capture finds its game in the foreground.
//
// window_x11.cpp (Xlib) and window_win32.cpp (Win32 and GDI) implement it.
// Everything runs on the host's frame thread and never blocks: the frame
// loop calls window_pump() once per frame.
#pragma once

#include <cstddef>

namespace qvwin {

// Opens and shows the window; false with the reason in error when there is
// no display to show it on.
bool window_open(const char* title, char* error, size_t cap);

// Handles what the window system sent since the last frame (drawing,
// mapping); does nothing when no window is open.
void window_pump();

// Whether the window is on the screen with its scene drawn.
bool window_shown();

// Closes the window; harmless when none is open.
void window_close();

}  // namespace qvwin

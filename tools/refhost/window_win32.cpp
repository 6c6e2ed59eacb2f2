// refhost/window_win32.cpp -- the game window over Win32 and GDI.
//
// A borderless window (so its placement rectangle is exactly the scene)
// brought to the foreground; WM_PAINT puts the scene on it from a 32-bit
// device-independent bitmap.  Messages are pumped once per frame on the
// host's thread, without waiting.
#if defined(_WIN32)

#include "common/win32.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "refhost/scene.h"
#include "refhost/window.h"

namespace qvwin {

namespace {

constexpr int kMessagesPerFrame = 64;
const char kClassName[] = "QuorvaneRefHostWindow";

struct WindowState {
    HWND window;
    HINSTANCE instance;
    uint32_t* pixels;  // top-down rows of 0x00RRGGBB, the DIB's own layout
    BITMAPINFO info;
    bool drawn;
};

WindowState g_win{};

void paint(HWND window) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    if (dc && g_win.pixels) {
        SetDIBitsToDevice(dc, 0, 0, qvscene::kWidth, qvscene::kHeight, 0, 0, 0, qvscene::kHeight, g_win.pixels,
                          &g_win.info, DIB_RGB_COLORS);
        g_win.drawn = true;
    }
    EndPaint(window, &ps);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_PAINT:
            paint(window);
            return 0;
        case WM_ERASEBKGND:
            return 1;  // the scene covers everything
        case WM_CLOSE:
            return 0;  // the host decides when the window goes
        default:
            return DefWindowProcA(window, message, wparam, lparam);
    }
}

}  // namespace

bool window_open(const char* title, char* error, size_t cap) {
    if (g_win.window) return true;
    g_win.instance = GetModuleHandleA(nullptr);
    g_win.pixels = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * qvscene::kWidth * qvscene::kHeight));
    if (!g_win.pixels) {
        std::snprintf(error, cap, "no memory for the scene");
        return false;
    }
    for (int y = 0; y < qvscene::kHeight; ++y)
        for (int x = 0; x < qvscene::kWidth; ++x) g_win.pixels[y * qvscene::kWidth + x] = qvscene::pixel(x, y);
    BITMAPINFOHEADER& h = g_win.info.bmiHeader;
    h.biSize = sizeof h;
    h.biWidth = qvscene::kWidth;
    h.biHeight = -qvscene::kHeight;  // top-down
    h.biPlanes = 1;
    h.biBitCount = 32;
    h.biCompression = BI_RGB;

    WNDCLASSA wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = g_win.instance;
    wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    if (!RegisterClassA(&wc)) {
        std::snprintf(error, cap, "cannot register the window class (error %lu)", GetLastError());
        std::free(g_win.pixels);
        g_win = WindowState{};
        return false;
    }
    HWND window = CreateWindowExA(0, kClassName, title, WS_POPUP | WS_VISIBLE, qvscene::kLeft, qvscene::kTop,
                                  qvscene::kWidth, qvscene::kHeight, nullptr, nullptr, g_win.instance, nullptr);
    if (!window) {
        std::snprintf(error, cap, "cannot create the window (error %lu)", GetLastError());
        UnregisterClassA(kClassName, g_win.instance);
        std::free(g_win.pixels);
        g_win = WindowState{};
        return false;
    }
    g_win.window = window;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    SetForegroundWindow(window);
    SetFocus(window);
    return true;
}

void window_pump() {
    if (!g_win.window) return;
    MSG msg;
    for (int i = 0; i < kMessagesPerFrame && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool window_shown() { return g_win.window && IsWindowVisible(g_win.window) && g_win.drawn; }

void window_close() {
    if (!g_win.window) return;
    DestroyWindow(g_win.window);
    UnregisterClassA(kClassName, g_win.instance);
    std::free(g_win.pixels);
    g_win = WindowState{};
}

}  // namespace qvwin

#endif

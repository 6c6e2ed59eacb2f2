// refhost/window_x11.cpp -- the game window over Xlib.
//
// A fixed-size top-level window with the scene in an image that is put on
// the window whenever it is exposed.  The window carries _NET_WM_PID, so a
// capture can tell that it belongs to this process.  Without a window
// manager (a bare X server such as Xvfb) nobody gives the window the focus,
// so once it is mapped the host takes the input focus for it and names it in
// the root window's _NET_ACTIVE_WINDOW, as a window manager would.
#if !defined(_WIN32)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "refhost/scene.h"
#include "refhost/window.h"

namespace qvwin {

namespace {

constexpr int kEventsPerFrame = 64;

struct WindowState {
    Display* display;
    Window window;
    GC gc;
    XImage* image;
    Atom active_atom;
    bool mapped;
    bool drawn;
};

WindowState g_win{};
int g_x_errors = 0;

// Xlib's own handler ends the process on any error; a game window that
// loses a race with the server (focus on a window being unmapped) should not.
int count_error(Display*, XErrorEvent*) {
    ++g_x_errors;
    return 0;
}

// The position of the lowest set bit of a colour mask and its width, so a
// component can be placed in any TrueColor pixel layout.
void mask_shape(unsigned long mask, int* shift, int* bits) {
    *shift = 0;
    *bits = 0;
    if (mask == 0) return;
    while (!(mask & 1ul)) {
        mask >>= 1;
        ++*shift;
    }
    while (mask & 1ul) {
        mask >>= 1;
        ++*bits;
    }
}

unsigned long place(uint32_t component, int shift, int bits) {
    const unsigned long value = bits >= 8 ? static_cast<unsigned long>(component) << (bits - 8)
                                          : static_cast<unsigned long>(component) >> (8 - bits);
    return value << shift;
}

// The scene as an image in the visual's pixel layout.
XImage* scene_image(Display* d, Visual* visual, int depth) {
    char* data = static_cast<char*>(std::malloc(static_cast<size_t>(qvscene::kWidth) * qvscene::kHeight * 4));
    if (!data) return nullptr;
    XImage* image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, qvscene::kWidth,
                                 qvscene::kHeight, 32, 0);
    if (!image) {
        std::free(data);
        return nullptr;
    }
    int rs, rb, gs, gb, bs, bb;
    mask_shape(visual->red_mask, &rs, &rb);
    mask_shape(visual->green_mask, &gs, &gb);
    mask_shape(visual->blue_mask, &bs, &bb);
    for (int y = 0; y < qvscene::kHeight; ++y) {
        for (int x = 0; x < qvscene::kWidth; ++x) {
            const uint32_t c = qvscene::pixel(x, y);
            const unsigned long value =
                place(c >> 16 & 0xFF, rs, rb) | place(c >> 8 & 0xFF, gs, gb) | place(c & 0xFF, bs, bb);
            XPutPixel(image, x, y, value);
        }
    }
    return image;
}

void draw() {
    XPutImage(g_win.display, g_win.window, g_win.gc, g_win.image, 0, 0, 0, 0, qvscene::kWidth, qvscene::kHeight);
    XFlush(g_win.display);
    g_win.drawn = true;
}

// What a window manager does for the window it activates.
void take_focus() {
    Display* d = g_win.display;
    XSetInputFocus(d, g_win.window, RevertToParent, CurrentTime);
    if (g_win.active_atom != None) {
        const unsigned long active = g_win.window;
        XChangeProperty(d, DefaultRootWindow(d), g_win.active_atom, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&active), 1);
    }
    XFlush(d);
}

}  // namespace

bool window_open(const char* title, char* error, size_t cap) {
    if (g_win.display) return true;
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::snprintf(error, cap, "cannot open the X display \"%s\"", XDisplayName(nullptr));
        return false;
    }
    const int screen = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, screen);
    const int depth = DefaultDepth(d, screen);
    if (!visual || visual->c_class != TrueColor || depth < 15) {
        std::snprintf(error, cap, "the X display has no true-colour visual (depth %d)", depth);
        XCloseDisplay(d);
        return false;
    }
    XSetErrorHandler(count_error);

    const Window root = RootWindow(d, screen);
    const Window w = XCreateSimpleWindow(d, root, qvscene::kLeft, qvscene::kTop, qvscene::kWidth, qvscene::kHeight,
                                         0, BlackPixel(d, screen), BlackPixel(d, screen));
    XStoreName(d, w, title);
    XSelectInput(d, w, ExposureMask | StructureNotifyMask);

    // A fixed size at a fixed place, asked for by the program itself.
    XSizeHints* hints = XAllocSizeHints();
    if (hints) {
        hints->flags = USPosition | USSize | PMinSize | PMaxSize;
        hints->x = qvscene::kLeft;
        hints->y = qvscene::kTop;
        hints->width = hints->min_width = hints->max_width = qvscene::kWidth;
        hints->height = hints->min_height = hints->max_height = qvscene::kHeight;
        XSetWMNormalHints(d, w, hints);
        XFree(hints);
    }
    const Atom pid_atom = XInternAtom(d, "_NET_WM_PID", False);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(d, w, pid_atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid),
                    1);

    g_win.image = scene_image(d, visual, depth);
    if (!g_win.image) {
        std::snprintf(error, cap, "no memory for the scene");
        XDestroyWindow(d, w);
        XCloseDisplay(d);
        return false;
    }
    g_win.display = d;
    g_win.window = w;
    g_win.gc = XCreateGC(d, w, 0, nullptr);
    g_win.active_atom = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    XMapRaised(d, w);
    XFlush(d);
    return true;
}

void window_pump() {
    Display* d = g_win.display;
    if (!d) return;
    for (int i = 0; i < kEventsPerFrame && XPending(d) > 0; ++i) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify && e.xmap.window == g_win.window) {
            g_win.mapped = true;
            take_focus();
            draw();
        } else if (e.type == UnmapNotify && e.xunmap.window == g_win.window) {
            g_win.mapped = false;
        } else if (e.type == Expose && e.xexpose.window == g_win.window && e.xexpose.count == 0) {
            draw();
        }
    }
}

bool window_shown() { return g_win.display && g_win.mapped && g_win.drawn; }

void window_close() {
    Display* d = g_win.display;
    if (!d) return;
    // The root's active-window hint must not name a window that is gone.
    if (g_win.active_atom != None) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        const Window root = DefaultRootWindow(d);
        if (XGetWindowProperty(d, root, g_win.active_atom, 0, 1, False, XA_WINDOW, &type, &format, &items, &after,
                               &data) == Success &&
            data && format == 32 && items == 1 && *reinterpret_cast<unsigned long*>(data) == g_win.window)
            XDeleteProperty(d, root, g_win.active_atom);
        if (data) XFree(data);
    }
    XDestroyImage(g_win.image);  // frees the pixel data too
    XFreeGC(d, g_win.gc);
    XDestroyWindow(d, g_win.window);
    XCloseDisplay(d);
    g_win = WindowState{};
}

}  // namespace qvwin

#endif

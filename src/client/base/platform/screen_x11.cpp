// base/platform/screen_x11.cpp -- the Linux screen backend over Xlib.
//
// libX11 is loaded at run time, so the client has no link-time dependency
// on it and a machine without X simply fails its captures.  Each capture
// opens its own display connection and closes it in release().
//   foreground window: the window manager's active-window hint, else the
//                      input focus;
//   own process:       the window's process-id property (walking up to the
//                      top-level window) against getpid();
//   placement:         its position on the root window, size and map state;
//   surface:           an image of the whole root window, with its bits per
//                      pixel and bytes per line;
//   palette:           the default colormap (used for 8-bit visuals).
// While a connection is open, X errors (a window that vanished mid-capture)
// go to a handler that only counts them; Xlib's default one would end the
// process.
#if !defined(_WIN32)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <unistd.h>

#include "base/platform/screen.h"

namespace qv::plat {

namespace {

// The Xlib functions used here, looked up once; the library stays loaded
// for the life of the process (unloading libX11 is not safe).
struct XApi {
    void* library;
    decltype(&::XOpenDisplay) open_display;
    decltype(&::XCloseDisplay) close_display;
    decltype(&::XDefaultRootWindow) default_root_window;
    decltype(&::XDefaultScreen) default_screen;
    decltype(&::XDefaultColormap) default_colormap;
    decltype(&::XDefaultVisual) default_visual;
    decltype(&::XInternAtom) intern_atom;
    decltype(&::XGetWindowProperty) get_window_property;
    decltype(&::XFree) free;
    decltype(&::XGetInputFocus) get_input_focus;
    decltype(&::XQueryTree) query_tree;
    decltype(&::XGetWindowAttributes) get_window_attributes;
    decltype(&::XTranslateCoordinates) translate_coordinates;
    decltype(&::XGetImage) get_image;
    decltype(&::XQueryColors) query_colors;
    decltype(&::XSetErrorHandler) set_error_handler;
    decltype(&::XSync) sync;
};

XApi g_x{};
int g_x_errors = 0;
XErrorHandler g_previous_handler = nullptr;

template <typename Fn>
bool bind(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(g_x.library, name));
    return fn != nullptr;
}

bool load_x() {
    if (g_x.library) return true;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    g_x.library = lib;
    bool ok = bind(g_x.open_display, "XOpenDisplay") && bind(g_x.close_display, "XCloseDisplay") &&
              bind(g_x.default_root_window, "XDefaultRootWindow") && bind(g_x.default_screen, "XDefaultScreen") &&
              bind(g_x.default_colormap, "XDefaultColormap") && bind(g_x.default_visual, "XDefaultVisual") &&
              bind(g_x.intern_atom, "XInternAtom") && bind(g_x.get_window_property, "XGetWindowProperty") &&
              bind(g_x.free, "XFree") && bind(g_x.get_input_focus, "XGetInputFocus") &&
              bind(g_x.query_tree, "XQueryTree") && bind(g_x.get_window_attributes, "XGetWindowAttributes") &&
              bind(g_x.translate_coordinates, "XTranslateCoordinates") && bind(g_x.get_image, "XGetImage") &&
              bind(g_x.query_colors, "XQueryColors") && bind(g_x.set_error_handler, "XSetErrorHandler") &&
              bind(g_x.sync, "XSync");
    if (!ok) {
        // A libX11 without these is of no use; forget it (it stays mapped).
        g_x = XApi{};
        return false;
    }
    return true;
}

int count_error(Display*, XErrorEvent*) {
    ++g_x_errors;
    return 0;
}

Display* display_of(ScreenSession* s) { return static_cast<Display*>(s->device); }
XImage* image_of(ScreenSession* s) { return static_cast<XImage*>(s->surface); }

// One 32-bit item of a window property of the given type; false when the
// window has no such property.
bool read_property(Display* d, Window w, Atom property, Atom type, unsigned long* value) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int status = g_x.get_window_property(d, w, property, 0, 1, False, type, &actual_type, &actual_format, &items,
                                         &after, &data);
    bool found = status == Success && data && actual_type == type && actual_format == 32 && items >= 1;
    if (found) *value = *reinterpret_cast<unsigned long*>(data);
    if (data) g_x.free(data);
    return found;
}

bool x_foreground_window(ScreenSession* s, ScreenWindow* window) {
    *window = 0;
    if (!display_of(s)) {
        if (!load_x()) return false;
        Display* d = g_x.open_display(nullptr);
        if (!d) return false;
        s->device = d;
        g_x_errors = 0;
        g_previous_handler = g_x.set_error_handler(count_error);
    }
    Display* d = display_of(s);
    Window root = g_x.default_root_window(d);
    unsigned long active = 0;
    Atom hint = g_x.intern_atom(d, "_NET_ACTIVE_WINDOW", True);
    if (hint == None || !read_property(d, root, hint, XA_WINDOW, &active)) active = 0;
    if (active == 0) {
        Window focus = None;
        int revert = 0;
        g_x.get_input_focus(d, &focus, &revert);
        if (focus != None && focus != PointerRoot) active = focus;
    }
    *window = static_cast<ScreenWindow>(active);
    return active != 0;
}

bool x_window_is_own(ScreenSession* s, ScreenWindow window) {
    Display* d = display_of(s);
    if (!d || !window) return false;
    Atom pid_atom = g_x.intern_atom(d, "_NET_WM_PID", True);
    if (pid_atom == None) return false;
    Window root = g_x.default_root_window(d);
    // The focus may rest on a child of the top-level window that carries
    // the property; a few levels up is always enough.
    Window w = static_cast<Window>(window);
    for (int depth = 0; depth < 16 && w != None && w != root; ++depth) {
        unsigned long pid = 0;
        if (read_property(d, w, pid_atom, XA_CARDINAL, &pid)) return pid == static_cast<unsigned long>(getpid());
        Window tree_root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!g_x.query_tree(d, w, &tree_root, &parent, &children, &count)) return false;
        if (children) g_x.free(children);
        w = parent;
    }
    return false;
}

bool x_window_placement(ScreenSession* s, ScreenWindow window, ScreenPlacement* placement) {
    Display* d = display_of(s);
    if (!d || !window) return false;
    const int errors = g_x_errors;
    XWindowAttributes attributes{};
    if (!g_x.get_window_attributes(d, static_cast<Window>(window), &attributes)) return false;
    int x = 0, y = 0;
    Window child = None;
    if (!g_x.translate_coordinates(d, static_cast<Window>(window), g_x.default_root_window(d), 0, 0, &x, &y, &child))
        return false;
    if (g_x_errors != errors) return false;
    placement->show_state = attributes.map_state == IsViewable ? 1u : 0u;
    placement->normal = ScreenRect{x, y, x + attributes.width, y + attributes.height};
    return true;
}

// The root window is always there once the display is open.
ScreenResult x_open_surface(ScreenSession* s) { return display_of(s) ? kScreenOk : kScreenFailed; }

ScreenResult x_lock_surface(ScreenSession* s, ScreenLock* lock) {
    Display* d = display_of(s);
    if (!d) return kScreenFailed;
    Window root = g_x.default_root_window(d);
    XWindowAttributes attributes{};
    if (!g_x.get_window_attributes(d, root, &attributes) || attributes.width < 1 || attributes.height < 1)
        return kScreenFailed;
    XImage* image = g_x.get_image(d, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) return kScreenFailed;
    s->surface = image;
    if (!image->data || image->bytes_per_line <= 0 || image->height < 1) return kScreenFailed;
    s->locked = 1;
    lock->bits = reinterpret_cast<const uint8_t*>(image->data);
    lock->height = static_cast<uint32_t>(image->height);
    lock->pitch = static_cast<uint32_t>(image->bytes_per_line);
    // A 15-bit visual keeps its pixels in 16-bit units.
    lock->bit_depth = image->depth == 15 && image->bits_per_pixel == 16 ? 15u : static_cast<uint32_t>(image->bits_per_pixel);
    return kScreenOk;
}

// The image is a copy; it stays readable until release().
void x_unlock_surface(ScreenSession* s) { s->locked = 0; }

ScreenResult x_colormap(ScreenSession* s, ScreenColour* entries) {
    Display* d = display_of(s);
    if (!d) return kScreenFailed;
    const int screen = g_x.default_screen(d);
    Visual* visual = g_x.default_visual(d, screen);
    int count = visual ? visual->map_entries : 0;
    if (count > kPaletteEntries) count = kPaletteEntries;
    if (count < 1) return kScreenFailed;
    XColor colours[kPaletteEntries]{};
    for (int i = 0; i < count; ++i) colours[i].pixel = static_cast<unsigned long>(i);
    const int errors = g_x_errors;
    g_x.query_colors(d, g_x.default_colormap(d, screen), colours, count);
    g_x.sync(d, False);
    if (g_x_errors != errors) return kScreenFailed;
    for (int i = 0; i < kPaletteEntries; ++i) {
        entries[i] = i < count ? ScreenColour{static_cast<uint8_t>(colours[i].red >> 8),
                                              static_cast<uint8_t>(colours[i].green >> 8),
                                              static_cast<uint8_t>(colours[i].blue >> 8), 0}
                               : ScreenColour{0, 0, 0, 0};
    }
    return kScreenOk;
}

void x_release(ScreenSession* s) {
    if (image_of(s)) XDestroyImage(image_of(s));
    if (Display* d = display_of(s)) {
        g_x.sync(d, False);
        g_x.close_display(d);
        g_x.set_error_handler(g_previous_handler);
        g_previous_handler = nullptr;
    }
    *s = ScreenSession{};
}

const ScreenBackend kX11Screen = {
    x_foreground_window, x_window_is_own, x_window_placement, x_open_surface, x_lock_surface,
    x_unlock_surface,    x_colormap,      x_colormap,         x_release,
};

}  // namespace

const ScreenBackend& native_screen_backend() { return kX11Screen; }

}  // namespace qv::plat

#endif

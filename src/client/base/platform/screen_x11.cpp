// base/platform/screen_x11.cpp -- the Linux screen backend over Xlib.
//
// libX11 (and libXext for shared memory) are loaded at run time, so the
// client has no link-time dependency on them and a machine without X simply
// fails its captures.  One display connection is kept open while the client
// is loaded; when it breaks (the server went away) the next capture opens a
// new one.
//   foreground window: the window manager's active-window hint, else the
//                      input focus;
//   own process:       the window's process-id property (walking up to the
//                      top-level window) against getpid();
//   placement:         its position on the root window, size and map state;
//                      both kept for the window in front from one capture to
//                      the next, current through its events (see watch());
//   surface:           the requested region of the root window alone, where
//                      it lies on the screen: through the shared-memory
//                      extension into a segment kept between captures when
//                      the server offers it, else with XGetImage;
//   palette:           the default colormap (used for 8-bit visuals).
// During a capture, X errors (a window that vanished mid-capture) go to a
// handler that only counts them, and a broken connection only marks it
// broken; Xlib's default handlers would end the process.
#if !defined(_WIN32)

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "base/platform/screen.h"
#include "base/util/state_reset.h"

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
    decltype(&::XSetIOErrorHandler) set_io_error_handler;
    decltype(&::XSetIOErrorExitHandler) set_io_error_exit_handler;  // libX11 1.7 and later; may be null
    decltype(&::XSync) sync;
    decltype(&::XDefaultDepth) default_depth;
    decltype(&::XSelectInput) select_input;
    decltype(&::XCheckWindowEvent) check_window_event;
    decltype(&::XNextRequest) next_request;
    decltype(&::XLastKnownRequestProcessed) last_request_processed;
};

// The shared-memory calls of libXext; all null when it is missing.
struct XextApi {
    void* library;
    decltype(&::XShmQueryExtension) query_extension;
    decltype(&::XShmCreateImage) create_image;
    decltype(&::XShmAttach) attach;
    decltype(&::XShmDetach) detach;
    decltype(&::XShmGetImage) get_image;
};

XApi g_x{};
XextApi g_xext{};
int g_x_errors = 0;
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

// What is known of the window in front from earlier captures.  The
// connection selects its structure and property events, so that every
// change of it arrives as an event: applied in order after the reading
// they follow, they keep the values current without asking the server.
struct WatchedWindow {
    Window window;        // None: no window watched
    bool own_known;       // its process-id property was read and has not changed
    bool own;
    bool geometry_known;  // a direct child of the root, its geometry read
    bool mapped;
    int x, y, width, height, border;  // x, y: the outer corner, in root coordinates
};

// The connection kept between captures, and its shared-memory segment.
struct Connection {
    Display* display;
    bool broken;           // an I/O error ended it; reopened by the next capture
    bool shm_checked;      // whether the server offers shared memory is known
    bool shm_usable;
    XShmSegmentInfo segment;
    size_t segment_size;   // 0: no segment attached
    Atom active_window;    // the window manager's hints, looked up once
    Atom wm_pid;
    bool atoms_known;
    // The root window's size, read once and then kept up to date from its
    // configure events (the connection selects them on the root).
    int root_width, root_height;
    // The image over the segment, kept for the next capture of the same size.
    XImage* shared_image;
    WatchedWindow watched;
    bool window_read;      // reach() has read the window in front once
    bool segment_checked;  // reach() has made the segment for its area
    size_t segment_touched;  // bytes of that segment reach() has touched
    bool segment_primed;   // reach() has fetched the window's area into it once
    int primed_rows;       // rows of that area fetched so far
};
Connection g_conn{};

template <typename Fn>
bool bind_in(void* library, Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(dlsym(library, name));
    return fn != nullptr;
}

template <typename Fn>
bool bind(Fn& fn, const char* name) {
    return bind_in(g_x.library, fn, name);
}

// Lazy binding: resolving all of libX11's references at once takes about
// a millisecond; every function used here is still looked up below.
bool load_x() {
    if (g_x.library) return true;
    void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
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
              bind(g_x.sync, "XSync") && bind(g_x.set_io_error_handler, "XSetIOErrorHandler") &&
              bind(g_x.default_depth, "XDefaultDepth") && bind(g_x.select_input, "XSelectInput") &&
              bind(g_x.check_window_event, "XCheckWindowEvent") && bind(g_x.next_request, "XNextRequest") &&
              bind(g_x.last_request_processed, "XLastKnownRequestProcessed");
    if (!ok) {
        // A libX11 without these is of no use; forget it (it stays mapped).
        g_x = XApi{};
        return false;
    }
    bind(g_x.set_io_error_exit_handler, "XSetIOErrorExitHandler");
    return true;
}

// Shared memory is optional: without libXext every fetch uses XGetImage.
// Tried once, after libX11.
bool g_xext_tried = false;
void load_xext() {
    if (g_xext_tried) return;
    g_xext_tried = true;
    if (void* ext = dlopen("libXext.so.6", RTLD_LAZY | RTLD_LOCAL)) {
        g_xext.library = ext;
        if (!(bind_in(ext, g_xext.query_extension, "XShmQueryExtension") &&
              bind_in(ext, g_xext.create_image, "XShmCreateImage") && bind_in(ext, g_xext.attach, "XShmAttach") &&
              bind_in(ext, g_xext.detach, "XShmDetach") && bind_in(ext, g_xext.get_image, "XShmGetImage")))
            g_xext = XextApi{};
    }
}

int count_error(Display*, XErrorEvent*) {
    ++g_x_errors;
    return 0;
}

// A lost connection: Xlib calls both; returning from the exit handler
// leaves the display unusable but the process alive.
int note_io_error(Display*) { return 0; }
void mark_broken(Display*, void*) { g_conn.broken = true; }

void drop_shared_image() {
    if (!g_conn.shared_image) return;
    g_conn.shared_image->data = nullptr;
    g_conn.shared_image->obdata = nullptr;
    XDestroyImage(g_conn.shared_image);
    g_conn.shared_image = nullptr;
}

void drop_segment() {
    drop_shared_image();
    if (g_conn.segment_size == 0) return;
    if (g_conn.display && !g_conn.broken) {
        g_xext.detach(g_conn.display, &g_conn.segment);
        g_x.sync(g_conn.display, False);
    }
    shmdt(g_conn.segment.shmaddr);
    g_conn.segment = XShmSegmentInfo{};
    g_conn.segment_size = 0;
    g_conn.segment_touched = 0;
}

void close_connection() {
    drop_segment();
    if (g_conn.display) g_x.close_display(g_conn.display);
    g_conn = Connection{};
}

// The kept connection, opened (or reopened after a break) when needed.
Display* connection() {
    if (g_conn.display && !g_conn.broken) return g_conn.display;
    if (g_conn.display) close_connection();
    if (!load_x()) return nullptr;
    load_xext();
    Display* d = g_x.open_display(nullptr);
    if (!d) return nullptr;
    g_conn.display = d;
    if (g_x.set_io_error_exit_handler) g_x.set_io_error_exit_handler(d, mark_broken, nullptr);
    // Configure events of the root tell of a new screen size; selected
    // before the size is read, so that no change falls in between.
    Window root = g_x.default_root_window(d);
    g_x.select_input(d, root, StructureNotifyMask);
    XWindowAttributes attributes{};
    if (g_x.get_window_attributes(d, root, &attributes)) {
        g_conn.root_width = attributes.width;
        g_conn.root_height = attributes.height;
    }
    return d;
}

// The root's size from the configure events that arrived since the last
// capture; reading them costs no round trip.
void update_root_size(Display* d) {
    Window root = g_x.default_root_window(d);
    XEvent event;
    while (g_x.check_window_event(d, root, StructureNotifyMask, &event))
        if (event.type == ConfigureNotify) {
            g_conn.root_width = event.xconfigure.width;
            g_conn.root_height = event.xconfigure.height;
        }
}

// Errors of requests still unanswered reach the counting handler only
// after a round trip; none is needed when every request has its answer.
void sync_if_pending(Display* d) {
    if (g_conn.broken) return;
    if (g_x.next_request(d) - 1 != g_x.last_request_processed(d)) g_x.sync(d, False);
}

// Closes the connection when the library is unloaded: its handlers point
// into this library.
struct ConnectionCloser {
    ~ConnectionCloser() {
        if (g_conn.display && g_x.library) close_connection();
    }
} g_connection_closer;
QV_STATE_KEPT("the display connection lives as long as the library: its closer ends it", g_x, g_xext, g_x_errors,
              g_previous_handler, g_previous_io_handler, g_conn, g_xext_tried, g_connection_closer);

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

// The two hint atoms of the connection (None where the server has none).
void look_up_atoms(Display* d) {
    if (g_conn.atoms_known) return;
    g_conn.active_window = g_x.intern_atom(d, "_NET_ACTIVE_WINDOW", True);
    g_conn.wm_pid = g_x.intern_atom(d, "_NET_WM_PID", True);
    g_conn.atoms_known = true;
}

bool x_foreground_window(ScreenSession* s, ScreenWindow* window) {
    *window = 0;
    if (!display_of(s)) {
        Display* d = connection();
        if (!d) return false;
        s->device = d;
        g_x_errors = 0;
        g_previous_handler = g_x.set_error_handler(count_error);
        // Without the exit handler a lost connection ends the process as it
        // always did with Xlib; with it, the capture fails and the next one
        // reconnects.
        if (g_x.set_io_error_exit_handler) g_previous_io_handler = g_x.set_io_error_handler(note_io_error);
        update_root_size(d);
    }
    Display* d = display_of(s);
    Window root = g_x.default_root_window(d);
    unsigned long active = 0;
    look_up_atoms(d);
    Atom hint = g_conn.active_window;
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

constexpr long kWatchedEvents = StructureNotifyMask | PropertyChangeMask;

// Brings what is known of the watched window up to date from the events
// that arrived, and starts watching window when it is another one.
WatchedWindow& watch(Display* d, Window window) {
    WatchedWindow& w = g_conn.watched;
    XEvent event;
    if (w.window != window) {
        if (w.window != None) {
            g_x.select_input(d, w.window, NoEventMask);
            while (g_x.check_window_event(d, w.window, kWatchedEvents, &event)) {
            }
        }
        w = WatchedWindow{};
        w.window = window;
        // Selected before anything of it is read: no change falls in between.
        g_x.select_input(d, window, kWatchedEvents);
        return w;
    }
    while (g_x.check_window_event(d, window, kWatchedEvents, &event)) {
        switch (event.type) {
            case ConfigureNotify:
                w.x = event.xconfigure.x;
                w.y = event.xconfigure.y;
                w.width = event.xconfigure.width;
                w.height = event.xconfigure.height;
                w.border = event.xconfigure.border_width;
                break;
            case MapNotify:
                w.mapped = true;
                break;
            case UnmapNotify:
                w.mapped = false;
                break;
            case ReparentNotify:
                w.geometry_known = false;  // read again, with its new parent
                break;
            case DestroyNotify:
                // Nothing is known any more; a window of the same id is
                // watched afresh.
                w = WatchedWindow{};
                break;
            case PropertyNotify:
                if (event.xproperty.atom == g_conn.wm_pid) w.own_known = false;
                break;
            default:
                break;
        }
    }
    return w;
}

bool x_window_is_own(ScreenSession* s, ScreenWindow window) {
    Display* d = display_of(s);
    if (!d || !window) return false;
    look_up_atoms(d);
    Atom pid_atom = g_conn.wm_pid;
    if (pid_atom == None) return false;
    WatchedWindow& watched = watch(d, static_cast<Window>(window));
    if (watched.own_known) return watched.own;
    Window root = g_x.default_root_window(d);
    // The focus may rest on a child of the top-level window that carries
    // the property; a few levels up is always enough.
    Window w = static_cast<Window>(window);
    for (int depth = 0; depth < 16 && w != None && w != root; ++depth) {
        unsigned long pid = 0;
        if (read_property(d, w, pid_atom, XA_CARDINAL, &pid)) {
            const bool own = pid == static_cast<unsigned long>(getpid());
            if (depth == 0) {  // only the window's own property is watched
                watched.own = own;
                watched.own_known = true;
            }
            return own;
        }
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
    WatchedWindow& watched = watch(d, static_cast<Window>(window));
    if (!watched.geometry_known) {
        const int errors = g_x_errors;
        Window root = g_x.default_root_window(d);
        Window tree_root = None, parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!g_x.query_tree(d, static_cast<Window>(window), &tree_root, &parent, &children, &count)) return false;
        if (children) g_x.free(children);
        XWindowAttributes attributes{};
        if (!g_x.get_window_attributes(d, static_cast<Window>(window), &attributes)) return false;
        int x = 0, y = 0;
        if (parent == root) {
            // Its position is already in root coordinates: kept, and kept
            // current by its configure events.
            watched.geometry_known = true;
            watched.x = attributes.x;
            watched.y = attributes.y;
            watched.width = attributes.width;
            watched.height = attributes.height;
            watched.border = attributes.border_width;
            watched.mapped = attributes.map_state != IsUnmapped;
        } else {
            Window child = None;
            if (!g_x.translate_coordinates(d, static_cast<Window>(window), root, 0, 0, &x, &y, &child)) return false;
        }
        if (g_x_errors != errors) {
            watched.geometry_known = false;
            return false;
        }
        if (parent != root) {
            placement->show_state = attributes.map_state == IsViewable ? 1u : 0u;
            placement->normal = ScreenRect{x, y, x + attributes.width, y + attributes.height};
            return true;
        }
    }
    // A direct child of the root is viewable exactly while it is mapped;
    // its inside begins past its border.
    const int x = watched.x + watched.border, y = watched.y + watched.border;
    placement->show_state = watched.mapped ? 1u : 0u;
    placement->normal = ScreenRect{x, y, x + watched.width, y + watched.height};
    return true;
}

// The root window is always there once the display is open.
ScreenResult x_open_surface(ScreenSession* s) { return display_of(s) ? kScreenOk : kScreenFailed; }

// A 15-bit visual keeps its pixels in 16-bit units.
uint32_t depth_of(const XImage* image) {
    return image->depth == 15 && image->bits_per_pixel == 16 ? 15u : static_cast<uint32_t>(image->bits_per_pixel);
}

// Whether the server offers shared memory to this connection; asked once.
bool shm_usable(Display* d) {
    if (!g_conn.shm_checked) {
        g_conn.shm_checked = true;
        g_conn.shm_usable = g_xext.library && g_xext.query_extension(d);
    }
    return g_conn.shm_usable;
}

// A segment of at least size bytes attached to the server, kept for later
// captures; false (and shared memory given up on this connection) when the
// system or the server refuses.
bool ensure_segment(Display* d, size_t size) {
    if (g_conn.segment_size >= size) return true;
    drop_segment();
    XShmSegmentInfo info{};
    info.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info.shmid < 0) {
        g_conn.shm_usable = false;
        return false;
    }
    void* address = shmat(info.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(info.shmid, IPC_RMID, nullptr);
        g_conn.shm_usable = false;
        return false;
    }
    info.shmaddr = static_cast<char*>(address);
    info.readOnly = False;
    const int errors = g_x_errors;
    const bool attached = g_xext.attach(d, &info) && (g_x.sync(d, False), g_x_errors == errors);
    // Marked for removal at once: it goes away with its last user, even if
    // this process ends without detaching.
    shmctl(info.shmid, IPC_RMID, nullptr);
    if (!attached) {
        shmdt(address);
        g_conn.shm_usable = false;  // a remote server, for one
        return false;
    }
    g_conn.segment = info;
    g_conn.segment_size = size;
    return true;
}

// The region through the kept segment; nullptr when that does not work.
// The image over the segment is kept for the next capture of the same size.
XImage* fetch_shared(Display* d, Window root, int x, int y, unsigned w, unsigned h) {
    XImage* image = g_conn.shared_image;
    if (!image || static_cast<unsigned>(image->width) != w || static_cast<unsigned>(image->height) != h) {
        drop_shared_image();
        const int screen = g_x.default_screen(d);
        XShmSegmentInfo probe{};
        image = g_xext.create_image(d, g_x.default_visual(d, screen), static_cast<unsigned>(g_x.default_depth(d, screen)),
                                    ZPixmap, nullptr, &probe, w, h);
        if (!image) return nullptr;
        const size_t size = static_cast<size_t>(image->bytes_per_line) * static_cast<size_t>(image->height);
        image->obdata = nullptr;
        if (!ensure_segment(d, size)) {
            XDestroyImage(image);
            return nullptr;
        }
        image->data = g_conn.segment.shmaddr;
        image->obdata = reinterpret_cast<char*>(&g_conn.segment);
        g_conn.shared_image = image;
    }
    const int errors = g_x_errors;
    if (!g_xext.get_image(d, root, image, x, y, AllPlanes) || g_x_errors != errors) {
        drop_shared_image();
        return nullptr;
    }
    return image;
}

ScreenResult x_lock_surface(ScreenSession* s, const ScreenRect* region, ScreenLock* lock) {
    Display* d = display_of(s);
    if (!d || !region) return kScreenFailed;
    Window root = g_x.default_root_window(d);
    XWindowAttributes attributes{};
    attributes.width = g_conn.root_width;
    attributes.height = g_conn.root_height;
    if (attributes.width < 1 || attributes.height < 1) return kScreenFailed;
    // The region where it lies on the screen; a region wholly off the
    // screen still fetches one pixel, for the pixel format.
    const int64_t left = region->left > 0 ? region->left : 0;
    const int64_t top = region->top > 0 ? region->top : 0;
    const int64_t right = region->right < attributes.width ? region->right : attributes.width;
    const int64_t bottom = region->bottom < attributes.height ? region->bottom : attributes.height;
    const bool empty = right <= left || bottom <= top;
    const int x = empty ? 0 : static_cast<int>(left);
    const int y = empty ? 0 : static_cast<int>(top);
    const unsigned w = empty ? 1u : static_cast<unsigned>(right - left);
    const unsigned h = empty ? 1u : static_cast<unsigned>(bottom - top);

    XImage* image = shm_usable(d) ? fetch_shared(d, root, x, y, w, h) : nullptr;
    if (image) {
        s->library = &g_conn.segment;  // marks an image over the kept segment
    } else {
        image = g_x.get_image(d, root, x, y, w, h, AllPlanes, ZPixmap);
        if (!image) return kScreenFailed;
    }
    s->surface = image;
    if (!image->data || image->bytes_per_line <= 0 || image->height < 1 || image->bits_per_pixel < 1)
        return kScreenFailed;
    s->locked = 1;
    const uint32_t bits_per_pixel = static_cast<uint32_t>(image->bits_per_pixel);
    const uint32_t pad = image->bitmap_pad > 0 ? static_cast<uint32_t>(image->bitmap_pad) : 32u;
    const uint32_t pixel_bytes = (bits_per_pixel + 7) / 8;
    lock->bits = reinterpret_cast<const uint8_t*>(image->data);
    lock->height = static_cast<uint32_t>(attributes.height);
    // The bytes per line an image of the whole screen would have.
    lock->pitch = (static_cast<uint32_t>(attributes.width) * bits_per_pixel + pad - 1) / pad * pad / 8;
    lock->bit_depth = depth_of(image);
    lock->first_row = static_cast<uint32_t>(y);
    lock->rows = empty ? 0 : h;
    lock->first_byte = static_cast<uint32_t>(x) * pixel_bytes;
    lock->row_bytes = empty ? 0 : w * pixel_bytes;
    lock->stride = static_cast<uint32_t>(image->bytes_per_line);
    lock->copy = 1;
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
    // The image over the segment stays for the next capture.
    if (XImage* image = image_of(s); image && !s->library) XDestroyImage(image);
    if (Display* d = display_of(s)) {
        // Errors still on their way land in the counting handler.
        sync_if_pending(d);
        g_x.set_error_handler(g_previous_handler);
        g_previous_handler = nullptr;
        if (g_x.set_io_error_exit_handler) g_x.set_io_error_handler(g_previous_io_handler);
        g_previous_io_handler = nullptr;
    }
    *s = ScreenSession{};
}

bool x_screen_size(ScreenSession* s, uint32_t* width, uint32_t* height) {
    Display* d = display_of(s) ? display_of(s) : connection();
    if (!d) return false;
    if (!display_of(s)) update_root_size(d);
    if (g_conn.root_width < 1 || g_conn.root_height < 1) return false;
    *width = static_cast<uint32_t>(g_conn.root_width);
    *height = static_cast<uint32_t>(g_conn.root_height);
    return true;
}

// The connection's set-up, a piece per call: libX11, libXext, the display
// connection (with the root's size), the hint atoms and the shared-memory
// query, a first reading of the window in front, then the shared-memory
// segment for its area, the touch of its pages and one fetch into it, in
// strips.  Each piece costs a few round trips at most, where all of them in
// one call would keep the caller for several milliseconds.
constexpr size_t kTouchShare = 256 * 1024;

// The window's area fetched into the segment once, a strip of rows per
// call: the server's first writes to the segment's pages cost about as much
// as the client's own, some 1 ms for a 640x480 window.  Each strip is an
// image over its part of the segment (the server writes at the image's
// offset in it), dropped again once fetched.
constexpr int kPrimeRows = 128;

void prime_segment_strip() {
    const WatchedWindow& w = g_conn.watched;
    const int x = w.x + w.border, y = w.y + w.border;
    const bool on_screen = g_conn.segment_size > 0 && w.geometry_known && w.width > 0 && w.height > 0 && x >= 0 &&
                           y >= 0 && x + w.width <= g_conn.root_width && y + w.height <= g_conn.root_height;
    if (!on_screen || g_conn.primed_rows >= w.height) {
        g_conn.segment_primed = true;
        return;
    }
    Display* d = g_conn.display;
    const int rows = w.height - g_conn.primed_rows < kPrimeRows ? w.height - g_conn.primed_rows : kPrimeRows;
    const int screen = g_x.default_screen(d);
    XShmSegmentInfo probe{};
    XImage* strip = g_xext.create_image(d, g_x.default_visual(d, screen), static_cast<unsigned>(g_x.default_depth(d, screen)),
                                        ZPixmap, nullptr, &probe, static_cast<unsigned>(w.width), static_cast<unsigned>(rows));
    if (!strip) {
        g_conn.segment_primed = true;
        return;
    }
    const size_t offset = static_cast<size_t>(strip->bytes_per_line) * static_cast<size_t>(g_conn.primed_rows);
    if (strip->bytes_per_line > 0 && offset + static_cast<size_t>(strip->bytes_per_line) * rows <= g_conn.segment_size) {
        strip->data = g_conn.segment.shmaddr + offset;
        strip->obdata = reinterpret_cast<char*>(&g_conn.segment);
        const XErrorHandler previous = g_x.set_error_handler(count_error);
        g_xext.get_image(d, g_x.default_root_window(d), strip, x, y + g_conn.primed_rows, AllPlanes);
        g_x.set_error_handler(previous);
        g_conn.primed_rows += rows;
    } else {
        g_conn.primed_rows = w.height;  // the window outgrew the segment: the first capture makes its own
    }
    strip->data = nullptr;
    strip->obdata = nullptr;
    XDestroyImage(strip);
    if (g_conn.primed_rows >= w.height) g_conn.segment_primed = true;
}

ScreenResult x_reach() {
    if (!g_x.library) return load_x() ? kScreenReaching : kScreenFailed;
    if (!g_xext_tried) {
        load_xext();
        return kScreenReaching;
    }
    if (!g_conn.display || g_conn.broken) return connection() ? kScreenReaching : kScreenFailed;
    if (!g_conn.atoms_known || !g_conn.shm_checked) {
        // Errors of these requests go to the counting handler, as in a capture.
        const XErrorHandler previous = g_x.set_error_handler(count_error);
        look_up_atoms(g_conn.display);
        shm_usable(g_conn.display);
        g_x.set_error_handler(previous);
        return kScreenReaching;
    }
    if (g_conn.window_read) {
        if (!g_conn.segment_checked) {
            // The shared-memory segment for a capture of the window's area,
            // attached, so the first fetch finds it ready.
            g_conn.segment_checked = true;
            const WatchedWindow& w = g_conn.watched;
            const size_t area =
                w.width > 0 && w.height > 0 ? static_cast<size_t>(w.width) * static_cast<size_t>(w.height) : 0;
            if (area > 0 && shm_usable(g_conn.display)) {
                const XErrorHandler previous = g_x.set_error_handler(count_error);
                ensure_segment(g_conn.display, area * 4);
                g_x.set_error_handler(previous);
            }
            return kScreenReaching;
        }
        // Its pages touched a share per call: each one is a page fault the
        // first time, about a millisecond for the whole window.
        if (g_conn.segment_touched >= g_conn.segment_size) {
            if (g_conn.segment_primed) return kScreenOk;
            prime_segment_strip();
            return kScreenReaching;
        }
        const size_t share = g_conn.segment_size - g_conn.segment_touched < kTouchShare
                                 ? g_conn.segment_size - g_conn.segment_touched
                                 : kTouchShare;
        std::memset(g_conn.segment.shmaddr + g_conn.segment_touched, 0, share);
        g_conn.segment_touched += share;
        return kScreenReaching;
    }
    // The window in front read once (its process and its placement), so
    // that the first capture finds it watched like every later one.
    g_conn.window_read = true;
    ScreenSession session{};
    ScreenWindow window = 0;
    ScreenPlacement placement{};
    if (x_foreground_window(&session, &window) && x_window_is_own(&session, window))
        x_window_placement(&session, window, &placement);
    x_release(&session);
    return kScreenReaching;
}

const ScreenBackend kX11Screen = {
    x_foreground_window, x_window_is_own, x_window_placement, x_open_surface, x_lock_surface,
    x_unlock_surface,    x_colormap,      x_colormap,         x_release,      x_screen_size,
    x_reach,
};

}  // namespace

const ScreenBackend& native_screen_backend() { return kX11Screen; }

}  // namespace qv::plat

#endif

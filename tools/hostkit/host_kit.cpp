// hostkit/host_kit.cpp -- the host callbacks answered from a FakeHost's
// tables, the current-host global, and the library loader.
//
// Every callback catches everything: an exception must never unwind into
// the client through a C function pointer.
#include "hostkit/host_kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include "common/win32.h"
#else
#include <dlfcn.h>
#endif

namespace qvhost {

namespace {

FakeHost* g_current = nullptr;

// ---- text helpers -----------------------------------------------------------

// The client's query buffers hold at least QV_QUERY_BUFFER_SIZE bytes.
constexpr size_t kMaxAnswer = QV_QUERY_BUFFER_SIZE - 1;

// Writes at most 255 characters and the terminator.
void write_answer(char* buffer, const std::string& text) {
    size_t n = text.size() < kMaxAnswer ? text.size() : kMaxAnswer;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Reads the client's input without trusting it to be terminated within the
// buffer's guaranteed size.
std::string read_input(const char* buffer) {
    if (!buffer) return std::string();
    size_t n = 0;
    while (n < kMaxAnswer && buffer[n] != '\0') ++n;
    return std::string(buffer, n);
}

// Fixed-field copy for the context's path arrays.
template <size_t N>
void copy_field(char (&dst)[N], const char* src) {
    size_t n = 0;
    if (src) {
        while (n < N - 1 && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool contains_nocase(const std::string& haystack, const std::string& needle) {
    if (needle.size() > haystack.size()) return false;
    for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
        size_t i = 0;
        while (i < needle.size() && lower(haystack[start + i]) == lower(needle[i])) ++i;
        if (i == needle.size()) return true;
    }
    return false;
}

// Leading decimal number of text; a missing or negative number reads as -1.
// Sets *rest to what follows the number and one separating space.
int32_t parse_index(const std::string& text, std::string* rest) {
    size_t i = 0;
    int64_t value = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (value < 0x7FFFFFFF) value = value * 10 + (text[i] - '0');
        any = true;
        ++i;
    }
    if (rest) {
        if (i < text.size() && text[i] == ' ') ++i;
        *rest = text.substr(i);
    }
    if (!any) return -1;
    return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(value);
}

int32_t text_address(const std::string& text) {
    return static_cast<int32_t>(reinterpret_cast<uintptr_t>(text.c_str()));
}

const KeyBinding* find_key(const FakeHost& h, int32_t index) {
    for (const KeyBinding& k : h.keys)
        if (k.index == index) return &k;
    return nullptr;
}

const QueryAnswer* find_answer(const FakeHost& h, int32_t code, const std::string& input) {
    const QueryAnswer* fallback = nullptr;
    for (const QueryAnswer& a : h.answers) {
        if (a.code != code) continue;
        if (a.any_input) {
            if (!fallback) fallback = &a;
        } else if (equals_nocase(a.input, input)) {
            return &a;
        }
    }
    return fallback;
}

// ---- query answers ----------------------------------------------------------

int32_t answer_cvar(FakeHost& h, const std::string& input, char* buffer) {
    const Cvar* c = find_cvar(h, input.c_str());
    if (!c) return 1;  // the name stays in the buffer
    write_answer(buffer, c->value);
    return 0;
}

// "<index> <text>": the first bound key at or after index whose command
// contains text.  Unbound keys never match.
int32_t answer_bind_search(FakeHost& h, const std::string& input, char* buffer) {
    std::string text;
    int32_t from = parse_index(input, &text);
    if (from < 0) from = 0;
    const KeyBinding* best = nullptr;
    for (const KeyBinding& k : h.keys) {
        if (k.index < from || k.command.empty() || !contains_nocase(k.command, text)) continue;
        if (!best || k.index < best->index) best = &k;
    }
    if (!best) return 1;
    write_answer(buffer, std::to_string(best->index));
    return 0;
}

int32_t answer_key_field(FakeHost& h, const std::string& input, char* buffer, bool want_command) {
    const KeyBinding* k = find_key(h, parse_index(input, nullptr));
    if (!k) {
        write_answer(buffer, std::string());
        return 1;
    }
    write_answer(buffer, want_command ? k->command : k->key_name);
    return 0;
}

// A new text starts the search over; the same text continues it.  The end
// is reported once (empty buffer, result 1) and the next call starts over.
int32_t answer_cvar_search(FakeHost& h, const std::string& input, char* buffer) {
    QueryCursors& cur = h.cursors;
    if (input != cur.search_text) {
        cur.search_text = input;
        cur.search_next = 0;
    }
    for (size_t i = cur.search_next; i < h.cvars.size(); ++i) {
        if (contains_nocase(h.cvars[i].name, input)) {
            cur.search_next = i + 1;
            write_answer(buffer, h.cvars[i].name);
            return 0;
        }
    }
    cur.search_text.clear();
    cur.search_next = 0;
    write_answer(buffer, std::string());
    return 1;
}

// Queries 110 and 111 walk the cvars whose flag is set; 0 ends a walk and
// rewinds it.
int32_t answer_cvar_walk(FakeHost& h, char* buffer, bool user_walk) {
    size_t& next = user_walk ? h.cursors.user_next : h.cursors.changed_next;
    for (size_t i = next; i < h.cvars.size(); ++i) {
        const Cvar& c = h.cvars[i];
        if (!(user_walk ? c.user : c.changed)) continue;
        next = i + 1;
        if (buffer) write_answer(buffer, user_walk ? std::to_string(c.flags) : c.value);
        return text_address(c.name);
    }
    next = 0;
    return 0;
}

int32_t answer_query(FakeHost& h, int32_t code, char* buffer) {
    std::string input = read_input(buffer);
    h.queries.push_back(QueryCall{code, input});

    switch (code) {
    case QV_QUERY_SERVER_ADDRESS: return text_address(h.server_address);
    case QV_QUERY_USER_CVAR: return answer_cvar_walk(h, buffer, true);
    case QV_QUERY_CHANGED_CVAR: return answer_cvar_walk(h, buffer, false);
    default: break;
    }
    if (!buffer) return 1;
    switch (code) {
    case QV_QUERY_CVAR: return answer_cvar(h, input, buffer);
    case QV_QUERY_BIND_SEARCH: return answer_bind_search(h, input, buffer);
    case QV_QUERY_BIND_COMMAND: return answer_key_field(h, input, buffer, true);
    case QV_QUERY_KEY_NAME: return answer_key_field(h, input, buffer, false);
    case QV_QUERY_CVAR_SEARCH: return answer_cvar_search(h, input, buffer);
    default: break;
    }
    // 104, 112, 113, 115, 116, 117 and anything else: the answer table.
    const QueryAnswer* a = find_answer(h, code, input);
    if (!a) return 1;
    write_answer(buffer, a->text);
    return a->result;
}

// A length the bytes cannot back is recorded as an empty message and
// refused, so a test sees the call.
bool bytes_valid(int32_t length, const void* bytes) { return length == 0 || (length > 0 && bytes); }

std::string bytes_of(int32_t length, const void* bytes) {
    if (!bytes_valid(length, bytes) || length == 0) return std::string();
    return std::string(static_cast<const char*>(bytes), static_cast<size_t>(length));
}

}  // namespace

// ---- the callbacks ----------------------------------------------------------

extern "C" {

int32_t QV_CDECL qvhost_host_call(const char* name, char* /*buffer*/) {
    FakeHost* h = g_current;
    if (!h) return 0;
    try {
        h->host_calls.emplace_back(name ? name : "");
    } catch (...) {
    }
    return h->host_call_result;
}

int32_t QV_CDECL qvhost_query(int32_t code, char* buffer) {
    FakeHost* h = g_current;
    if (!h) return 1;
    try {
        return answer_query(*h, code, buffer);
    } catch (...) {
        return 1;
    }
}

void QV_CDECL qvhost_print(const char* text, int32_t one) {
    FakeHost* h = g_current;
    if (!h) return;
    if (!text) text = "";
    try {
        h->console.emplace_back(text);
        if (one != 1) ++h->print_flag_mismatches;
        if (h->hooks.on_print) h->hooks.on_print(h->hooks.user, h->ctx.message_prefix, text);
    } catch (...) {
    }
}

int32_t QV_CDECL qvhost_send(int32_t length, const void* bytes) {
    FakeHost* h = g_current;
    if (!h) return -1;
    try {
        h->packets.push_back(bytes_of(length, bytes));
        if (!bytes_valid(length, bytes)) return -1;
        if (h->hooks.on_send) h->hooks.on_send(h->hooks.user, bytes, length);
    } catch (...) {
        return -1;
    }
    return length;
}

int32_t QV_CDECL qvhost_send_to(const char* address, int32_t port, int32_t length, const void* bytes) {
    FakeHost* h = g_current;
    if (!h) return -1;
    if (!address) address = "";
    try {
        h->datagrams.push_back(Datagram{address, port, bytes_of(length, bytes)});
        if (!bytes_valid(length, bytes)) return -1;
        if (h->hooks.on_send_to) h->hooks.on_send_to(h->hooks.user, address, port, bytes, length);
    } catch (...) {
        return -1;
    }
    return length;
}

int32_t QV_CDECL qvhost_notify(int32_t code) {
    FakeHost* h = g_current;
    if (!h) return 0;
    try {
        h->notifies.push_back(code);
    } catch (...) {
    }
    return h->notify_result;
}

void QV_CDECL qvhost_ext_command(const char* name, const char* text) {
    FakeHost* h = g_current;
    if (!h) return;
    try {
        h->ext_commands.push_back(ExtCommand{name ? name : "", text ? text : ""});
    } catch (...) {
    }
}

}  // extern "C"

// ---- host set-up ------------------------------------------------------------

void init_host(FakeHost& host, const char* base_path, const char* home_path, const char* client_dir,
               bool with_extension) {
    host.ctx = QvGameContext{};
    host.ctx.interface_magic = QV_INTERFACE_MAGIC;
    copy_field(host.ctx.base_path, base_path);
    copy_field(host.ctx.home_path, home_path);
    copy_field(host.ctx.client_dir, client_dir);
    host.ctx.host_call = &qvhost_host_call;
    host.ctx.query = &qvhost_query;
    host.ctx.print = &qvhost_print;
    host.ctx.send = &qvhost_send;
    host.ctx.send_to = &qvhost_send_to;
    host.ctx.notify = &qvhost_notify;

    host.ext = QvHostExtension{};
    host.ext.magic = QV_EXTENSION_MAGIC;
    host.ext.ext_command = &qvhost_ext_command;
    host.ctx.host_extension = with_extension ? &host.ext : nullptr;

    set_current_host(&host);
}

void set_current_host(FakeHost* host) { g_current = host; }
FakeHost* current_host() { return g_current; }

void reset_tables(FakeHost& host) {
    host.cvars.clear();
    host.keys.clear();
    host.answers.clear();
    host.server_address = QV_ADDRESS_NOT_CONNECTED;
    host.notify_result = 0;
    host.host_call_result = 0;
    host.cursors = QueryCursors{};
}

void reset_records(FakeHost& host) {
    host.console.clear();
    host.print_flag_mismatches = 0;
    host.packets.clear();
    host.datagrams.clear();
    host.notifies.clear();
    host.host_calls.clear();
    host.ext_commands.clear();
    host.queries.clear();
}

void reset_host(FakeHost& host) {
    reset_tables(host);
    reset_records(host);
}

Cvar* find_cvar(FakeHost& host, const char* name) {
    std::string wanted = name ? name : "";
    for (Cvar& c : host.cvars)
        if (equals_nocase(c.name, wanted)) return &c;
    return nullptr;
}

Cvar& add_cvar(FakeHost& host, const char* name, const char* value, int32_t flags, bool user, bool changed) {
    Cvar fresh{name ? name : "", value ? value : "", flags, user, changed};
    if (Cvar* c = find_cvar(host, name)) {
        *c = fresh;
        return *c;
    }
    host.cvars.push_back(fresh);
    return host.cvars.back();
}

void add_key(FakeHost& host, int32_t index, const char* key_name, const char* command) {
    KeyBinding k{index, key_name ? key_name : "", command ? command : ""};
    for (KeyBinding& existing : host.keys) {
        if (existing.index == index) {
            existing = k;
            return;
        }
    }
    host.keys.push_back(k);
}

void add_answer(FakeHost& host, int32_t code, const char* input, int32_t result, const char* text) {
    host.answers.push_back(QueryAnswer{code, input ? input : "", result, text ? text : "", false});
}

void add_default_answer(FakeHost& host, int32_t code, int32_t result, const char* text) {
    host.answers.push_back(QueryAnswer{code, "", result, text ? text : "", true});
}

// ---- loading the library ----------------------------------------------------

namespace {

void set_error(LoadedClient& c, const char* what, const char* detail) {
    std::snprintf(c.error, sizeof c.error, "%s: %s", what, detail ? detail : "unknown error");
}

}  // namespace

#ifdef _WIN32

LoadedClient load_client(const char* path) {
    LoadedClient c;
    // A relative name would go through the library search order and could
    // load another file of that name (the build's own copy beside the
    // program, say): the file named is loaded, by its full path, and the
    // libraries it needs are looked for beside it first.
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(path ? path : "", sizeof full, full, nullptr);
    HMODULE module = n > 0 && n < sizeof full ? LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH) : nullptr;
    if (!module) {
        char detail[64];
        std::snprintf(detail, sizeof detail, "LoadLibraryExA failed, error %lu", GetLastError());
        set_error(c, path ? path : "(null)", detail);
        return c;
    }
    // FARPROC to a specific function type goes through the generic void(*)().
    FARPROC cb = GetProcAddress(module, "cb");
    FARPROC ca = GetProcAddress(module, "ca");
    if (!cb || !ca) {
        set_error(c, path, !cb ? "no export cb" : "no export ca");
        FreeLibrary(module);
        return c;
    }
    c.handle = reinterpret_cast<void*>(module);
    c.cb = reinterpret_cast<QvCbFn>(reinterpret_cast<void (*)()>(cb));
    c.ca = reinterpret_cast<QvCaFn>(reinterpret_cast<void (*)()>(ca));
    return c;
}

void unload_client(LoadedClient& client) {
    if (client.handle) FreeLibrary(reinterpret_cast<HMODULE>(client.handle));
    client = LoadedClient{};
}

void* client_symbol(const LoadedClient& client, const char* name) {
    if (!client.handle) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(client.handle), name));
}

#else

LoadedClient load_client(const char* path) {
    LoadedClient c;
    void* handle = dlopen(path ? path : "", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();  // already names the path
        std::snprintf(c.error, sizeof c.error, "%s", why ? why : "dlopen failed");
        return c;
    }
    void* cb = dlsym(handle, "cb");
    void* ca = dlsym(handle, "ca");
    if (!cb || !ca) {
        set_error(c, path, !cb ? "no export cb" : "no export ca");
        dlclose(handle);
        return c;
    }
    c.handle = handle;
    c.cb = reinterpret_cast<QvCbFn>(cb);
    c.ca = reinterpret_cast<QvCaFn>(ca);
    return c;
}

void unload_client(LoadedClient& client) {
    if (client.handle) dlclose(client.handle);
    client = LoadedClient{};
}

void* client_symbol(const LoadedClient& client, const char* name) {
    return client.handle ? dlsym(client.handle, name) : nullptr;
}

#endif

}  // namespace qvhost

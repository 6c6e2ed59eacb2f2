// hostkit/host_kit.h -- a table-driven host for the client library: the
// QvGameContext callbacks, the tables they answer from, the records of what
// the client handed over, and the loader for the built library.
//
// The callbacks are plain C function pointers without user data, so the kit
// answers for one "current" FakeHost at a time (init_host makes a host
// current).  Unit tests use a FakeHost as their fake game; the reference host
// program fills one with sample tables and drives the real library with it.
//
// Everything here runs on the host's thread; the kit takes no locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorvane/host.h"

namespace qvhost {

// ---- tables -----------------------------------------------------------------

// One game variable.  `user` marks a variable created by the player (query
// 110), `changed` one whose value differs from its default (query 111).
struct Cvar {
    std::string name;
    std::string value;
    int32_t flags = 0;
    bool user = false;
    bool changed = false;
};

// One key: its index (the number the client passes in queries 106-108), its
// name and the command bound to it ("" for an unbound key).
struct KeyBinding {
    int32_t index = 0;
    std::string key_name;
    std::string command;
};

// A fixed answer for query 104, 112, 113, 116 or 117: when the client's input
// equals `input` (case-insensitive), `text` is written to the buffer and
// `result` returned.  An entry with any_input answers every input of its code
// that has no exact entry.
struct QueryAnswer {
    int32_t code = 0;
    std::string input;
    int32_t result = 0;
    std::string text;
    bool any_input = false;
};

// ---- records ----------------------------------------------------------------

struct Datagram {
    std::string address;
    int32_t port = 0;
    std::string bytes;
};

struct ExtCommand {
    std::string name;
    std::string text;
};

// One call of `query`: its code and what the buffer held on entry.
struct QueryCall {
    int32_t code = 0;
    std::string input;
};

// ---- the host ---------------------------------------------------------------

// Optional observers, called after the kit has recorded the call (the
// reference host prints console lines as they arrive).  `user` is handed back.
struct HostHooks {
    void (*on_print)(void* user, const char* message_prefix, const char* text) = nullptr;
    void (*on_send)(void* user, const void* bytes, int32_t length) = nullptr;
    void (*on_send_to)(void* user, const char* address, int32_t port, const void* bytes, int32_t length) = nullptr;
    void* user = nullptr;
};

// Iteration cursors of queries 109, 110 and 111.
struct QueryCursors {
    std::string search_text;  // 109: the text of the search in progress
    size_t search_next = 0;   // 109: next cvar index to look at
    size_t user_next = 0;     // 110
    size_t changed_next = 0;  // 111
};

// The whole fake game.  ctx points into this record (host_extension), so a
// FakeHost stays where it was initialised: it cannot be copied or moved.
struct FakeHost {
    QvGameContext ctx{};
    QvHostExtension ext{};

    // Tables the queries answer from.
    std::vector<Cvar> cvars;            // insertion order is the iteration order
    std::vector<KeyBinding> keys;       // searched in ascending index order
    std::vector<QueryAnswer> answers;   // 104, 112, 113, 116, 117
    std::string server_address = QV_ADDRESS_NOT_CONNECTED;  // 105
    int32_t notify_result = 0;
    int32_t host_call_result = 0;

    // What the client handed over, oldest first.
    std::vector<std::string> console;   // `print` texts as given
    int32_t print_flag_mismatches = 0;  // `print` calls whose second argument was not 1
    std::vector<std::string> packets;   // `send`
    std::vector<Datagram> datagrams;    // `send_to`
    std::vector<int32_t> notifies;      // `notify` codes
    std::vector<std::string> host_calls;// `host_call` names
    std::vector<ExtCommand> ext_commands;
    std::vector<QueryCall> queries;

    QueryCursors cursors;
    HostHooks hooks;

    FakeHost() = default;
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;
};

// Fills host.ctx: magic, paths (cut to their fields), every host callback
// pointed at the kit, host_extension at host.ext (with its magic and
// ext_command) when with_extension, else 0.  Client-owned fields are zeroed.
// Null paths leave a field empty.  Makes host the current host.
void init_host(FakeHost& host, const char* base_path, const char* home_path, const char* client_dir,
               bool with_extension = true);

// The host the callbacks answer for; nullptr makes every callback a no-op
// (queries then return 1 and leave the buffer alone).
void set_current_host(FakeHost* host);
FakeHost* current_host();

// Empty the tables (and put 105 back to "not connected", cursors to the
// start), the records, or both.  ctx is left as it is.
void reset_tables(FakeHost& host);
void reset_records(FakeHost& host);
void reset_host(FakeHost& host);

// Table helpers.  add_cvar replaces the entry of the same name (compared
// without regard to case) in place, keeping its position.
Cvar& add_cvar(FakeHost& host, const char* name, const char* value, int32_t flags = 0, bool user = false,
               bool changed = false);
Cvar* find_cvar(FakeHost& host, const char* name);
void add_key(FakeHost& host, int32_t index, const char* key_name, const char* command);
void add_answer(FakeHost& host, int32_t code, const char* input, int32_t result, const char* text);
void add_default_answer(FakeHost& host, int32_t code, int32_t result, const char* text);

// The callbacks themselves, for tests that call them directly or build their
// own context.  They answer for the current host.
extern "C" {
int32_t QV_CDECL qvhost_host_call(const char* name, char* buffer);
int32_t QV_CDECL qvhost_query(int32_t code, char* buffer);
void QV_CDECL qvhost_print(const char* text, int32_t one);
int32_t QV_CDECL qvhost_send(int32_t length, const void* bytes);
int32_t QV_CDECL qvhost_send_to(const char* address, int32_t port, int32_t length, const void* bytes);
int32_t QV_CDECL qvhost_notify(int32_t code);
void QV_CDECL qvhost_ext_command(const char* name, const char* text);
}

// Turns a 32-bit result that carries a text address (105, 110, 111, and the
// error texts of cb/ca) back into the text; 0 gives nullptr.
inline const char* result_text(int32_t result) {
    return reinterpret_cast<const char*>(static_cast<uintptr_t>(static_cast<uint32_t>(result)));
}

// ---- loading the library ----------------------------------------------------

struct LoadedClient {
    void* handle = nullptr;  // dlopen handle or HMODULE
    QvCbFn cb = nullptr;
    QvCaFn ca = nullptr;
    char error[256] = {};    // why loading failed, "" on success
};

// Loads the client library at path and looks up `cb` and `ca`.  On any
// failure nothing stays loaded, handle/cb/ca are null and error says why.
LoadedClient load_client(const char* path);
void unload_client(LoadedClient& client);
// Any other export of the loaded library (test builds have more), or nullptr.
void* client_symbol(const LoadedClient& client, const char* name);
inline bool is_loaded(const LoadedClient& client) { return client.handle != nullptr; }

}  // namespace qvhost

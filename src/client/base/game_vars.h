// base/game_vars.h -- game variables, the client directory, paths and the
// player's identity.
//
// The client reads the host's cvars through the query callback but answers a
// few names itself: fs_basepath and fs_homepath (turned into the client's own
// directory below them) and cl_quorvane, kept in LocalVarTable and stored in
// qvclgame.cfg.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// One LocalVarTable record (the FLEM list).
struct LocalVar {
    char name[33];
    char value[256];
};
static_assert(sizeof(LocalVar) == 289, "LocalVarTable records are 289 bytes");

inline constexpr int kCvarBufferSize = 256;

// The text read_var returns for a variable nobody knows.
const char* unknown_cvar_text();

// Reads the variable named in buffer (256 bytes) into buffer.  Returns 0 when
// found, otherwise the host's result or the address of "Unknown Cvar".
int32_t read_var(QvGameContext* ctx, char* buffer);

// LocalVarTable and qvclgame.cfg.
LocalVar* find_var(const char* name);
void set_enabled_var(QvGameContext* ctx, const char* value);
void write_game_settings(QvGameContext* ctx);
void load_game_settings(QvGameContext* ctx);

// The client directory: fixed once at start-up, ends in a backslash.
void fix_client_directory(QvGameContext* ctx);
const char* client_directory();
// The client directory followed by name, in one buffer that every call
// overwrites.
const char* client_path(const char* name);

// Identity.
void derive_guid();
const char* guid_text();         // 32 lower-case hex digits or a placeholder
const char* server_guid_text();  // assigned by the server, "?" until then
void set_server_guid_text(const char* text);
const char* game_version_text();
void set_game_version_text(const char* text);
const char* game_code();         // three upper-case letters, fixed per build

void game_vars_reset();  // back to the load-time state (tests, unload)

}  // namespace qv

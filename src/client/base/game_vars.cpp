// base/game_vars.cpp -- game variables, the client directory, paths and the
// player's identity.
#include "base/game_vars.h"

#include <cstring>

#include "base/record_lists.h"
#include "base/platform/platform.h"
#include "base/util/state_reset.h"
#include "protocol/constants.h"
#include "base/util/arglist.h"
#include "base/platform/file.h"
#include "base/util/hidden_text.h"
#include "base/seeded_md5.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int kClientDirMax = 261;
constexpr int kGameSettingsLineSize = 2048;

struct IdentityState {
    char client_dir[kClientDirMax + 1];
    char path_buffer[516];
    char guid[33];
    uint8_t identity_bytes[255];
    int32_t identity_count;
    char server_guid[33];
    char game_version[256];
};

constexpr IdentityState kLoadTimeIdentity = {"", "", "", {}, 0, "?", ""};
IdentityState g_id = kLoadTimeIdentity;
QV_STATE_RESET(base, game_vars_reset, g_id);

const char kUnknownCvar[] = "Unknown Cvar";


RecordList& local_vars() { return record_lists().local_vars; }

// dir, with one backslash after it, followed by "qv\".
void below_with_qv(char* out, size_t size, const char* dir) {
    copy_cut(out, size, dir);
    size_t n = std::strlen(out);
    if (n > 0 && out[n - 1] != '\\') append_cut(out, size, "\\");
    append_cut(out, size, "qv\\");
}

void game_settings_path(QvGameContext* ctx, File& f, const char* mode) {
    file_setup(f, mode, "%s%s", ctx->client_dir, "qvclgame.cfg");
}

}  // namespace

const char* unknown_cvar_text() { return kUnknownCvar; }

int32_t read_var(QvGameContext* ctx, char* buffer) {
    const bool base = equals_nocase(buffer, "fs_basepath");
    if (base || equals_nocase(buffer, "fs_homepath")) {
        char dir[256];
        copy_cut(dir, base ? ctx->base_path : ctx->home_path);
        if (dir[0] == '\0') plat::current_directory(dir, 252);
        below_with_qv(buffer, kCvarBufferSize, dir);
        return 0;
    }
    if (equals_nocase(buffer, "cl_quorvane")) {
        const LocalVar* var = find_var(buffer);
        if (!var) {
            buffer[0] = '\0';
            return result_of(kUnknownCvar);
        }
        copy_cut(buffer, kCvarBufferSize, var->value);
        return 0;
    }
    const bool host_only = equals_nocase(buffer, "version") || equals_nocase(buffer, "name");
    int32_t result = ctx->query ? ctx->query(QV_QUERY_CVAR, buffer) : -1;
    buffer[kCvarBufferSize - 1] = '\0';
    if (host_only) {
        // The host's answer is final; one that did not find the variable may
        // have left the name in the buffer, which must not read as its value.
        if (result != 0) buffer[0] = '\0';
        return result;
    }
    if (result == 0 && buffer[0] != '\0') return 0;
    // The host did not answer: try whatever the buffer now holds locally.
    const LocalVar* var = find_var(buffer);
    if (!var) {
        buffer[0] = '\0';
        return result_of(kUnknownCvar);
    }
    copy_cut(buffer, kCvarBufferSize, var->value);
    return result;
}

LocalVar* find_var(const char* name) {
    RecordList& table = local_vars();
    for (int32_t i = 0; i < table.count; ++i) {
        auto* var = static_cast<LocalVar*>(list_at(table, i));
        if (equals_nocase(var->name, name)) return var;
    }
    return nullptr;
}

void set_enabled_var(QvGameContext* ctx, const char* value) {
    if (LocalVar* var = find_var("cl_quorvane")) {
        copy_cut(var->value, value);
    } else {
        LocalVar fresh{};
        copy_cut(fresh.name, "cl_quorvane");
        copy_cut(fresh.value, value);
        list_append(local_vars(), &fresh);
    }
    write_game_settings(ctx);
}

void write_game_settings(QvGameContext* ctx) {
    RecordList& table = local_vars();
    if (table.count == 0) return;
    char path[sizeof ctx->client_dir + sizeof "qvclgame.cfg"];
    format_cut(path, sizeof path, "%.*s%s", static_cast<int>(sizeof ctx->client_dir - 1), ctx->client_dir,
               "qvclgame.cfg");
    File f;
    if (!file_begin_replace(f, path)) return;
    for (int32_t i = 0; i < table.count; ++i) {
        const auto* var = static_cast<const LocalVar*>(list_at(table, i));
        file_print(f, "%s %s\r\n", var->name, var->value);
    }
    file_commit_replace(f);  // failures are silent; the old file stays
}

void load_game_settings(QvGameContext* ctx) {
    RecordList& table = local_vars();
    list_clear(table);
    File f;
    game_settings_path(ctx, f, "rb");
    if (!file_ready(f)) return;
    char line[kGameSettingsLineSize];
    while (file_gets(f, line, sizeof line)) {
        size_t n = std::strlen(line);
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
        ArgList args;
        args_parse(args, line, false);
        if (!list_reserve_one(table)) continue;
        auto* var = static_cast<LocalVar*>(static_cast<void*>(table.data + table.count * table.record_size));
        std::memset(var, 0, sizeof *var);
        int32_t name_length = args_length(args, 0);
        if (name_length > 32) name_length = 32;
        std::memcpy(var->name, args_get(args, 0), static_cast<size_t>(name_length));
        copy_cut(var->value, args_get(args, 1));
        ++table.count;
    }
    file_close(f);
}

void fix_client_directory(QvGameContext* ctx) {
    if (ctx->client_dir[0] != '\0') {
        copy_cut(g_id.client_dir, ctx->client_dir);
        return;
    }
    char home[256];
    copy_cut(home, ctx->home_path);
    if (home[0] == '\0') plat::current_directory(home, sizeof home);
    below_with_qv(g_id.client_dir, sizeof g_id.client_dir, home);
}

const char* client_directory() { return g_id.client_dir; }

const char* client_path(const char* name) {
    copy_cut(g_id.path_buffer, g_id.client_dir);
    append_cut(g_id.path_buffer, name);
    return g_id.path_buffer;
}

void derive_guid() {
    // The identity file's path is the client directory cut before the last
    // q of the directory name qv (searching back to the second character).
    char path[kClientDirMax + 1];
    copy_cut(path, g_id.client_dir);
    for (size_t i = std::strlen(path); i-- > 1;) {
        if (path[i] == 'q' || path[i] == 'Q') {
            path[i] = '\0';
            break;
        }
    }
    if (path[0] == '\0' || !plat::file_exists(path)) {
        copy_cut(g_id.guid, QV_HIDDEN("none"));
        return;
    }
    File f;
    file_setup(f, "rb", "%s", path);
    if (!file_ready(f)) {
        g_id.identity_count = -1;
    } else {
        g_id.identity_count = static_cast<int32_t>(file_read(f, g_id.identity_bytes, sizeof g_id.identity_bytes));
        file_close(f);
    }
    if (g_id.identity_count < 28) {
        copy_cut(g_id.guid, QV_HIDDEN("invalid"));
        return;
    }
    Md5Digest digest;
    md5_digest(digest, g_id.identity_bytes + 10, 18, proto::kGuidSeed);
    for (int i = 0; i < 32; ++i) g_id.guid[i] = lower_ascii(digest.hex[i]);
    g_id.guid[32] = '\0';
}

const char* guid_text() { return g_id.guid; }
const char* server_guid_text() { return g_id.server_guid; }
void set_server_guid_text(const char* text) { copy_cut(g_id.server_guid, text); }
const char* game_version_text() { return g_id.game_version; }
void set_game_version_text(const char* text) { copy_cut(g_id.game_version, text); }
const char* game_code() { return "REF"; }

void game_vars_reset() { g_id = kLoadTimeIdentity; }

}  // namespace qv

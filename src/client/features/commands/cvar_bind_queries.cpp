// features/commands/cvar_bind_queries.cpp -- the key-binding and game-variable searches and
// the lists of user-created and changed game variables.
//
// The host knows its bindings and variables; the walks of base/host_queries
// drive its query codes 106 to 111 and these commands print what comes back.
// A refused query ends a listing; the summary line is printed in every case.
#include "features/commands/cvar_bind_queries.h"

#include <cstdint>

#include "base/console.h"
#include "base/host_queries.h"
#include "base/util/text.h"

namespace qv {

namespace {

const char* plural(int32_t count) { return count == 1 ? "" : "s"; }

}  // namespace

// qv_BindSrch
void BindSearch(QvGameContext* ctx, const char* text) {
    QueryBuffer wanted;
    copy_cut(wanted, text);
    const int32_t count = walk_key_bindings(
        ctx, wanted,
        [](void* c, const char* key, const char* command) {
            ConsolePrint(static_cast<QvGameContext*>(c), 0, "%s = %s", key, command);
        },
        ctx);
    ConsolePrint(ctx, 0, "\"%s\" found in %d key binding%s", wanted, static_cast<int>(count), plural(count));
}

// qv_CvarSrch: the host keeps its place while it is asked with the same text.
void CvarSearch(QvGameContext* ctx, const char* text) {
    QueryBuffer wanted;
    copy_cut(wanted, text);
    const int32_t count = walk_cvar_search(
        ctx, wanted,
        [](void* c, const char* line) {
            ConsolePrint(static_cast<QvGameContext*>(c), 0, "%s", line);
            return true;
        },
        ctx);
    ConsolePrint(ctx, 0, "\"%s\" found in %d cvar%s", wanted, static_cast<int>(count), plural(count));
}

// qv_CvarUser
void CvarUser(QvGameContext* ctx) {
    const int32_t count = walk_user_cvars(
        ctx, [](void* c, const char* name) { ConsolePrint(static_cast<QvGameContext*>(c), 0, "%s", name); }, ctx);
    ConsolePrint(ctx, 0, "%d User-defined cvar%s found", static_cast<int>(count), plural(count));
}

// qv_CvarChanged: an entry without a value is one the host does not want shown.
void CvarChanged(QvGameContext* ctx) {
    const int32_t count = walk_changed_cvars(
        ctx,
        [](void* c, const char* name, const char* value) {
            ConsolePrint(static_cast<QvGameContext*>(c), 0, "%s %s", name, value);
        },
        ctx);
    ConsolePrint(ctx, 0, "%d Changed cvar%s found", static_cast<int>(count), plural(count));
}

}  // namespace qv

// features/commands/cvar_bind_queries.cpp -- the key-binding and game-variable searches and
// the lists of user-created and changed game variables.
//
// The host knows its bindings and variables; these commands only drive its
// query codes 106 to 111, count what comes back and print it.  A refused
// query ends a listing; the summary line is printed in every case.
#include "features/commands/cvar_bind_queries.h"

#include <cstdint>
#include <cstdlib>

#include "base/console.h"
#include "base/util/arglist.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr size_t kQueryBufferSize = QV_QUERY_BUFFER_SIZE;

// Flag bits of query 110: a user-created variable has 0x80 set and none of
// 0x01, 0x10 and 0x40.
constexpr uint32_t kUserFlagMask = 0xD1;
constexpr uint32_t kUserFlagWanted = 0x80;

// A host without a query callback refuses every query: a non-zero result
// for the searches, no name for the walks of 110 and 111.
int32_t ask(QvGameContext* ctx, int32_t code, char* buffer) { return ctx->query ? ctx->query(code, buffer) : 1; }

// Queries 110 and 111 answer with the address of a host-owned name.
const char* ask_name(QvGameContext* ctx, int32_t code, char* buffer) {
    const int32_t answer = ctx->query ? ctx->query(code, buffer) : 0;
    return reinterpret_cast<const char*>(static_cast<intptr_t>(answer));
}

const char* plural(int32_t count) { return count == 1 ? "" : "s"; }

// The binding index the host wrote: a signed decimal number.
int32_t read_index(const char* buffer) { return static_cast<int32_t>(std::strtol(buffer, nullptr, 10)); }

}  // namespace

// qv_BindSrch: each binding is counted as soon as the host names it, before
// its key and command are fetched.
void BindSearch(QvGameContext* ctx, const char* text) {
    char wanted[kQueryBufferSize];
    copy_cut(wanted, text);
    char command[kQueryBufferSize];
    char key[kQueryBufferSize];
    int32_t count = 0;
    format_cut(command, sizeof command, "%d %s", 0, wanted);
    if (ask(ctx, QV_QUERY_BIND_SEARCH, command) == 0) {
        for (;;) {
            const int32_t index = read_index(command);
            if (index < 0) break;
            ++count;
            format_cut(key, sizeof key, "%d", static_cast<int>(index));
            if (ask(ctx, QV_QUERY_KEY_NAME, key) != 0) break;
            format_cut(command, sizeof command, "%d", static_cast<int>(index));
            if (ask(ctx, QV_QUERY_BIND_COMMAND, command) != 0) break;
            ConsolePrint(ctx, 0, "%s = %s", key, command);
            const int32_t next = static_cast<int32_t>(static_cast<uint32_t>(index) + 1u);
            format_cut(command, sizeof command, "%d %s", static_cast<int>(next), wanted);
            if (ask(ctx, QV_QUERY_BIND_SEARCH, command) != 0) break;
        }
    }
    ConsolePrint(ctx, 0, "\"%s\" found in %d key binding%s", wanted, static_cast<int>(count), plural(count));
}

// qv_CvarSrch: the host keeps its place while it is asked with the same text.
void CvarSearch(QvGameContext* ctx, const char* text) {
    char wanted[kQueryBufferSize];
    copy_cut(wanted, text);
    char line[kQueryBufferSize];
    int32_t count = 0;
    copy_cut(line, wanted);
    if (ask(ctx, QV_QUERY_CVAR_SEARCH, line) == 0) {
        while (line[0] != '\0') {
            ++count;
            ConsolePrint(ctx, 0, "%s", line);
            copy_cut(line, wanted);
            if (ask(ctx, QV_QUERY_CVAR_SEARCH, line) != 0) break;
        }
    }
    ConsolePrint(ctx, 0, "\"%s\" found in %d cvar%s", wanted, static_cast<int>(count), plural(count));
}

// qv_CvarUser: the host walks its variables and writes each one's flag bits.
void CvarUser(QvGameContext* ctx) {
    char flags[kQueryBufferSize];
    int32_t count = 0;
    flags[0] = '\0';
    for (const char* name = ask_name(ctx, QV_QUERY_USER_CVAR, flags); name;
         name = ask_name(ctx, QV_QUERY_USER_CVAR, flags)) {
        if (name[0] != '\0' && (args_number(flags) & kUserFlagMask) == kUserFlagWanted) {
            ++count;
            ConsolePrint(ctx, 0, "%s", name);
        }
        flags[0] = '\0';
    }
    ConsolePrint(ctx, 0, "%d User-defined cvar%s found", static_cast<int>(count), plural(count));
}

// qv_CvarChanged: an entry without a value is one the host does not want shown.
void CvarChanged(QvGameContext* ctx) {
    char value[kQueryBufferSize];
    int32_t count = 0;
    value[0] = '\0';
    for (const char* name = ask_name(ctx, QV_QUERY_CHANGED_CVAR, value); name;
         name = ask_name(ctx, QV_QUERY_CHANGED_CVAR, value)) {
        if (name[0] != '\0' && value[0] != '\0') {
            ++count;
            ConsolePrint(ctx, 0, "%s %s", name, value);
        }
        value[0] = '\0';
    }
    ConsolePrint(ctx, 0, "%d Changed cvar%s found", static_cast<int>(count), plural(count));
}

}  // namespace qv

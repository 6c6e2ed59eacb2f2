// base/host_queries.cpp -- questions to the host and the walks of its key
// bindings and game variables.
#include "base/host_queries.h"

#include <cstdlib>

#include "base/util/arglist.h"
#include "base/util/text.h"

namespace qv {

namespace {

// The binding index the host wrote: a signed decimal number.
int32_t read_index(const char* buffer) { return static_cast<int32_t>(std::strtol(buffer, nullptr, 10)); }

}  // namespace

int32_t ask(QvGameContext* ctx, int32_t code, char* buffer, size_t size) {
    const int32_t result = ctx->query ? ctx->query(code, buffer) : 1;
    buffer[size - 1] = '\0';
    return result;
}

const char* ask_name(QvGameContext* ctx, int32_t code, QueryBuffer& buffer) {
    const int32_t result = ctx->query ? ctx->query(code, buffer) : 0;
    buffer[kQueryBufferSize - 1] = '\0';
    return reinterpret_cast<const char*>(static_cast<intptr_t>(result));
}

int32_t walk_key_bindings(QvGameContext* ctx, const char* search, BindingVisit visit, void* user) {
    int32_t count = 0;
    int32_t from = 0;
    for (;;) {
        QueryBuffer command;
        format_cut(command, sizeof command, "%d %s", static_cast<int>(from), search);
        if (ask(ctx, QV_QUERY_BIND_SEARCH, command) != 0) break;
        const int32_t index = read_index(command);
        if (index < 0) break;
        ++count;
        QueryBuffer key;
        format_cut(key, sizeof key, "%d", static_cast<int>(index));
        if (ask(ctx, QV_QUERY_KEY_NAME, key) != 0) break;
        format_cut(command, sizeof command, "%d", static_cast<int>(index));
        if (ask(ctx, QV_QUERY_BIND_COMMAND, command) != 0) break;
        visit(user, key, command);
        if (index == INT32_MAX) break;  // no index after it: asking again would start over
        from = index + 1;
    }
    return count;
}

int32_t walk_cvar_search(QvGameContext* ctx, const char* search, LineVisit visit, void* user) {
    int32_t count = 0;
    for (;;) {
        QueryBuffer line;
        copy_cut(line, search);
        if (ask(ctx, QV_QUERY_CVAR_SEARCH, line) != 0 || line[0] == '\0') break;
        if (visit(user, line)) ++count;
    }
    return count;
}

int32_t walk_user_cvars(QvGameContext* ctx, NameVisit visit, void* user) {
    int32_t count = 0;
    QueryBuffer flags;
    flags[0] = '\0';
    for (const char* name = ask_name(ctx, QV_QUERY_USER_CVAR, flags); name;
         name = ask_name(ctx, QV_QUERY_USER_CVAR, flags)) {
        if (name[0] != '\0' && (args_number(flags) & kUserCvarFlagMask) == kUserCvarFlag) {
            ++count;
            visit(user, name);
        }
        flags[0] = '\0';
    }
    return count;
}

int32_t walk_changed_cvars(QvGameContext* ctx, NameValueVisit visit, void* user) {
    int32_t count = 0;
    QueryBuffer value;
    value[0] = '\0';
    for (const char* name = ask_name(ctx, QV_QUERY_CHANGED_CVAR, value); name;
         name = ask_name(ctx, QV_QUERY_CHANGED_CVAR, value)) {
        if (name[0] != '\0' && value[0] != '\0') {
            ++count;
            visit(user, name, value);
        }
        value[0] = '\0';
    }
    return count;
}

}  // namespace qv

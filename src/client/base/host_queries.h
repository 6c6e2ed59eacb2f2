// base/host_queries.h -- the client's questions to the host through the
// `query` callback: one question at a time, and the four walks of the host's
// key bindings and game variables (query codes 106 to 111).
//
// Every buffer handed to the host is QV_QUERY_BUFFER_SIZE bytes and comes back
// terminated whatever the host wrote into it.  The walks only drive the host
// and decide what counts; the caller prints or collects each entry through
// its visitor.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane/host.h"

namespace qv {

inline constexpr int kQueryBufferSize = QV_QUERY_BUFFER_SIZE;
using QueryBuffer = char[kQueryBufferSize];

// Flag bits of query 110: a user-created variable has this bit set...
inline constexpr uint32_t kUserCvarFlag = 0x80u;
// ...and none of these (0x01, 0x10 and 0x40).
inline constexpr uint32_t kUserCvarExcludedFlags = 0x51u;
inline constexpr uint32_t kUserCvarFlagMask = kUserCvarFlag | kUserCvarExcludedFlags;

// One query whose result is 0 on success.  A host without the callback
// refuses it (1).  The buffer (size bytes) is terminated afterwards.
int32_t ask(QvGameContext* ctx, int32_t code, char* buffer, size_t size);
template <size_t N>
inline int32_t ask(QvGameContext* ctx, int32_t code, char (&buffer)[N]) {
    return ask(ctx, code, buffer, N);
}

// One query whose result is the address of a host-owned name (queries 110 and
// 111); null at the end of the host's list or without a callback.  The buffer
// is terminated afterwards.
const char* ask_name(QvGameContext* ctx, int32_t code, QueryBuffer& buffer);

// Key bindings whose command contains search (106, 108, 107).  Each binding
// is counted as soon as the host names its index, before its key and command
// are fetched; visit sees the key name and the command of each binding whose
// details the host gave.  A refused query or a negative index ends the walk,
// and so does the index INT32_MAX, after which no index follows.  Returns
// the count.
using BindingVisit = void (*)(void* user, const char* key, const char* command);
int32_t walk_key_bindings(QvGameContext* ctx, const char* search, BindingVisit visit, void* user);

// The lines the host gives for search (109), asked with the same text each
// time, until a refusal or an empty line.  visit returns whether the line
// counts; the count is returned.
using LineVisit = bool (*)(void* user, const char* line);
int32_t walk_cvar_search(QvGameContext* ctx, const char* search, LineVisit visit, void* user);

// User-created variables (110): non-empty names whose flags, read with the
// argument-list number reader, masked with kUserCvarFlagMask give
// kUserCvarFlag.  Returns the count; visit sees each name.
using NameVisit = void (*)(void* user, const char* name);
int32_t walk_user_cvars(QvGameContext* ctx, NameVisit visit, void* user);

// Changed variables (111): entries with a non-empty name and a non-empty
// value.  Returns the count; visit sees each name and value.
using NameValueVisit = void (*)(void* user, const char* name, const char* value);
int32_t walk_changed_cvars(QvGameContext* ctx, NameValueVisit visit, void* user);

}  // namespace qv

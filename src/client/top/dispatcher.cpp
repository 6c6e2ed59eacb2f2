// top/dispatcher.cpp -- server packets by outer type, the 'P'
// channel, and the inner message table with the messages answered here.
#include "top/dispatcher.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "features/commands/regnames.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "features/cvarchecks/cvar_checks.h"
#include "protocol/codec.h"
#include "features/modules/module_db.h"
#include "features/screenshots/jobs.h"
#include "features/screenshots/upload.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/control.h"
#include "features/serverlink/framing.h"
#include "base/util/arglist.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int kQueryBufferSize = QV_QUERY_BUFFER_SIZE;
constexpr int kReplySize = 1024;            // listing replies, closing text included
constexpr size_t kKeyListingLimit = 1024;   // entries stop here...
constexpr size_t kCvarListingLimit = 990;   // ...and here, leaving room for the closing text
constexpr int kFileReplySize = 511;         // at most 510 characters
constexpr int kPlainTokenSize = 4;

struct DispatcherState {
    uint32_t message_count;
};

DispatcherState g_dispatch{};

// ---- host queries -----------------------------------------------------------

// One query whose result is 0 on success.  A host without the callback
// answers nothing.  The buffer is terminated whatever the host wrote.
int32_t ask_host(QvGameContext* ctx, int32_t code, char* buffer) {
    const int32_t result = ctx->query ? ctx->query(code, buffer) : 1;
    buffer[kQueryBufferSize - 1] = '\0';
    return result;
}

// One query whose result is the address of a name, 0 at the end of the list.
const char* ask_host_name(QvGameContext* ctx, int32_t code, char* buffer) {
    const int32_t result = ctx->query ? ctx->query(code, buffer) : 0;
    buffer[kQueryBufferSize - 1] = '\0';
    return reinterpret_cast<const char*>(static_cast<intptr_t>(result));
}

// ---- reply helpers ----------------------------------------------------------

// A reply goes out with its terminating zero byte.
void send_reply(QvGameContext* ctx, const char* text) {
    SendToServer(ctx, static_cast<int32_t>(std::strlen(text) + 1), text);
}

// Appends a formatted text, cut at the end of the reply buffer.
__attribute__((format(printf, 2, 3))) void append_format(char (&reply)[kReplySize], const char* format, ...) {
    const size_t used = std::strlen(reply);
    va_list args;
    va_start(args, format);
    format_cut_v(reply + used, sizeof reply - used, format, args);
    va_end(args);
}

bool contains_nocase(const char* text, const char* word) {
    const size_t n = std::strlen(word);
    for (const char* p = text; *p; ++p)
        if (equals_nocase_n(p, word, n)) return true;
    return false;
}

// ---- listings ---------------------------------------------------------------

// 'BE': key bindings whose command contains the search text.  Every match is
// counted, also those that no longer fit.
void list_key_bindings(QvGameContext* ctx, const char* search) {
    char reply[kReplySize] = "A";
    int32_t count = 0;
    int32_t index = 0;
    for (;;) {
        char buffer[kQueryBufferSize];
        format_cut(buffer, sizeof buffer, "%d %s", static_cast<int>(index), search);
        if (ask_host(ctx, QV_QUERY_BIND_SEARCH, buffer) != 0) break;
        const int32_t key = static_cast<int32_t>(std::strtol(buffer, nullptr, 10));
        if (key < 0) break;
        ++count;
        char name[kQueryBufferSize];
        char binding[kQueryBufferSize];
        format_cut(name, sizeof name, "%d", static_cast<int>(key));
        if (ask_host(ctx, QV_QUERY_KEY_NAME, name) != 0) break;
        format_cut(binding, sizeof binding, "%d", static_cast<int>(key));
        if (ask_host(ctx, QV_QUERY_BIND_COMMAND, binding) != 0) break;
        if (std::strlen(name) + std::strlen(binding) + std::strlen(reply) < kKeyListingLimit)
            append_format(reply, "[%s = %s] ", name, binding);
        if (key == INT32_MAX) break;  // no index after it
        index = key + 1;
    }
    char closing[kQueryBufferSize];
    format_cut(closing, sizeof closing, "[%d key binding match%s found]", static_cast<int>(count),
               count == 1 ? "" : "es");
    if (std::strlen(reply) + std::strlen(closing) < kKeyListingLimit) append_cut(reply, closing);
    send_reply(ctx, reply);
}

// 'BF': game-variable names that contain the search text.  Names that look
// like passwords or keys are never listed nor counted.
void list_cvar_names(QvGameContext* ctx, const char* body) {
    char search[kQueryBufferSize];
    copy_cut(search, body);
    char reply[kReplySize] = "Q";
    int32_t count = 0;
    for (;;) {
        char buffer[kQueryBufferSize];
        copy_cut(buffer, search);
        if (ask_host(ctx, QV_QUERY_CVAR_SEARCH, buffer) != 0 || buffer[0] == '\0') break;
        if (contains_nocase(buffer, "pass") || contains_nocase(buffer, "cdkey")) continue;
        ++count;
        if (std::strlen(buffer) + std::strlen(reply) < kCvarListingLimit) append_format(reply, "\"%s\" ", buffer);
    }
    append_format(reply, "[%d cvar match%s found]", static_cast<int>(count), count == 1 ? "" : "es");
    send_reply(ctx, reply);
}

// 'BG' (user-created variables, by their flags) and 'BH' (changed
// variables, by a non-empty value): the host walks its list, one name per
// query, and writes the flags or the value into the buffer.
void list_cvar_walk(QvGameContext* ctx, bool user_created) {
    const int32_t code = user_created ? QV_QUERY_USER_CVAR : QV_QUERY_CHANGED_CVAR;
    char reply[kReplySize] = "Q";
    int32_t count = 0;
    char buffer[kQueryBufferSize] = {};
    for (;;) {
        buffer[0] = '\0';
        const char* answer = ask_host_name(ctx, code, buffer);
        if (!answer) break;
        char name[kQueryBufferSize];
        copy_cut(name, answer);
        if (name[0] == '\0') continue;
        if (user_created ? (args_number(buffer) & 0xD1u) != 0x80u : buffer[0] == '\0') continue;
        ++count;
        if (std::strlen(name) + std::strlen(reply) < kCvarListingLimit) append_format(reply, "\"%s\" ", name);
    }
    const char* plural = count == 1 ? "" : "s";
    if (user_created)
        append_format(reply, "[%d user cvar%s found]", static_cast<int>(count), plural);
    else
        append_format(reply, "[%d changed cvar%s found]", static_cast<int>(count), plural);
    send_reply(ctx, reply);
}

// ---- file query and challenge -----------------------------------------------

// 'BU': looks the name up in the host's file list.  The list has ended when
// the host leaves the index in the buffer or answers with a backslash.
void answer_file_query(QvGameContext* ctx, const char* body) {
    char name[kQueryBufferSize];
    copy_cut(name, body);
    char reply[kFileReplySize];
    bool found = false;
    for (long index = 0; !found; ++index) {
        char index_text[16];
        format_cut(index_text, sizeof index_text, "%ld", index);
        char buffer[kQueryBufferSize];
        copy_cut(buffer, index_text);
        ask_host(ctx, QV_QUERY_TOKENS, buffer);
        ArgList answer;
        args_parse(answer, buffer, true);
        const char* first = args_get(answer, 0);
        if (equals_nocase(first, index_text) || first[0] == '\\') break;
        if (!equals_nocase(first, name)) continue;
        char file[kQueryBufferSize];
        char checksum[33];
        copy_cut(file, first);
        copy_cut(checksum, args_get(answer, 1));
        const long size = std::strtol(args_get(answer, 2), nullptr, 10);
        format_cut(reply, sizeof reply, "BU%s %s %ld", file, checksum, size);
        found = true;
    }
    if (!found) format_cut(reply, sizeof reply, "BU%s NOT_FOUND", name);
    send_reply(ctx, reply);
}

// 'BL' and 'BO': the answer depends only on the first two numbers.
void answer_challenge(QvGameContext* ctx, char* body) {
    ArgList args;
    args_parse(args, body, true);
    const uint32_t x = args_number(args_get(args, 0));
    const uint32_t y = args_number(args_get(args, 1));
    args_release(args);
    char reply[32];
    format_cut(reply, sizeof reply, "BK%lu", static_cast<unsigned long>(proto::challenge_answer(x, y)));
    send_reply(ctx, reply);
}

// ---- the table --------------------------------------------------------------

void dispatch_query(QvGameContext* ctx, int32_t length, char* message) {
    if (length < 2) return;  // no sub-letter
    char* body = message + 2;
    switch (message[1]) {
        case 'A':
            AnswerValueQuery(ctx, body, kAnswerFormM);
            return;
        case 'B':
            AnswerValueQuery(ctx, body, kAnswerFormL);
            return;
        case 'E':
            list_key_bindings(ctx, body);
            return;
        case 'F':
            list_cvar_names(ctx, body);
            return;
        case 'G':
            list_cvar_walk(ctx, true);
            return;
        case 'H':
            list_cvar_walk(ctx, false);
            return;
        case 'I':
            SendRegisteredNames(ctx);
            return;
        case 'L':
        case 'O':
            answer_challenge(ctx, body);
            return;
        case 'U':
            answer_file_query(ctx, body);
            return;
        default:
            return;  // not a message of this client
    }
}

// The announcement tells the server the token that addresses this client.
void send_token_announcement(QvGameContext* ctx) {
    uint8_t message[1 + kPlainTokenSize + 33 + 1];
    message[0] = 'J';
    proto::put_le32(message + 1, client_token());
    const char* guid = guid_text();
    const size_t n = strnlen(guid, 32);
    std::memcpy(message + 1 + kPlainTokenSize, guid, n);
    message[1 + kPlainTokenSize + n] = '\0';
    SendToServer(ctx, static_cast<int32_t>(1 + kPlainTokenSize + n + 1), message);
}

}  // namespace

int HandleServerPacket(QvGameContext* ctx, char outer_type, uint8_t* payload, int32_t length) {
    switch (outer_type) {
        case '1':
            return HandleDatabasePacket(ctx, payload, length);
        case 'C':  // file-transfer pieces: module distribution attaches here
            return 1;
        case 'E':
            if (CheckScrambledPacket(channel_key(), payload, length) != kScrambledHeaderSize) return 0;
            DispatchServerMessage(ctx, length - kScrambledHeaderSize,
                                  reinterpret_cast<char*>(payload + kScrambledHeaderSize));
            return 1;
        case 'P':
            return HandlePlainPacket(ctx, length, payload);
        default:
            return 1;  // not a packet of this client: dropped
    }
}

int HandlePlainPacket(QvGameContext* ctx, int32_t length, uint8_t* payload) {
    draw_client_token();
    if (!payload || length < kPlainTokenSize + 1) return 1;
    if (proto::get_le32(payload) != client_token()) {
        send_token_announcement(ctx);
        return 0;
    }
    DispatchServerMessage(ctx, length - kPlainTokenSize, reinterpret_cast<char*>(payload + kPlainTokenSize));
    return 1;
}

void DispatchServerMessage(QvGameContext* ctx, int32_t length, char* message) {
    ++g_dispatch.message_count;
    if (!message || length < 1) return;
    char* rest = message + 1;
    const int32_t rest_length = length - 1;
    switch (message[0]) {
        case 'A':
            // Shown exactly as received: the text is never a format.
            ConsolePrint(ctx, 0, "%s", rest);
            return;
        case 'B':
            dispatch_query(ctx, length, message);
            return;
        case 'C':
            HandleControlMessage(ctx, rest_length, rest);
            return;
        case 'G':  // start of a message file transfer: module distribution attaches here
            return;
        case 'H':  // one block of a message file transfer: module distribution attaches here
            return;
        case 'I':
            StartScreenshotJob(ctx, rest_length, rest);
            return;
        case 'K':
            HandleCheckBatch(ctx, rest);
            return;
        case 'N':  // agent command: the agent module attaches here
            return;
        case 'O':
            HandleUploadRestart(ctx, rest);
            return;
        case 'S':  // detection definitions: the detection scans attach here
            return;
        default:
            return;  // not a message of this client
    }
}

uint32_t server_message_count() { return g_dispatch.message_count; }

void serverlink_reset() {
    framing_reset();
    control_reset();
    g_dispatch = DispatcherState{};
}

}  // namespace qv

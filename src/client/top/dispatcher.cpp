// top/dispatcher.cpp -- server packets by outer type, the 'P'
// channel, and the inner message table with the messages answered here.
#include "top/dispatcher.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "base/util/state_reset.h"
#include "features/commands/regnames.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/host_queries.h"
#include "features/cvarchecks/cvar_checks.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "features/modules/agent.h"
#include "features/modules/module_db.h"
#include "features/modules/requirements.h"
#include "features/modules/transfer.h"
#include "features/screenshots/jobs.h"
#include "features/screenshots/upload.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/control.h"
#include "features/serverlink/framing.h"
#include "base/util/arglist.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int kReplySize = 1024;            // listing replies, closing text included
constexpr size_t kKeyListingLimit = 1024;   // entries stop here...
constexpr size_t kCvarListingLimit = 990;   // ...and here, leaving room for the closing text
constexpr int kFileReplySize = 511;         // at most 510 characters
constexpr int kPlainTokenSize = 4;

struct DispatcherState {
    uint32_t message_count;
};

DispatcherState g_dispatch{};
QV_STATE_RESET(top, dispatcher_reset, g_dispatch);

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
    char reply[kReplySize] = {proto::kReplyBindListing};
    const int32_t count = walk_key_bindings(
        ctx, search,
        [](void* r, const char* name, const char* binding) {
            auto& text = *static_cast<char(*)[kReplySize]>(r);
            if (std::strlen(name) + std::strlen(binding) + std::strlen(text) < kKeyListingLimit)
                append_format(text, "[%s = %s] ", name, binding);
        },
        &reply);
    char closing[kQueryBufferSize];
    format_cut(closing, sizeof closing, "[%d key binding match%s found]", static_cast<int>(count),
               count == 1 ? "" : "es");
    if (std::strlen(reply) + std::strlen(closing) < kKeyListingLimit) append_cut(reply, closing);
    send_reply(ctx, reply);
}

// Appends one quoted name to a game-variable listing while it fits.
void append_cvar_name(char (&reply)[kReplySize], const char* name) {
    if (std::strlen(name) + std::strlen(reply) < kCvarListingLimit) append_format(reply, "\"%s\" ", name);
}

// 'BF': game-variable names that contain the search text.  Names that look
// like passwords or keys are never listed nor counted.
void list_cvar_names(QvGameContext* ctx, const char* body) {
    char search[kQueryBufferSize];
    copy_cut(search, body);
    char reply[kReplySize] = {proto::kReplyCvarListing};
    const int32_t count = walk_cvar_search(
        ctx, search,
        [](void* r, const char* name) {
            if (contains_nocase(name, "pass") || contains_nocase(name, "cdkey")) return false;
            append_cvar_name(*static_cast<char(*)[kReplySize]>(r), name);
            return true;
        },
        &reply);
    append_format(reply, "[%d cvar match%s found]", static_cast<int>(count), count == 1 ? "" : "es");
    send_reply(ctx, reply);
}

// Appends a host-owned name, cut to a query buffer's length.
void append_host_name(char (&reply)[kReplySize], const char* host_name) {
    char name[kQueryBufferSize];
    copy_cut(name, host_name);
    append_cvar_name(reply, name);
}

// 'BG': user-created variables, by their flags.
void list_user_cvars(QvGameContext* ctx) {
    char reply[kReplySize] = {proto::kReplyCvarListing};
    const int32_t count = walk_user_cvars(
        ctx, [](void* r, const char* name) { append_host_name(*static_cast<char(*)[kReplySize]>(r), name); },
        &reply);
    append_format(reply, "[%d user cvar%s found]", static_cast<int>(count), count == 1 ? "" : "s");
    send_reply(ctx, reply);
}

// 'BH': changed variables, by a non-empty value.
void list_changed_cvars(QvGameContext* ctx) {
    char reply[kReplySize] = {proto::kReplyCvarListing};
    const int32_t count = walk_changed_cvars(
        ctx,
        [](void* r, const char* name, const char*) { append_host_name(*static_cast<char(*)[kReplySize]>(r), name); },
        &reply);
    append_format(reply, "[%d changed cvar%s found]", static_cast<int>(count), count == 1 ? "" : "s");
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
        ask(ctx, QV_QUERY_TOKENS, buffer);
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
        format_cut(reply, sizeof reply, "%c%c%s %s %ld", proto::kReplyQuery, proto::kReplyFile, file, checksum, size);
        found = true;
    }
    if (!found) format_cut(reply, sizeof reply, "%c%c%s NOT_FOUND", proto::kReplyQuery, proto::kReplyFile, name);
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
    format_cut(reply, sizeof reply, "%c%c%lu", proto::kReplyQuery, proto::kReplyChallenge,
               static_cast<unsigned long>(proto::challenge_answer(x, y)));
    send_reply(ctx, reply);
}

// ---- the table --------------------------------------------------------------

void dispatch_query(QvGameContext* ctx, int32_t length, char* message) {
    if (length < 2) return;  // no sub-letter
    char* body = message + 2;
    switch (message[1]) {
        case proto::kQueryValueM:
            AnswerValueQuery(ctx, body, kAnswerFormM);
            return;
        case proto::kQueryValueL:
            AnswerValueQuery(ctx, body, kAnswerFormL);
            return;
        case proto::kQueryBindings:
            list_key_bindings(ctx, body);
            return;
        case proto::kQueryCvarNames:
            list_cvar_names(ctx, body);
            return;
        case proto::kQueryUserCvars:
            list_user_cvars(ctx);
            return;
        case proto::kQueryChangedCvars:
            list_changed_cvars(ctx);
            return;
        case proto::kQueryNames:
            SendRegisteredNames(ctx);
            return;
        case proto::kQueryChallenge:
        case proto::kQueryChallengeAlternate:
            answer_challenge(ctx, body);
            return;
        case proto::kQueryFile:
            answer_file_query(ctx, body);
            return;
        default:
            return;  // not a message of this client
    }
}

// The announcement tells the server the token that addresses this client.
void send_token_announcement(QvGameContext* ctx) {
    uint8_t message[1 + kPlainTokenSize + 33 + 1];
    message[0] = proto::kMsgTokenAnnouncement;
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
        case proto::kPacketModuleDatabase:
            return HandleDatabasePacket(ctx, payload, length);
        case proto::kPacketTransferPiece:
            return ReceiveTransferPiece(ctx, length, payload);
        case proto::kPacketScrambled:
            if (CheckScrambledPacket(channel_key(), payload, length) != kScrambledHeaderSize) return 0;
            DispatchServerMessage(ctx, length - kScrambledHeaderSize,
                                  reinterpret_cast<char*>(payload + kScrambledHeaderSize));
            return 1;
        case proto::kPacketPlain:
            return HandlePlainPacket(ctx, length, payload);
        default:
            return 1;  // every other outer type counts as handled and is dropped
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

void HandleControlMessage(QvGameContext* ctx, int32_t rest_length, char* rest) {
    if (!ctx) return;
    ReadControlMessage(ctx, rest_length, rest);
    const ControlState& c = control_state();
    switch (BringModulesInLine(ctx, c.required_client, c.required_agent)) {
        case ModuleLine::in_line:
            AcknowledgeControl(ctx);
            return;
        case ModuleLine::waiting:
            return;
        case ModuleLine::stepped:
            control_forget_key();
            return;
    }
}

void DispatchServerMessage(QvGameContext* ctx, int32_t length, char* message) {
    ++g_dispatch.message_count;
    if (!message || length < 1) return;
    char* rest = message + 1;
    const int32_t rest_length = length - 1;
    switch (message[0]) {
        case proto::kMsgText:
            // Shown exactly as received: the text is never a format.
            ConsolePrint(ctx, 0, "%s", rest);
            return;
        case proto::kMsgQuery:
            dispatch_query(ctx, length, message);
            return;
        case proto::kMsgControl:
            HandleControlMessage(ctx, rest_length, rest);
            return;
        case proto::kMsgTransferStart:
            StartMessageTransfer(ctx, rest_length, rest);
            return;
        case proto::kMsgTransferBlock:
            ReceiveTransferBlock(ctx, rest_length, rest);
            return;
        case proto::kMsgScreenshotRequest:
            StartScreenshotJob(ctx, rest_length, rest);
            return;
        case proto::kMsgCheckBatch:
            HandleCheckBatch(ctx, rest);
            return;
        case proto::kMsgUploadRestart:
            HandleUploadRestart(ctx, rest);
            return;
        case proto::kMsgAgentCommand:
            HandleAgentCommand(ctx, rest_length, rest);
            return;
        default:
            return;  // every other letter is ignored
    }
}

uint32_t server_message_count() { return g_dispatch.message_count; }

void dispatcher_reset() { g_dispatch = DispatcherState{}; }

}  // namespace qv

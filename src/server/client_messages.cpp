// server/client_messages.cpp -- decoding of client-to-server inner messages
// and their readable lines.
#include "server/client_messages.h"

#include <cstdio>
#include <cstring>

#include "protocol/codec.h"
#include "protocol/constants.h"
#include "protocol/messages.h"
#include "server/text.h"

namespace qvsrv {

namespace {

// ---- small text helpers -------------------------------------------------------

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(const char* text, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i)
        if (lower(text[i]) != lower(prefix[i])) return false;
    return true;
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Reads an unsigned decimal number at text[*pos]; 0 without digits or when
// it does not fit 32 bits.
int read_unsigned(const char* text, size_t* pos, uint32_t* out) {
    size_t p = *pos;
    uint64_t v = 0;
    if (!is_digit(text[p])) return 0;
    while (is_digit(text[p])) {
        v = v * 10 + static_cast<uint64_t>(text[p] - '0');
        if (v > 0xFFFFFFFFull) return 0;
        ++p;
    }
    *pos = p;
    *out = static_cast<uint32_t>(v);
    return 1;
}

// The same with an optional leading minus; the value must fit 32 bits.
int read_signed(const char* text, size_t* pos, int32_t* out) {
    size_t p = *pos;
    const bool negative = text[p] == '-';
    if (negative) ++p;
    uint32_t magnitude = 0;
    if (!read_unsigned(text, &p, &magnitude)) return 0;
    if (magnitude > (negative ? 0x80000000u : 0x7FFFFFFFu)) return 0;
    *pos = p;
    *out = negative ? static_cast<int32_t>(0u - magnitude) : static_cast<int32_t>(magnitude);
    return 1;
}

void skip_blanks(const char* text, size_t* pos) {
    while (text[*pos] == ' ') ++*pos;
}

// Control characters would reach the admin's terminal; show them as '.'.
void make_printable(char* text) {
    for (; *text; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7F) *text = '.';
    }
}

// ---- closing texts of the listings -----------------------------------------------

// "[<count> <noun><plural> found]" with the plural ending optional; returns the
// characters it spans, 0 when text does not hold it.
size_t read_closing(const char* text, const char* noun, const char* plural, int32_t* count) {
    size_t p = 0;
    if (text[p++] != '[') return 0;
    uint32_t n = 0;
    if (!read_unsigned(text, &p, &n) || n > 0x7FFFFFFFu) return 0;
    if (text[p++] != ' ') return 0;
    const size_t noun_length = std::strlen(noun);
    if (std::strncmp(text + p, noun, noun_length) != 0) return 0;
    p += noun_length;
    const size_t plural_length = std::strlen(plural);
    if (std::strncmp(text + p, plural, plural_length) == 0) p += plural_length;
    static const char kFound[] = " found]";
    if (std::strncmp(text + p, kFound, sizeof kFound - 1) != 0) return 0;
    *count = static_cast<int32_t>(n);
    return p + sizeof kFound - 1;
}

size_t read_bind_closing(const char* text, int32_t* count) {
    return read_closing(text, "key binding match", "es", count);
}

size_t read_cvar_closing(const char* text, int32_t* count, CvarListingKind* kind) {
    size_t n = read_closing(text, "cvar match", "es", count);
    if (n) {
        *kind = CvarListingKind::search;
        return n;
    }
    n = read_closing(text, "user cvar", "s", count);
    if (n) {
        *kind = CvarListingKind::user;
        return n;
    }
    n = read_closing(text, "changed cvar", "s", count);
    if (n) *kind = CvarListingKind::changed;
    return n;
}

// ---- decoders by kind ------------------------------------------------------------

void decode_bind_listing(ClientMessage& out) {
    size_t pos = 0;
    BindEntry entry;
    while (next_bind_entry(out.text, &pos, &entry)) ++out.entries;
    skip_blanks(out.text, &pos);
    int32_t count = 0;
    if (read_bind_closing(out.text + pos, &count)) out.closing_count = count;
}

void decode_cvar_listing(ClientMessage& out) {
    size_t pos = 0;
    char name[256];
    while (next_cvar_entry(out.text, &pos, name, sizeof name)) ++out.entries;
    skip_blanks(out.text, &pos);
    int32_t count = 0;
    if (read_cvar_closing(out.text + pos, &count, &out.cvar_listing)) out.closing_count = count;
}

// 1 when the whole body consists of well-formed entries.
int decode_name_list(ClientMessage& out) {
    size_t pos = 0;
    NameEntry entry;
    while (next_name_entry(out.text, &pos, &entry)) ++out.entries;
    skip_blanks(out.text, &pos);
    return out.text[pos] == '\0';
}

// "<wanted> <loaded>" after "Ew " or "Fw ".
int decode_version_request(ClientMessage& out, const char* text) {
    if (text[1] != 'w' || text[2] != ' ') return 0;
    size_t pos = 3;
    if (!read_signed(text, &pos, &out.wanted_version)) return 0;
    if (text[pos++] != ' ') return 0;
    if (!read_signed(text, &pos, &out.loaded_version)) return 0;
    return text[pos] == '\0';
}

// "OUPD", the kind letter and the block to go on from, or "-1".  A client
// that never had a transfer name sends "OUPD" alone, which refuses.
int decode_transfer_reply(ClientMessage& out, const char* text) {
    static const char kWord[] = "UPD";
    if (std::strncmp(text + 1, kWord, sizeof kWord - 1) != 0) return 0;
    const char* rest = text + sizeof kWord;
    if (rest[0] == '\0') {
        out.transfer_kind = 0;
        out.transfer_block = -1;
        return 1;
    }
    out.transfer_kind = rest[0];
    size_t pos = 1;
    if (!read_signed(rest, &pos, &out.transfer_block) || rest[pos] != '\0') return 0;
    return out.transfer_block >= -1;
}

int decode_challenge_answer(ClientMessage& out, const char* body) {
    size_t pos = 0;
    if (!read_unsigned(body, &pos, &out.answer)) return 0;
    return body[pos] == '\0';
}

// "<name> <checksum> <size>" or "<name> NOT_FOUND".
int decode_file_answer(ClientMessage& out, const char* body) {
    static const char kNotFound[] = " NOT_FOUND";
    const size_t n = std::strlen(body);
    const size_t tail = sizeof kNotFound - 1;
    if (n > tail && std::strcmp(body + n - tail, kNotFound) == 0) {
        out.found = 0;
        copy_cut(out.name, sizeof out.name, body, n - tail);
        return 1;
    }
    const char* size_start = std::strrchr(body, ' ');
    if (!size_start || size_start == body) return 0;
    const char* checksum_start = size_start - 1;
    while (checksum_start > body && *checksum_start != ' ') --checksum_start;
    if (*checksum_start != ' ' || checksum_start == body) return 0;
    size_t pos = static_cast<size_t>(size_start + 1 - body);
    if (!read_signed(body, &pos, &out.size) || body[pos] != '\0') return 0;
    copy_cut(out.name, sizeof out.name, body, static_cast<size_t>(checksum_start - body));
    copy_cut(out.checksum, sizeof out.checksum, checksum_start + 1,
             static_cast<size_t>(size_start - checksum_start - 1));
    out.found = 1;
    return 1;
}

// "<name> = \"<value>\"", the name in double quotes when it holds a blank.
int decode_value_answer(ClientMessage& out, const char* body) {
    static const char kEquals[] = " = \"";
    const char* name_end = nullptr;
    const char* name_start = body;
    if (body[0] == '"') {
        name_start = body + 1;
        name_end = std::strchr(name_start, '"');
        if (!name_end || !starts_with(name_end + 1, kEquals)) return 0;
        copy_cut(out.name, sizeof out.name, name_start, static_cast<size_t>(name_end - name_start));
        name_end += 1;  // past the closing quote
    } else {
        name_end = std::strstr(body, kEquals);
        if (!name_end) return 0;
        copy_cut(out.name, sizeof out.name, body, static_cast<size_t>(name_end - body));
    }
    const char* value = name_end + sizeof kEquals - 1;
    const size_t n = std::strlen(value);
    if (n == 0 || value[n - 1] != '"') return 0;
    copy_cut(out.text, sizeof out.text, value, n - 1);
    return 1;
}

// "<lines>": the number of lines of the rule batch in progress counted.
int decode_rule_acknowledgement(ClientMessage& out, const char* body) {
    size_t pos = 0;
    if (!read_signed(body, &pos, &out.counted)) return 0;
    return body[pos] == '\0';
}

// The request texts: the tail after the letters, without the one blank that
// some requests put before it.
void take_tail(ClientMessage& out, const char* tail, bool skip_blank) {
    if (skip_blank && tail[0] == ' ') ++tail;
    copy_cut(out.text, sizeof out.text, tail);
}

int decode_b_message(ClientMessage& out, const char* text) {
    out.sub = text[1];
    const char* body = text[1] ? text + 2 : text + 1;
    switch (out.sub) {
        case qv::proto::kReplyChallenge:
            out.kind = ClientKind::challenge_answer;
            return decode_challenge_answer(out, body);
        case qv::proto::kReplyFile:
            out.kind = ClientKind::file_answer;
            return decode_file_answer(out, body);
        case 'D':
            out.kind = ClientKind::player_list;
            take_tail(out, body, true);
            return 1;
        case 'B':
            out.kind = ClientKind::cvar_value_request;
            take_tail(out, body, false);
            return 1;
        case 'C':
            out.kind = ClientKind::rule_acknowledgement;
            return decode_rule_acknowledgement(out, body);
        case 'T':
            out.kind = ClientKind::list_request;
            take_tail(out, body, false);
            return 1;
        case 'J':
            out.kind = ClientKind::power_request;
            take_tail(out, body, true);
            return 1;
        case 'R':
            out.kind = ClientKind::keyword_request;
            take_tail(out, body, true);
            return 1;
        default:
            return 0;
    }
}

int decode_announcement(ClientMessage& out, const char* bytes, int32_t length) {
    if (length < 5) return 0;
    out.token = qv::proto::get_le32(reinterpret_cast<const uint8_t*>(bytes + 1));
    const char* guid = bytes + 5;
    const size_t room = static_cast<size_t>(length - 5);
    size_t n = 0;
    while (n < room && guid[n] != '\0') ++n;
    copy_cut(out.text, sizeof out.text, guid, n);
    out.kind = ClientKind::announcement;
    return 1;
}

// Sorts out the kind from the letters and decodes the body; 0 when the
// message is unknown or malformed.
int decode_by_letter(ClientMessage& out, const char* text) {
    switch (out.letter) {
        case 'D': {
            char ack[32];
            std::snprintf(ack, sizeof ack, qv::proto::kAcknowledgementFormatPlain, 'D', 'w');
            out.kind = ClientKind::acknowledgement;
            return std::strcmp(text, ack) == 0;
        }
        case 'E':
            out.kind = ClientKind::agent_request;
            return decode_version_request(out, text);
        case 'F':
            out.kind = ClientKind::client_request;
            return decode_version_request(out, text);
        case qv::proto::kMsgTransferReply:
            out.kind = ClientKind::transfer_reply;
            return decode_transfer_reply(out, text);
        case qv::proto::kReplyBindListing: {
            copy_cut(out.text, sizeof out.text, text + 1);
            if (starts_with_nocase(out.text, "qv_ypg_")) {
                out.kind = ClientKind::forwarded_line;
            } else {
                out.kind = ClientKind::bind_listing;
                decode_bind_listing(out);
            }
            return 1;
        }
        case qv::proto::kReplyCvarListing:
            copy_cut(out.text, sizeof out.text, text + 1);
            out.kind = ClientKind::cvar_listing;
            decode_cvar_listing(out);
            return 1;
        case 'R':
            copy_cut(out.text, sizeof out.text, text + 1);
            out.kind = ClientKind::name_list;
            return decode_name_list(out);
        case 'M':
        case 'L':
            out.kind = ClientKind::value_answer;
            return decode_value_answer(out, text + 1);
        case qv::proto::kReplyQuery:
            return decode_b_message(out, text);
        case 'U':
            out.kind = ClientKind::kick_vote;
            take_tail(out, text + 1, false);
            return 1;
        case 'V':
            out.kind = ClientKind::remote_command;
            take_tail(out, text + 1, false);
            return 1;
        default:
            return 0;
    }
}

void reset_message(ClientMessage& out) {
    std::memset(&out, 0, sizeof out);
    out.kind = ClientKind::unknown;
    out.closing_count = -1;
}

}  // namespace

int decode_client_message(const char* bytes, int32_t length, ClientMessage& out) {
    reset_message(out);
    if (!bytes || length <= 0) return 0;
    if (length > kMaxMessage) length = kMaxMessage;
    out.letter = bytes[0];
    if (out.letter == qv::proto::kMsgTokenAnnouncement) {
        if (decode_announcement(out, bytes, length)) return 1;
        reset_message(out);
        out.letter = qv::proto::kMsgTokenAnnouncement;
        return 0;
    }

    // Every other message is text up to its first zero byte.
    char text[kMaxMessage + 1];
    size_t n = 0;
    while (n < static_cast<size_t>(length) && bytes[n] != '\0') ++n;
    copy_cut(text, sizeof text, bytes, n);

    if (decode_by_letter(out, text)) return 1;
    const char letter = out.letter;
    reset_message(out);
    out.letter = letter;
    copy_cut(out.text, sizeof out.text, text);
    make_printable(out.text);
    return 0;
}

const char* client_kind_name(ClientKind kind) {
    switch (kind) {
        case ClientKind::unknown: return "unknown message";
        case ClientKind::announcement: return "announcement";
        case ClientKind::acknowledgement: return "acknowledgement";
        case ClientKind::agent_request: return "agent module request";
        case ClientKind::client_request: return "client module request";
        case ClientKind::bind_listing: return "key binding listing";
        case ClientKind::forwarded_line: return "forwarded line";
        case ClientKind::cvar_listing: return "cvar listing";
        case ClientKind::value_answer: return "value answer";
        case ClientKind::challenge_answer: return "challenge answer";
        case ClientKind::file_answer: return "file answer";
        case ClientKind::name_list: return "registered names";
        case ClientKind::player_list: return "player list request";
        case ClientKind::cvar_value_request: return "cvar value request";
        case ClientKind::list_request: return "list request";
        case ClientKind::power_request: return "power request";
        case ClientKind::keyword_request: return "keyword request";
        case ClientKind::kick_vote: return "kick vote";
        case ClientKind::remote_command: return "remote command";
        case ClientKind::rule_acknowledgement: return "rule acknowledgement";
        case ClientKind::transfer_reply: return "transfer reply";
    }
    return "?";
}

void describe_client_message(const ClientMessage& m, char* out, size_t cap) {
    if (!out || cap == 0) return;
    const char* what = client_kind_name(m.kind);
    switch (m.kind) {
        case ClientKind::announcement:
            std::snprintf(out, cap, "%s: token %08lX, guid %s", what, static_cast<unsigned long>(m.token), m.text);
            break;
        case ClientKind::acknowledgement:
            std::snprintf(out, cap, "%s of the control message", what);
            break;
        case ClientKind::agent_request:
        case ClientKind::client_request:
            std::snprintf(out, cap, "%s: wants version %ld, has %ld", what, static_cast<long>(m.wanted_version),
                          static_cast<long>(m.loaded_version));
            break;
        case ClientKind::bind_listing:
        case ClientKind::cvar_listing: {
            const char* sort = "";
            if (m.kind == ClientKind::cvar_listing) {
                sort = m.cvar_listing == CvarListingKind::search    ? "search "
                       : m.cvar_listing == CvarListingKind::user    ? "user "
                       : m.cvar_listing == CvarListingKind::changed ? "changed "
                                                                    : "";
            }
            if (m.closing_count >= 0)
                std::snprintf(out, cap, "%s%s: %ld shown, %ld found: %s", sort, what, static_cast<long>(m.entries),
                              static_cast<long>(m.closing_count), m.text);
            else
                std::snprintf(out, cap, "%s%s: %ld shown, no closing count: %s", sort, what,
                              static_cast<long>(m.entries), m.text);
            break;
        }
        case ClientKind::value_answer:
            std::snprintf(out, cap, "%s (%c): %s = \"%s\"", what, m.letter, m.name, m.text);
            break;
        case ClientKind::challenge_answer:
            std::snprintf(out, cap, "%s: %lu", what, static_cast<unsigned long>(m.answer));
            break;
        case ClientKind::rule_acknowledgement:
            std::snprintf(out, cap, "%s: %ld line%s counted", what, static_cast<long>(m.counted),
                          m.counted == 1 ? "" : "s");
            break;
        case ClientKind::file_answer:
            if (m.found)
                std::snprintf(out, cap, "%s: %s checksum %s size %ld", what, m.name, m.checksum,
                              static_cast<long>(m.size));
            else
                std::snprintf(out, cap, "%s: %s NOT_FOUND", what, m.name);
            break;
        case ClientKind::name_list:
            std::snprintf(out, cap, "%s: %ld: %s", what, static_cast<long>(m.entries), m.text);
            break;
        case ClientKind::transfer_reply:
            if (m.transfer_block < 0)
                std::snprintf(out, cap, "%s: kind %c refused", what, m.transfer_kind ? m.transfer_kind : '-');
            else
                std::snprintf(out, cap, "%s: kind %c, send again from block %ld", what, m.transfer_kind,
                              static_cast<long>(m.transfer_block));
            break;
        default:
            std::snprintf(out, cap, "%s: %s", what, m.text);
            break;
    }
    make_printable(out);
}

// ---- entries of listings --------------------------------------------------------

int next_bind_entry(const char* body, size_t* pos, BindEntry* out) {
    size_t p = *pos;
    skip_blanks(body, &p);
    if (body[p] != '[') return 0;
    int32_t count = 0;
    if (read_bind_closing(body + p, &count)) return 0;
    const char* key = body + p + 1;
    const char* equals = std::strstr(key, " = ");
    if (!equals) return 0;
    const char* command = equals + 3;
    // The command ends at the bracket that is followed by the next entry or
    // by the end; a listing cut at its length limit ends without one.
    size_t q = 0;
    size_t end = 0;
    bool closed = false;
    for (; command[q]; ++q) {
        if (command[q] != ']') continue;
        const char after = command[q + 1];
        if (after == '\0' || (after == ' ' && (command[q + 2] == '[' || command[q + 2] == '\0'))) {
            end = q;
            closed = true;
            break;
        }
    }
    if (!closed) end = q;
    copy_cut(out->key, sizeof out->key, key, static_cast<size_t>(equals - key));
    copy_cut(out->command, sizeof out->command, command, end);
    *pos = static_cast<size_t>(command - body) + end + (closed ? 1 : 0);
    return 1;
}

int next_cvar_entry(const char* body, size_t* pos, char* name, size_t name_cap) {
    size_t p = *pos;
    skip_blanks(body, &p);
    if (body[p] != '"') return 0;
    const char* start = body + p + 1;
    const char* end = std::strchr(start, '"');
    if (!end) return 0;
    copy_cut(name, name_cap, start, static_cast<size_t>(end - start));
    *pos = static_cast<size_t>(end + 1 - body);
    return 1;
}

int next_name_entry(const char* body, size_t* pos, NameEntry* out) {
    size_t p = *pos;
    skip_blanks(body, &p);
    if (body[p] != '"') return 0;
    const char* match = body + p + 1;
    const char* match_end = std::strchr(match, '"');
    if (!match_end || match_end[1] != ' ' || match_end[2] != '"') return 0;
    const char* digest = match_end + 3;
    const char* digest_end = std::strchr(digest, '"');
    if (!digest_end || digest_end[1] != ' ') return 0;
    p = static_cast<size_t>(digest_end + 2 - body);
    uint32_t kind = 0;
    if (!read_unsigned(body, &p, &kind) || (kind != 1 && kind != 2)) return 0;
    if (body[p] != ' ' && body[p] != '\0') return 0;
    copy_cut(out->match, sizeof out->match, match, static_cast<size_t>(match_end - match));
    copy_cut(out->digest, sizeof out->digest, digest, static_cast<size_t>(digest_end - digest));
    out->kind = static_cast<int32_t>(kind);
    *pos = p;
    return 1;
}

}  // namespace qvsrv

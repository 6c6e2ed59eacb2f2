// server/screenshot_receiver.cpp -- screenshot requests, reassembly of the
// uploads, restarts, checks and the saved files with their index page.
#include "server/screenshot_receiver.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "server/digest.h"
#include "server/text.h"

namespace qvsrv {

namespace {

constexpr int32_t kAskedNothing = -1;
constexpr int32_t kAskedAnnouncement = -2;
constexpr uint32_t kPieceSize = qv::proto::kScreenshotPieceSize;
constexpr int32_t kPieceHeader = qv::proto::kScreenshotPieceHeaderSize;
constexpr size_t kSafeNameLength = 64;
constexpr uint32_t kFileNameTries = 10000;
const char kIndexName[] = "index.html";
const char kRequestCloser[] = ".";  // the word after the given options
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

void format_line(char* out, size_t cap, const char* format, ...) __attribute__((format(printf, 3, 4)));
void format_line(char* out, size_t cap, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, cap, format, args);
    va_end(args);
    if (n < 0 && cap > 0) out[0] = '\0';
}

const char* or_dash(const char* text) { return text && text[0] ? text : "-"; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool is_letter(char c) { return c >= 'A' && c <= 'Z'; }

bool recently_asked(const ShotUpload& u, uint32_t now) {
    return u.asked_from != kAskedNothing && now - u.asked_at < kShotRestartWaitMs;
}

void release_buffers(ShotUpload& u) {
    std::free(u.data);
    std::free(u.have);
    u.data = nullptr;
    u.have = nullptr;
}

void clear_upload(ShotUpload& u) {
    release_buffers(u);
    std::memset(&u, 0, sizeof u);
    u.asked_from = kAskedNothing;
}

ShotUpload* find_upload(ShotReceiver& r, char letter) {
    for (ShotUpload& u : r.uploads)
        if (u.state != ShotState::free && u.letter == letter) return &u;
    return nullptr;
}

// A slot for a new letter: a free one, else the one that finished longest
// ago, else the upload that has been silent longest (abandoned).
ShotUpload& slot_for_new_letter(ShotReceiver& r, bool* abandoned) {
    *abandoned = false;
    for (ShotUpload& u : r.uploads)
        if (u.state == ShotState::free) return u;
    ShotUpload* best = nullptr;
    for (ShotUpload& u : r.uploads)
        if ((u.state == ShotState::done || u.state == ShotState::failed) &&
            (!best || u.last_activity - best->last_activity > 0x80000000u))
            best = &u;
    if (best) return *best;
    best = &r.uploads[0];
    for (ShotUpload& u : r.uploads)
        if (u.last_activity - best->last_activity > 0x80000000u) best = &u;
    *abandoned = true;
    return *best;
}

// Sends a restart from `from` (kAskedAnnouncement: everything) while the
// client still follows restarts for this upload.
bool ask(ShotUpload& u, int32_t from, uint32_t now, ShotOutcome& out) {
    if (u.restarts >= kShotRestartBudget) return false;
    ++u.restarts;
    u.asked_from = from;
    u.asked_at = now;
    build_upload_restart(out.message, u.letter, from < 0 ? -1 : from);
    out.reply = 1;
    out.event = ShotEvent::restart;
    return true;
}

// The request whose image name the client would give this upload.
bool take_matching_request(ShotReceiver& r, const char* name, uint32_t* number) {
    for (int32_t i = 0; i < r.request_count; ++i) {
        char expected[64];
        format_line(expected, sizeof expected, qv::proto::kScreenshotImageNameFormatPlain,
                    static_cast<int>(r.requests[i].number));
        if (std::strcmp(expected, name) != 0) continue;
        *number = r.requests[i].number;
        std::memmove(&r.requests[i], &r.requests[i + 1],
                     sizeof(ShotRequest) * static_cast<size_t>(r.request_count - i - 1));
        --r.request_count;
        return true;
    }
    return false;
}

// ---- saving -------------------------------------------------------------------------

// The file name part that the client suggested, made safe to use as a path:
// letters, digits, '.', '-' and '_' only, no leading dot, ending in ".png".
void safe_file_name(const char* suggested, char* out, size_t cap) {
    char name[kSafeNameLength + 5];
    size_t n = 0;
    for (size_t i = 0; suggested[i] && n < kSafeNameLength; ++i) {
        const char c = suggested[i];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || (c == '.' && n > 0);
        if (keep) name[n++] = c;
    }
    name[n] = '\0';
    if (n == 0) copy_cut(name, sizeof name, "screenshot");
    n = std::strlen(name);
    const bool png = n >= 4 && (std::strcmp(name + n - 4, ".png") == 0 || std::strcmp(name + n - 4, ".PNG") == 0);
    if (!png) std::strcat(name, ".png");
    copy_cut(out, cap, name);
}

bool file_exists(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool write_file(const char* path, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool wrote = std::fwrite(data, 1, n, f) == n;
    const bool closed = std::fclose(f) == 0;
    return wrote && closed;
}

// Text for an HTML page: the characters with a meaning there as entities.
void html_text(const char* text, char* out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; text[i] && n + 7 < cap; ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '"': entity = "&quot;"; break;
            default: break;
        }
        if (entity) {
            const size_t e = std::strlen(entity);
            std::memcpy(out + n, entity, e);
            n += e;
        } else {
            out[n++] = text[i];
        }
    }
    if (cap > 0) out[n < cap ? n : cap - 1] = '\0';
}

// Width and height from the PNG header; false when the file has none.
bool png_size(const uint8_t* data, uint32_t n, uint32_t* width, uint32_t* height) {
    static const uint8_t kSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (n < 33 || std::memcmp(data, kSignature, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
    *width = qv::proto::get_be32(data + 16);
    *height = qv::proto::get_be32(data + 20);
    return true;
}

// One entry of the index page; the page gets its head when it is new.
bool append_index(const ShotReceiver& r, const char* file_name, const ShotUpload& u, const char* size_text,
                  const char* digest, const char* client, const char* when) {
    char path[768];
    format_line(path, sizeof path, "%s%c%s", r.directory, kPathSeparator, kIndexName);
    const bool fresh = !file_exists(path);
    FILE* f = std::fopen(path, "ab");
    if (!f) return false;
    if (fresh)
        std::fputs("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Screenshots</title></head>\n"
                   "<body>\n<h1>Screenshots received</h1>\n",
                   f);
    char request[32];
    if (u.request_known)
        format_line(request, sizeof request, "request %lu", static_cast<unsigned long>(u.request_number));
    else
        copy_cut(request, sizeof request, "no known request");
    char from[192], at[192];
    html_text(or_dash(client), from, sizeof from);
    html_text(or_dash(when), at, sizeof at);
    std::fprintf(f,
                 "<p><a href=\"%s\"><img src=\"%s\" alt=\"%s\"></a><br>\n%s: %s, %s, %lu bytes, MD5 %s, from %s, "
                 "%s</p>\n",
                 file_name, file_name, file_name, file_name, request, size_text,
                 static_cast<unsigned long>(u.announced.length), digest, from, at);
    return std::fclose(f) == 0;
}

// The upload is complete and checked: saves it and its index entry.
void save_upload(ShotReceiver& r, ShotUpload& u, const char* client, const char* when, ShotOutcome& out) {
    char digest[33];
    md5_hex(u.announced.digest, digest);
    char size_text[48];
    if (png_size(u.data, u.announced.length, &out.width, &out.height))
        format_line(size_text, sizeof size_text, "%lu x %lu", static_cast<unsigned long>(out.width),
                    static_cast<unsigned long>(out.height));
    else
        copy_cut(size_text, sizeof size_text, "not a PNG file");

    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(r.directory), ec);
    char safe[kSafeNameLength + 8];
    safe_file_name(u.announced.name, safe, sizeof safe);
    char file_name[kSafeNameLength + 24];
    bool named = false;
    for (uint32_t tries = 0; tries < kFileNameTries && !named; ++tries) {
        format_line(file_name, sizeof file_name, "%04lu_%s", static_cast<unsigned long>(r.file_serial++), safe);
        format_line(out.path, sizeof out.path, "%s%c%s", r.directory, kPathSeparator, file_name);
        named = !file_exists(out.path);
    }
    if (!named || !write_file(out.path, u.data, u.announced.length)) {
        out.event = ShotEvent::not_saved;
        format_line(out.line, sizeof out.line, "screenshot %c complete (%s, MD5 %s) but it cannot be saved in %s",
                    u.letter, size_text, digest, r.directory);
        out.path[0] = '\0';
        return;
    }
    ++r.saved;
    const bool indexed = append_index(r, file_name, u, size_text, digest, client, when);
    out.event = ShotEvent::saved;
    char request[32];
    if (u.request_known)
        format_line(request, sizeof request, "request %lu", static_cast<unsigned long>(u.request_number));
    else
        copy_cut(request, sizeof request, "no known request");
    format_line(out.line, sizeof out.line, "screenshot saved to %s (%s, %s, %lu bytes, MD5 %s)%s", out.path, request,
                size_text, static_cast<unsigned long>(u.announced.length), digest,
                indexed ? "" : "; the index page cannot be written");
}

// ---- messages ---------------------------------------------------------------------------

void take_announcement(ShotReceiver& r, const ShotAnnouncement& a, uint32_t now, ShotOutcome& out) {
    out.letter = a.letter;
    if (a.length == 0 || a.length > kMaxShotLength) {
        out.event = ShotEvent::refused;
        format_line(out.line, sizeof out.line, "screenshot %c announces %lu bytes: refused", a.letter,
                    static_cast<unsigned long>(a.length));
        return;
    }
    ShotUpload* u = find_upload(r, a.letter);
    const bool same = u && (u->state == ShotState::receiving || u->state == ShotState::done) &&
                      u->announced.length == a.length && std::memcmp(u->announced.digest, a.digest, 16) == 0;
    if (same) {
        // The client announces again after a restart from the beginning,
        // once per pass until it has sent the first piece.
        u->last_activity = now;
        if (u->asked_from == kAskedAnnouncement) u->asked_from = kAskedNothing;
        if (u->state == ShotState::done) return;  // event none: already saved
        out.event = ShotEvent::announced;
        format_line(out.line, sizeof out.line, "screenshot %c announced again (%lu of %lu pieces held)", a.letter,
                    static_cast<unsigned long>(u->received), static_cast<unsigned long>(u->pieces));
        return;
    }

    int32_t restarts = 0;
    bool replaced_incomplete = false;
    if (u) {
        // A new job under a letter in use (letters come round again), or
        // the announcement that pieces were waiting for.
        replaced_incomplete = u->state == ShotState::receiving;
        if (u->state == ShotState::announcement_wanted) restarts = u->restarts;
    } else {
        bool abandoned = false;
        u = &slot_for_new_letter(r, &abandoned);
        replaced_incomplete = abandoned;
    }
    clear_upload(*u);
    u->letter = a.letter;
    u->announced = a;
    u->restarts = restarts;
    u->pieces = (a.length + kPieceSize - 1) / kPieceSize;
    u->data = static_cast<uint8_t*>(std::malloc(a.length));
    u->have = static_cast<uint8_t*>(std::calloc(u->pieces, 1));
    if (!u->data || !u->have) {
        clear_upload(*u);
        out.event = ShotEvent::refused;
        format_line(out.line, sizeof out.line, "screenshot %c of %lu bytes: no memory to hold it", a.letter,
                    static_cast<unsigned long>(a.length));
        return;
    }
    u->state = ShotState::receiving;
    u->started_at = now;
    u->last_activity = now;
    u->request_known = take_matching_request(r, a.name, &u->request_number) ? 1 : 0;
    out.event = ShotEvent::announced;
    out.request_number = u->request_number;
    char digest[33];
    md5_hex(a.digest, digest);
    char request[32];
    if (u->request_known)
        format_line(request, sizeof request, "request %lu", static_cast<unsigned long>(u->request_number));
    else
        copy_cut(request, sizeof request, "no known request");
    format_line(out.line, sizeof out.line, "screenshot %c announced: %s, %lu bytes in %lu pieces, MD5 %s (%s)%s",
                a.letter, a.name, static_cast<unsigned long>(a.length), static_cast<unsigned long>(u->pieces), digest,
                request, replaced_incomplete ? "; an incomplete upload was given up for it" : "");
}

void check_complete(ShotReceiver& r, ShotUpload& u, uint32_t now, const char* client, const char* when,
                    ShotOutcome& out) {
    uint8_t digest[16];
    md5_of(u.data, u.announced.length, digest);
    out.request_number = u.request_number;
    if (std::memcmp(digest, u.announced.digest, sizeof digest) == 0) {
        save_upload(r, u, client, when, out);
        u.state = ShotState::done;
        release_buffers(u);
        return;
    }
    // Every piece had its announced size, so the data is damaged: all of
    // it again.
    std::memset(u.have, 0, u.pieces);
    u.received = 0;
    char got[33], want[33];
    md5_hex(digest, got);
    md5_hex(u.announced.digest, want);
    if (ask(u, kAskedAnnouncement, now, out)) {
        out.event = ShotEvent::bad_digest;
        format_line(out.line, sizeof out.line, "screenshot %c: MD5 %s does not match the announced %s; asked again",
                    u.letter, got, want);
        return;
    }
    u.state = ShotState::failed;
    release_buffers(u);
    out.event = ShotEvent::abandoned;
    format_line(out.line, sizeof out.line, "screenshot %c: MD5 %s does not match the announced %s; given up",
                u.letter, got, want);
}

void take_piece(ShotReceiver& r, const Message& m, uint32_t now, const char* client, const char* when,
                ShotOutcome& out) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(m.bytes);
    if (m.length < kPieceHeader || !is_letter(m.bytes[3])) {
        out.event = ShotEvent::refused;
        format_line(out.line, sizeof out.line, "screenshot piece of %ld bytes without an id letter: refused",
                    static_cast<long>(m.length));
        return;
    }
    const char letter = m.bytes[3];
    const uint32_t number = qv::proto::get_be16(bytes + 1);
    const uint32_t size = static_cast<uint32_t>(m.length - kPieceHeader);
    out.letter = letter;
    ShotUpload* u = find_upload(r, letter);
    if (!u) {
        bool abandoned = false;
        u = &slot_for_new_letter(r, &abandoned);
        clear_upload(*u);
        u->letter = letter;
        u->state = ShotState::announcement_wanted;
        u->started_at = now;
    }
    u->last_activity = now;
    switch (u->state) {
        case ShotState::announcement_wanted:
            if (!recently_asked(*u, now) && ask(*u, kAskedAnnouncement, now, out))
                format_line(out.line, sizeof out.line, "screenshot %c: piece %lu without an announcement; asked for it",
                            letter, static_cast<unsigned long>(number));
            return;
        case ShotState::receiving:
            break;
        default:
            return;  // saved or given up: late pieces change nothing
    }

    const uint64_t offset = static_cast<uint64_t>(number) * kPieceSize;
    const uint32_t expected = number < u->pieces
                                  ? (u->announced.length - static_cast<uint32_t>(offset) < kPieceSize
                                         ? u->announced.length - static_cast<uint32_t>(offset)
                                         : kPieceSize)
                                  : 0;
    if (number >= u->pieces || size != expected) {
        out.event = ShotEvent::refused;
        format_line(out.line, sizeof out.line,
                    "screenshot %c: piece %lu with %lu bytes does not fit %lu bytes in %lu pieces: refused", letter,
                    static_cast<unsigned long>(number), static_cast<unsigned long>(size),
                    static_cast<unsigned long>(u->announced.length), static_cast<unsigned long>(u->pieces));
        return;
    }
    if (!u->have[number]) {
        std::memcpy(u->data + offset, bytes + kPieceHeader, size);
        u->have[number] = 1;
        ++u->received;
    }
    if (u->asked_from >= 0 && u->have[u->asked_from]) u->asked_from = kAskedNothing;
    if (u->received == u->pieces) {
        check_complete(r, *u, now, client, when, out);
        return;
    }
    const uint32_t missing = shot_first_missing(*u);
    if (missing < number && !recently_asked(*u, now) && ask(*u, static_cast<int32_t>(missing), now, out)) {
        format_line(out.line, sizeof out.line, "screenshot %c: piece %lu came before piece %lu; asked from %lu",
                    letter, static_cast<unsigned long>(number), static_cast<unsigned long>(missing),
                    static_cast<unsigned long>(missing));
        return;
    }
    out.event = ShotEvent::piece;
    format_line(out.line, sizeof out.line, "screenshot %c: piece %lu (%lu of %lu held)", letter,
                static_cast<unsigned long>(number), static_cast<unsigned long>(u->received),
                static_cast<unsigned long>(u->pieces));
}

}  // namespace

// ---- requests -----------------------------------------------------------------------------

uint32_t next_request_number(uint32_t from, uint32_t key) {
    uint32_t n = from;
    // At least every other run of divisor numbers passes, so the search is
    // short; it is bounded all the same.
    for (uint32_t tries = 0; tries <= kLargestRequestNumber; ++tries) {
        if (n < 1 || n > kLargestRequestNumber) n = 1;
        if (qv::proto::request_number_passes(n, key)) return n;
        ++n;
    }
    return 1;
}

void build_screenshot_request(Message& m, uint32_t delay_seconds, uint32_t number, const ShotOptions& options) {
    char text[kMaxMessage + 1];
    int used = std::snprintf(text, sizeof text, "%c%lu %lu", qv::proto::kMsgScreenshotRequest, static_cast<unsigned long>(delay_seconds),
                             static_cast<unsigned long>(number));
    const int32_t count = options.count < 0 ? 0 : options.count > 5 ? 5 : options.count;
    for (int32_t i = 0; i < count && used > 0 && used < static_cast<int>(sizeof text); ++i)
        used += std::snprintf(text + used, sizeof text - static_cast<size_t>(used), " %ld",
                              static_cast<long>(options.values[i]));
    if (count > 0 && used > 0 && used < static_cast<int>(sizeof text))
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), " %s", kRequestCloser);
    format_message(m, "%s", text);
}

void build_upload_restart(Message& m, char letter, int32_t from_piece) {
    if (from_piece < 0)
        format_message(m, "%c%s%c-", qv::proto::kMsgUploadRestart, qv::proto::kUploadRestartPrefix, letter);
    else
        format_message(m, "%c%s%c%ld", qv::proto::kMsgUploadRestart, qv::proto::kUploadRestartPrefix, letter,
                       static_cast<long>(from_piece));
}

// ---- messages from the client -------------------------------------------------------------

int parse_shot_announcement(const char* bytes, int32_t length, ShotAnnouncement& out) {
    std::memset(&out, 0, sizeof out);
    if (!bytes || length < 1 || bytes[0] != qv::proto::kScreenshotAnnouncementLetter) return 0;
    // Text up to the first zero byte, never past the length.
    char text[kMaxMessage + 1];
    int32_t n = 0;
    while (n < length && n < kMaxMessage && bytes[n] != '\0') {
        text[n] = bytes[n];
        ++n;
    }
    text[n] = '\0';
    int32_t p = 1;
    uint64_t value = 0;
    if (text[p] < '0' || text[p] > '9') return 0;
    while (text[p] >= '0' && text[p] <= '9') {
        value = value * 10 + static_cast<uint64_t>(text[p] - '0');
        if (value > 0xFFFFFFFFull) return 0;
        ++p;
    }
    if (text[p++] != ' ') return 0;
    for (int i = 0; i < 16; ++i) {
        const int high = hex_value(text[p]);
        const int low = high < 0 ? -1 : hex_value(text[p + 1]);
        if (low < 0) return 0;
        out.digest[i] = static_cast<uint8_t>(high << 4 | low);
        p += 2;
    }
    if (text[p++] != ' ' || !is_letter(text[p])) return 0;
    out.length = static_cast<uint32_t>(value);
    out.letter = text[p];
    copy_cut(out.name, sizeof out.name, text + p + 1);
    // The name reaches the admin's terminal: no control characters.
    for (char* c = out.name; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '.';
    return 1;
}

bool is_screenshot_message(const Message& m) {
    return m.length > 0 && (m.bytes[0] == qv::proto::kScreenshotAnnouncementLetter ||
                            m.bytes[0] == qv::proto::kScreenshotPieceLetter);
}

// ---- the receiver ---------------------------------------------------------------------------

void shot_receiver_start(ShotReceiver& r, const char* directory, uint32_t first_number) {
    std::memset(&r, 0, sizeof r);
    copy_cut(r.directory, sizeof r.directory, directory && directory[0] ? directory : ".");
    r.next_number = first_number < 1 || first_number > kLargestRequestNumber ? 1 : first_number;
    for (ShotUpload& u : r.uploads) u.asked_from = kAskedNothing;
}

void shot_receiver_release(ShotReceiver& r) {
    for (ShotUpload& u : r.uploads) clear_upload(u);
}

uint32_t shot_new_request(ShotReceiver& r, uint32_t key, uint32_t delay_seconds, const ShotOptions& options,
                          uint32_t now, Message& out) {
    const uint32_t number = next_request_number(r.next_number, key);
    r.next_number = number >= kLargestRequestNumber ? 1 : number + 1;
    build_screenshot_request(out, delay_seconds, number, options);
    if (r.request_count == kMaxShotRequests) {
        std::memmove(&r.requests[0], &r.requests[1], sizeof(ShotRequest) * (kMaxShotRequests - 1));
        --r.request_count;
    }
    r.requests[r.request_count++] = ShotRequest{number, options, now};
    return number;
}

void shot_take_message(ShotReceiver& r, const Message& m, uint32_t now, const char* client, const char* when,
                       ShotOutcome& out) {
    std::memset(&out, 0, sizeof out);
    if (m.length > 0 && m.bytes[0] == qv::proto::kScreenshotAnnouncementLetter) {
        ShotAnnouncement a;
        if (!parse_shot_announcement(m.bytes, m.length, a)) {
            out.event = ShotEvent::refused;
            char shown[80];
            copy_cut(shown, sizeof shown, m.bytes);
            for (char* c = shown; *c; ++c)
                if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7F) *c = '.';
            format_line(out.line, sizeof out.line, "malformed screenshot announcement: %s", shown);
            return;
        }
        take_announcement(r, a, now, out);
        return;
    }
    if (m.length > 0 && m.bytes[0] == qv::proto::kScreenshotPieceLetter) {
        take_piece(r, m, now, client, when, out);
        return;
    }
    out.event = ShotEvent::refused;
    format_line(out.line, sizeof out.line, "not a screenshot message");
}

int shot_poll(ShotReceiver& r, uint32_t now, ShotOutcome& out) {
    std::memset(&out, 0, sizeof out);
    for (ShotUpload& u : r.uploads) {
        if (u.state != ShotState::receiving && u.state != ShotState::announcement_wanted) continue;
        out.letter = u.letter;
        if (now - u.last_activity >= kShotGiveUpMs) {
            format_line(out.line, sizeof out.line,
                        "screenshot %c: nothing for %lu s with %lu of %lu pieces held; given up",
                        u.letter, static_cast<unsigned long>(kShotGiveUpMs / 1000),
                        static_cast<unsigned long>(u.received), static_cast<unsigned long>(u.pieces));
            u.state = ShotState::failed;
            release_buffers(u);
            out.event = ShotEvent::abandoned;
            return 1;
        }
        if (recently_asked(u, now)) continue;
        if (u.state == ShotState::announcement_wanted) {
            if (ask(u, kAskedAnnouncement, now, out)) {
                format_line(out.line, sizeof out.line, "screenshot %c: still no announcement; asked again", u.letter);
                return 1;
            }
            continue;
        }
        if (now - u.last_activity < kShotSilenceMs) continue;
        const uint32_t missing = shot_first_missing(u);
        if (ask(u, static_cast<int32_t>(missing), now, out)) {
            format_line(out.line, sizeof out.line, "screenshot %c: no piece for %lu ms; asked from piece %lu",
                        u.letter, static_cast<unsigned long>(now - u.last_activity),
                        static_cast<unsigned long>(missing));
            return 1;
        }
    }
    std::memset(&out, 0, sizeof out);
    return 0;
}

const ShotUpload* shot_find_upload(const ShotReceiver& r, char letter) {
    for (const ShotUpload& u : r.uploads)
        if (u.state != ShotState::free && u.letter == letter) return &u;
    return nullptr;
}

uint32_t shot_first_missing(const ShotUpload& u) {
    if (!u.have) return u.pieces;
    for (uint32_t i = 0; i < u.pieces; ++i)
        if (!u.have[i]) return i;
    return u.pieces;
}

}  // namespace qvsrv

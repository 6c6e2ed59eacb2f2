// features/commands/regnames.cpp -- registered player names.
//
// The list lives in the FLRN record list; slots are numbered from 1 and a
// deleted slot stays in place (empty match text) until the next load clears
// the list.  The file is plain ("QV_REGNAMES\r\n" and one quoted line per
// name) or, with qv_RegNamePw set, the same bytes after a header of the
// key's MD5 digits, all XOR-combined with the key.  The server only ever
// receives the password's seeded digest, never the password.
#include "features/commands/regnames.h"

#include <cstring>

#include "base/settings.h"
#include "base/console.h"
#include "base/game_vars.h"
#include "base/record_lists.h"
#include "base/platform/platform.h"
#include "protocol/constants.h"
#include "features/serverlink/framing.h"
#include "base/util/arglist.h"
#include "base/platform/file.h"
#include "base/seeded_md5.h"
#include "base/util/memory.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr char kPlainHeader[] = "QV_REGNAMES\r\n";
constexpr size_t kPlainHeaderLength = sizeof kPlainHeader - 1;
constexpr size_t kKeyHeaderLength = 32;
constexpr size_t kNameListSize = 1024;
constexpr uint8_t kFull = 1;
constexpr uint8_t kPartial = 2;

RecordList& names() { return record_lists().reg_names; }

RegisteredName* slot_record(int32_t index) { return static_cast<RegisteredName*>(list_at(names(), index)); }

const char* kind_word(uint8_t kind) { return kind == kFull ? "Full" : "Partial"; }

// Copies text without leading and trailing spaces and tabs.
void trimmed(char* out, size_t size, const char* text) {
    const char* start = text ? text : "";
    while (*start == ' ' || *start == '\t') ++start;
    size_t n = std::strlen(start);
    while (n > 0 && (start[n - 1] == ' ' || start[n - 1] == '\t')) --n;
    if (n >= size) n = size - 1;
    std::memcpy(out, start, n);
    out[n] = '\0';
}

void masked(char* out, size_t size, const char* text) {
    size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memset(out, '*', n);
    out[n] = '\0';
}

// XOR with the key, the key position running on across calls.
struct Cipher {
    const char* key;
    size_t length;
    size_t position;
};

Cipher make_cipher() {
    const char* key = settings().regname_key;
    return Cipher{key, std::strlen(key), 0};
}

void apply(Cipher& c, char* bytes, size_t n) {
    if (c.length == 0) return;
    for (size_t i = 0; i < n; ++i, ++c.position) bytes[i] = static_cast<char>(bytes[i] ^ c.key[c.position % c.length]);
}

void key_digest(char out[33]) {
    Md5Digest digest;
    const char* key = settings().regname_key;
    md5_digest(digest, key, std::strlen(key), 0);
    copy_cut(out, 33, digest.hex);
}

const char* names_file_path() { return client_path(settings().regname_file); }

// Adds the records of the words in text (terminated), three words a record;
// false when the list could not take one of them.
bool add_words(QvGameContext* ctx, char* text) {
    bool all = true;
    char* cursor = text;
    for (;;) {
        ArgList args;
        args_parse(args, cursor, true);
        if (args.count == 0) break;
        const bool full_group = args.count == kMaxArgs;
        // A full group leaves its hundredth word for the next group.
        const int32_t used = full_group ? kMaxArgs - 1 : args.count;
        for (int32_t w = 0; w < used; w += 3)
            all = AddRegisteredName(ctx, args_get(args, w), args_get(args, w + 1), args_get(args, w + 2), false) && all;
        if (!full_group) break;
        char* next = args.start[kMaxArgs - 2] + args.length[kMaxArgs - 2];
        if (args.saved[kMaxArgs - 2] != '\0') ++next;
        args_release(args);
        cursor = next;
    }
    return all;
}

}  // namespace

bool AddRegisteredName(QvGameContext* ctx, const char* match, const char* password, const char* kind, bool save) {
    char given_match[1024];
    char given_password[1024];
    trimmed(given_match, sizeof given_match, match);
    trimmed(given_password, sizeof given_password, password);
    if (given_match[0] == '\0' || given_password[0] == '\0') {
        char hidden[1024];
        masked(hidden, sizeof hidden, given_password);
        ConsolePrint(ctx, 0, "Invalid / Blank Match Text (%s) and/or Password (%s)", given_match, hidden);
        return true;
    }
    RegisteredName record{};
    copy_cut(record.match, given_match);
    copy_cut(record.password, given_password);
    Md5Digest digest;
    md5_digest(digest, record.password, std::strlen(record.password), proto::kPasswordDigestSeed);
    copy_cut(record.digest, digest.hex);
    record.kind = equals_nocase(kind, "Full") ? kFull : kPartial;
    if (!list_append(names(), &record)) {
        ConsolePrint(ctx, 0, "Error: could not add Registered Name Record");
        return false;
    }
    if (save)
        SaveRegisteredNames(ctx, names_file_path());
    else
        ConsolePrint(ctx, 0, "Added Registered Name Record: %s", given_match);
    return true;
}

bool SaveRegisteredNames(QvGameContext* ctx, const char* path_text) {
    char path[516];
    copy_cut(path, path_text);  // callers may pass the shared path buffer
    File f;
    bool ok = file_begin_replace(f, path);
    Cipher cipher = make_cipher();
    if (cipher.length) {
        char header[33];
        key_digest(header);
        apply(cipher, header, kKeyHeaderLength);
        file_write(f, header, kKeyHeaderLength);
    } else {
        file_write(f, kPlainHeader, kPlainHeaderLength);
    }
    int32_t written = 0;
    for (int32_t i = 0; ok && i < names().count; ++i) {
        const RegisteredName* r = slot_record(i);
        if (r->match[0] == '\0') continue;
        char line[256];
        size_t n = format_cut(line, sizeof line, "\"%s\" \"%s\" %s\r\n", r->match, r->password, kind_word(r->kind));
        apply(cipher, line, n);
        file_write(f, line, n);
        ++written;
    }
    // The count line only for a file that is complete on the disk; otherwise
    // the old file stays as it was and the player is told.
    ok = ok && file_commit_replace(f);
    if (ok)
        ConsolePrint(ctx, 0, "%d Registered Name Record%s written to %s", written, written == 1 ? "" : "s", path);
    else
        ConsolePrint(ctx, 0, "Error: could not write Registered Name file %s", path);
    SendRegisteredNames(ctx);
    return ok;
}

bool LoadRegisteredNames(QvGameContext* ctx, const char* path, bool clear_first) {
    if (clear_first) list_clear(names());
    char shown_path[516];
    copy_cut(shown_path, path);
    File f;
    file_setup(f, "rb", "%s", path);
    if (!file_ready(f)) {
        // Missing is silent and loads nothing; present but unopenable fails.
        if (!plat::file_exists(shown_path)) return true;
        ConsolePrint(ctx, 0, "Cannot load %s - Read Error", shown_path);
        return false;
    }
    // Read the whole file: grow the buffer until a read comes back short.
    size_t capacity = 4096, size = 0;
    char* bytes = static_cast<char*>(mem_alloc(capacity + 1));
    while (bytes) {
        size += file_read(f, bytes + size, capacity - size);
        if (size < capacity || f.error) break;
        char* larger = static_cast<char*>(mem_alloc(capacity * 2 + 1));
        if (larger) std::memcpy(larger, bytes, size);
        mem_free(bytes);
        bytes = larger;
        capacity *= 2;
    }
    file_close(f);
    // Part of a file is not loaded: its records would be saved over the
    // whole of it by the next change.
    if (!bytes || f.error) {
        mem_free(bytes);
        ConsolePrint(ctx, 0, "Cannot load %s - Read Error", shown_path);
        return false;
    }
    bytes[size] = '\0';
    bool ok = true;
    if (size > 0) {
        Cipher cipher = make_cipher();
        char* records = nullptr;
        if (cipher.length) {
            apply(cipher, bytes, size);
            char expected[33];
            key_digest(expected);
            if (size >= kKeyHeaderLength && std::memcmp(bytes, expected, kKeyHeaderLength) == 0)
                records = bytes + kKeyHeaderLength;
            else
                ConsolePrint(ctx, 0, "Cannot load %s - Invalid RegNamePw", shown_path);
        } else if (size >= kPlainHeaderLength && std::memcmp(bytes, kPlainHeader, kPlainHeaderLength) == 0) {
            records = bytes + kPlainHeaderLength;
        } else {
            ConsolePrint(ctx, 0, "Cannot load %s - Header Missing", shown_path);
        }
        // A NUL inside the file ends the records there.  A record the list
        // could not take makes the load partial, like a failed read.
        ok = records && add_words(ctx, records);
    }
    mem_free(bytes);
    return ok;
}

void DeleteRegisteredName(QvGameContext* ctx, int32_t slot) {
    RegisteredName* r = slot >= 1 ? slot_record(slot - 1) : nullptr;
    if (!r) {
        ConsolePrint(ctx, 0, "Invalid Slot # Specified");
        return;
    }
    ConsolePrint(ctx, 0, "Deleting Registered Name \"%s\"", r->match);
    std::memset(r, 0, sizeof *r);
    SaveRegisteredNames(ctx, names_file_path());
}

void ListRegisteredNames(QvGameContext* ctx) {
    const int32_t count = names().count;
    for (int32_t i = 0; i < count; ++i) {
        const RegisteredName* r = slot_record(i);
        if (r->match[0] == '\0')
            ConsolePrint(ctx, 0, "%-3d: Deleted", i + 1);
        else
            ConsolePrint(ctx, 0, "%-3d: \"%s\" %s", i + 1, r->match, kind_word(r->kind));
    }
    ConsolePrint(ctx, 0, "End of Registered Name List (%d Record%s)", count, count == 1 ? "" : "s");
}

void SendRegisteredNames(QvGameContext* ctx) {
    char text[kNameListSize + 64] = "R";
    size_t length = 1;
    int32_t appended = 0;
    for (int32_t i = 0; i < names().count; ++i) {
        const RegisteredName* r = slot_record(i);
        if (r->match[0] == '\0') continue;
        if (length + std::strlen(r->digest) + std::strlen(r->match) + 6 >= kNameListSize) continue;
        length += format_cut(text + length, sizeof text - length, "\"%s\" \"%s\" %d ", r->match, r->digest, r->kind);
        ++appended;
    }
    if (appended) SendToServer(ctx, static_cast<int32_t>(length + 1), text);
}

void ReloadRegisteredNames(QvGameContext* ctx) {
    char current[516];
    copy_cut(current, names_file_path());
    // The import saves over the current file: not when that file's records
    // could not be loaded, or they would be lost.
    if (!LoadRegisteredNames(ctx, current, true)) return;
    char import[516];
    copy_cut(import, client_path("regname1.dat"));
    if (!plat::file_exists(import)) return;
    // The import file goes only once its records are safe in the current
    // file; otherwise it stays for the next server change.
    if (!LoadRegisteredNames(ctx, import, false)) return;
    if (SaveRegisteredNames(ctx, current)) plat::file_delete(import);
}

}  // namespace qv

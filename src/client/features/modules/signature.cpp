// features/modules/signature.cpp -- release keys, record signatures and the
// module check before a load, an install or a stage.
#include "features/modules/signature.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "base/console.h"
#include "base/platform/file.h"
#include "base/seeded_md5.h"
#include "base/util/fault_injection.h"
#include "base/util/hidden_text.h"
#include "base/util/md5.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "features/modules/module_notice.h"
#include "protocol/constants.h"
#include "protocol/module_signature.h"

#ifndef QV_RELEASE_KEY_COUNT
#define QV_RELEASE_KEY_COUNT 0
#endif

namespace qv {

namespace {

namespace proto = qv::proto;

static_assert(crypto_sign_PUBLICKEYBYTES == proto::kPublicKeyBytes);
static_assert(crypto_sign_BYTES == proto::kSignatureBytes);
static_assert(proto::kStrongDigestBytes >= crypto_generichash_BYTES_MIN &&
              proto::kStrongDigestBytes <= crypto_generichash_BYTES_MAX);
static_assert(sizeof(FileRecord::strong) == proto::kStrongDigestLength + 1);
static_assert(sizeof(FileRecord::signature) == proto::kSignatureLength + 1);
static_assert(sizeof(ModuleDigests::strong) == proto::kStrongDigestLength + 1);
static_assert(QV_RELEASE_KEY_COUNT >= 0 && QV_RELEASE_KEY_COUNT <= kMaxReleaseKeys);

// The public keys as the build configured them, in hexadecimal.
constexpr const char* kBuiltInKeys[kMaxReleaseKeys] = {
#if QV_RELEASE_KEY_COUNT >= 1
    QV_RELEASE_KEY_0,
#else
    nullptr,
#endif
#if QV_RELEASE_KEY_COUNT >= 2
    QV_RELEASE_KEY_1,
#else
    nullptr,
#endif
};
#if QV_RELEASE_KEY_COUNT >= 1
static_assert(sizeof(QV_RELEASE_KEY_0) == proto::kPublicKeyLength + 1);
#endif
#if QV_RELEASE_KEY_COUNT >= 2
static_assert(sizeof(QV_RELEASE_KEY_1) == proto::kPublicKeyLength + 1);
#endif

// Answers of recent verifications under the keys in force, by a digest of
// the signing text and the signature: an update merged as a test and then
// applied, or the same record sent again, is verified once.
constexpr int kMemoSize = 16;
struct VerifiedMemo {
    uint8_t id[16];
    bool valid;
    bool used;
};

struct SignatureState {
    bool keys_set;      // the keys in force are decoded (built in, or a test's)
    bool crypto_ready;  // sodium_init succeeded
    int key_count;
    uint8_t keys[kMaxReleaseKeys][proto::kPublicKeyBytes];
    VerifiedMemo memo[kMemoSize];
    int memo_next;
};

SignatureState g_sig{};
std::atomic<uint32_t> g_verifications{0};  // not reset with the keys: a running count; workers count too
QV_STATE_KEPT("the keys in force (built in, or the test program's) and what they verified give the same answers "
              "after a reload, and the count runs across loads",
              g_sig, g_verifications);

void to_hex(const uint8_t* bytes, size_t size, char* out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[2 * size] = '\0';
}

// The keys in force are known whether or not the cryptography starts: a
// client built with keys whose libsodium fails to start at run time is
// still a signing client, and then refuses every module (fail closed)
// instead of passing every one as a client built without keys does.  A
// failed start is tried again at the next call.
bool prepare() {
    if (!g_sig.keys_set) {
        g_sig.key_count = 0;
        for (const char* hex : kBuiltInKeys)
            if (hex && hex_to_bytes(hex, g_sig.keys[g_sig.key_count], proto::kPublicKeyBytes)) ++g_sig.key_count;
        g_sig.keys_set = true;
    }
    if (g_sig.crypto_ready) return true;
    if (fault::should_fail(fault::kCrypto) || sodium_init() < 0) return false;
    g_sig.crypto_ready = true;
    return true;
}

// What came closest to a match, for the refusal line; later reasons are
// nearer.
enum class Refusal { NoRecord, Unsigned, StrongDiffers, BadSignature };

const char* refusal_text(Refusal r) {
    switch (r) {
        case Refusal::NoRecord:
            return QV_HIDDEN("no module database record has its size and MD5 digests");
        case Refusal::Unsigned:
            return QV_HIDDEN("its module database record is not signed");
        case Refusal::StrongDiffers:
            return QV_HIDDEN("its BLAKE2b digest differs from the signed record's");
        case Refusal::BadSignature:
            return QV_HIDDEN("the signature of its module database record does not verify");
    }
    return "";
}

bool matches_signed_record(const ModuleDigests& d, char kind, Refusal* why) {
    const int li = list_index(kind, proto::kClientPlatformList);
    if (li < 0) return false;
    const ModuleDatabase& db = module_database();
    *why = Refusal::NoRecord;
    for (int m = 0; m < db.count && m < kMaxMasters; ++m) {
        const FileList& list = db.entries[m].lists[li];
        for (int r = 0; r < list.count && r < kMaxFileRecords; ++r) {
            const FileRecord& rec = list.records[r];
            if (rec.size != d.size || !equals_nocase(rec.digest_a, d.a) || !equals_nocase(rec.digest_b, d.b)) continue;
            Refusal here;
            if (rec.strong[0] == '\0' || rec.signature[0] == '\0')
                here = Refusal::Unsigned;
            else if (!equals_nocase(rec.strong, d.strong))
                here = Refusal::StrongDiffers;
            else if (!record_signature_verifies(kind, proto::kClientPlatformList, rec))
                here = Refusal::BadSignature;
            else
                return true;
            if (static_cast<int>(here) > static_cast<int>(*why)) *why = here;
        }
    }
    return false;
}

// The refusal line, at most once per module and cause in 30 s.
void print_refusal(QvGameContext* ctx, const char* name, ModuleCause cause, const char* why) {
    if (!module_notice_due(name, cause)) return;
    QV_HIDDEN_FORMAT(ConsolePrint, (ctx, 0), "Module refused, not loaded: %s (%s)", name ? name : "", why);
}

ModuleCause cause_of(Refusal r) {
    switch (r) {
        case Refusal::NoRecord: return ModuleCause::NoRecord;
        case Refusal::Unsigned: return ModuleCause::Unsigned;
        case Refusal::StrongDiffers: return ModuleCause::StrongDiffers;
        case Refusal::BadSignature: return ModuleCause::BadSignature;
    }
    return ModuleCause::NoRecord;
}

bool check_digests(QvGameContext* ctx, const ModuleDigests& d, char kind, const char* name) {
    Refusal why = Refusal::NoRecord;
    if (d.size > 0 && matches_signed_record(d, kind, &why)) return true;
    print_refusal(ctx, name, cause_of(why), refusal_text(why));
    return false;
}

// In a client built with keys: false, after its refusal line, when the
// cryptography did not start.
bool check_available(QvGameContext* ctx, const char* name) {
    if (prepare()) return true;
    print_refusal(ctx, name, ModuleCause::CheckUnavailable, QV_HIDDEN("the signature check is not available"));
    return false;
}

// Reads the module in pieces from source and makes its three digests in
// one pass.
using ReadPiece = size_t (*)(void* source, void* buffer, size_t size);
void digest_pieces(ReadPiece read, void* source, ModuleDigests& d, uint8_t* buffer, size_t size) {
    Md5State md5_a, md5_b;
    md5_init(md5_a);
    md5_init(md5_b);
    crypto_generichash_state strong;
    crypto_generichash_init(&strong, nullptr, 0, proto::kStrongDigestBytes);
    d = ModuleDigests{};
    for (;;) {
        const size_t n = read(source, buffer, size);
        if (n == 0) break;
        md5_update(md5_a, buffer, n);
        const size_t skip = d.size == 0 ? 1 : 0;
        if (n > skip) md5_update(md5_b, buffer + skip, n - skip);
        crypto_generichash_update(&strong, buffer, n);
        d.size += n;
    }
    uint8_t digest[proto::kStrongDigestBytes];
    md5_final(md5_a, digest);
    digest_hex(digest, d.a);
    md5_final(md5_b, digest);
    digest_hex(digest, d.b);
    crypto_generichash_final(&strong, digest, sizeof digest);
    to_hex(digest, sizeof digest, d.strong);
}

uint8_t g_digest_buffer[16384];  // the host's thread's checks
QV_STATE_KEPT("scratch, filled before every use", g_digest_buffer);

size_t read_library_piece(void* source, void* buffer, size_t size) {
    return plat::library_file_read(static_cast<plat::LibraryFile*>(source), buffer, size);
}

}  // namespace

int release_key_count() {
    prepare();
    return g_sig.key_count;
}

void strong_digest_hex(const void* data, size_t size, char out[65]) {
    uint8_t digest[proto::kStrongDigestBytes];
    prepare();
    crypto_generichash(digest, sizeof digest, static_cast<const unsigned char*>(data), size, nullptr, 0);
    to_hex(digest, sizeof digest, out);
}

namespace {

// The verification itself, with the cryptography started: touches no state.
bool record_signature_holds(char kind, char platform, const FileRecord& record, const uint8_t (*keys)[32],
                            int key_count) {
    uint8_t strong[proto::kStrongDigestBytes];
    uint8_t signature[proto::kSignatureBytes];
    if (!hex_to_bytes(record.strong, strong, sizeof strong) || !hex_to_bytes(record.signature, signature, sizeof signature))
        return false;
    char text[proto::kSigningTextSize];
    const size_t n = proto::module_signing_text(text, sizeof text, kind, platform, record.version, record.size,
                                                record.digest_a, record.digest_b, record.strong);
    if (n == 0) return false;
    for (int k = 0; k < key_count && k < kMaxReleaseKeys; ++k)
        if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(text), n, keys[k]) == 0)
            return true;
    return false;
}

}  // namespace

bool record_signature_valid(char kind, char platform, const FileRecord& record, const uint8_t (*keys)[32],
                            int key_count) {
    if (!keys || key_count <= 0 || !prepare()) return false;
    return record_signature_holds(kind, platform, record, keys, key_count);
}

bool record_signature_verifies(char kind, char platform, const FileRecord& record) {
    if (!prepare() || g_sig.key_count == 0) return false;
    char text[proto::kSigningTextSize];
    const size_t n = proto::module_signing_text(text, sizeof text, kind, platform, record.version, record.size,
                                                record.digest_a, record.digest_b, record.strong);
    if (n == 0 || !file_record_has_signature(record)) return false;
    uint8_t id[16];
    crypto_generichash_state h;
    crypto_generichash_init(&h, nullptr, 0, sizeof id);
    crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(text), n);
    crypto_generichash_update(&h, reinterpret_cast<const unsigned char*>(record.signature), std::strlen(record.signature));
    crypto_generichash_final(&h, id, sizeof id);
    for (const VerifiedMemo& m : g_sig.memo)
        if (m.used && std::memcmp(m.id, id, sizeof id) == 0) return m.valid;
    const bool valid = record_signature_valid(kind, platform, record, g_sig.keys, g_sig.key_count);
    g_verifications.fetch_add(1, std::memory_order_relaxed);
    VerifiedMemo& slot = g_sig.memo[g_sig.memo_next];
    g_sig.memo_next = (g_sig.memo_next + 1) % kMemoSize;
    std::memcpy(slot.id, id, sizeof id);
    slot.valid = valid;
    slot.used = true;
    return valid;
}

namespace {

bool line_signature_valid(const uint8_t (*keys)[32], int key_count, const char* word, int32_t id, const char* host,
                          int32_t port, const char* signature) {
    if (key_count <= 0 || !signature) return false;
    uint8_t bytes[proto::kSignatureBytes];
    if (std::strlen(signature) != static_cast<size_t>(proto::kSignatureLength) ||
        !hex_to_bytes(signature, bytes, sizeof bytes))
        return false;
    char text[proto::kLineSigningTextSize];
    const size_t n = proto::line_signing_text(text, sizeof text, word, id, host, port);
    if (n == 0) return false;
    g_verifications.fetch_add(1, std::memory_order_relaxed);
    for (int k = 0; k < key_count && k < kMaxReleaseKeys; ++k)
        if (crypto_sign_verify_detached(bytes, reinterpret_cast<const unsigned char*>(text), n, keys[k]) == 0)
            return true;
    return false;
}

bool line_signature_verifies(const char* word, int32_t id, const char* host, int32_t port, const char* signature) {
    if (!prepare()) return false;
    return line_signature_valid(g_sig.keys, g_sig.key_count, word, id, host, port, signature);
}

}  // namespace

uint32_t signature_verification_count() { return g_verifications.load(std::memory_order_relaxed); }

void release_keys_copy(ReleaseKeySet& out) {
    out = ReleaseKeySet{};
    if (!prepare()) return;
    out.count = g_sig.key_count;
    std::memcpy(out.keys, g_sig.keys, sizeof out.keys);
}

bool record_signature_checks(const ReleaseKeySet& keys, char kind, char platform, const FileRecord& record) {
    if (keys.count <= 0 || !file_record_has_signature(record)) return false;
    g_verifications.fetch_add(1, std::memory_order_relaxed);
    return record_signature_holds(kind, platform, record, keys.keys, keys.count);
}

bool master_signature_checks(const ReleaseKeySet& keys, int32_t id, const char* host, int32_t port,
                             const char* signature) {
    return line_signature_valid(keys.keys, keys.count, proto::kMasterSigningTextWord, id, host, port, signature);
}

bool host_signature_checks(const ReleaseKeySet& keys, int32_t master_id, const char* host, int32_t port,
                           const char* signature) {
    return line_signature_valid(keys.keys, keys.count, proto::kHostSigningTextWord, master_id, host, port, signature);
}

bool master_signature_verifies(int32_t id, const char* host, int32_t port, const char* signature) {
    return line_signature_verifies(proto::kMasterSigningTextWord, id, host, port, signature);
}

bool host_signature_verifies(int32_t master_id, const char* host, int32_t port, const char* signature) {
    return line_signature_verifies(proto::kHostSigningTextWord, master_id, host, port, signature);
}

bool CheckModuleBytes(QvGameContext* ctx, const void* data, size_t size, char kind, const char* name) {
    if (release_key_count() == 0) return true;
    if (!check_available(ctx, name)) return false;
    ModuleDigests d{};
    d.size = size;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    Md5Digest md5;
    md5_digest(md5, bytes, size, 0);
    std::memcpy(d.a, md5.hex, sizeof d.a);
    md5_digest(md5, size > 0 ? bytes + 1 : bytes, size > 0 ? size - 1 : 0, 0);
    std::memcpy(d.b, md5.hex, sizeof d.b);
    strong_digest_hex(bytes, size, d.strong);
    return check_digests(ctx, d, kind, name);
}

bool CheckModuleFile(QvGameContext* ctx, const char* path, char kind) {
    if (release_key_count() == 0) return true;
    File f;
    file_setup(f, QV_HIDDEN("rb"), "%s", path ? path : "");
    if (!check_available(ctx, f.path)) {
        file_close(f);
        return false;
    }
    if (!file_ready(f)) {
        print_refusal(ctx, f.path, ModuleCause::CannotRead, QV_HIDDEN("it cannot be read"));
        return false;
    }
    ModuleDigests d;
    digest_pieces([](void* source, void* buffer, size_t size) { return file_read(*static_cast<File*>(source), buffer, size); },
                  &f, d, g_digest_buffer, sizeof g_digest_buffer);
    const bool read_error = f.error;
    file_close(f);
    if (read_error) {
        print_refusal(ctx, f.path, ModuleCause::CannotRead, QV_HIDDEN("it cannot be read"));
        return false;
    }
    return check_digests(ctx, d, kind, f.path);
}

bool CheckModuleLibrary(QvGameContext* ctx, plat::LibraryFile* file, const char* path, char kind) {
    if (release_key_count() == 0) return true;
    if (!check_available(ctx, path)) return false;
    if (!file) {
        print_refusal(ctx, path, ModuleCause::CannotRead, QV_HIDDEN("it cannot be read"));
        return false;
    }
    ModuleDigests d;
    digest_pieces(read_library_piece, file, d, g_digest_buffer, sizeof g_digest_buffer);
    if (plat::library_file_failed(file)) {
        print_refusal(ctx, path, ModuleCause::CannotRead, QV_HIDDEN("it cannot be read"));
        return false;
    }
    return check_digests(ctx, d, kind, path);
}

bool library_file_digests(plat::LibraryFile* file, ModuleDigests& out, uint8_t* buffer, size_t size) {
    out = ModuleDigests{};
    if (!file || !buffer || size == 0) return false;
    digest_pieces(read_library_piece, file, out, buffer, size);
    return !plat::library_file_failed(file);
}

bool CheckModuleDigests(QvGameContext* ctx, const ModuleDigests* d, const char* path, char kind) {
    if (release_key_count() == 0) return true;
    if (!check_available(ctx, path)) return false;
    if (!d) {
        print_refusal(ctx, path, ModuleCause::CannotRead, QV_HIDDEN("it cannot be read"));
        return false;
    }
    return check_digests(ctx, *d, kind, path);
}

void release_keys_replace(const uint8_t (*keys)[32], int count) {
    g_sig = SignatureState{};
    prepare();
    if (count < 0) {
        verify_database_again();
        return;
    }
    g_sig.key_count = 0;
    for (int k = 0; k < count && k < kMaxReleaseKeys; ++k) std::memcpy(g_sig.keys[g_sig.key_count++], keys[k], 32);
    verify_database_again();
}

}  // namespace qv

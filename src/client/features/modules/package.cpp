// features/modules/package.cpp -- unpacking and checking a module package.
//
// The package is read in blocks of 2048 bytes through one small character
// machine, so that a marker or a data line split across two blocks reads
// as if it were whole.
#include "features/modules/package.h"

#include <zlib.h>

#include <cstring>

#include "base/platform/file.h"
#include "base/seeded_md5.h"
#include "base/util/memory.h"
#include "protocol/module_package.h"

namespace qv {

namespace {

constexpr char kCannotOpenSource[] = "ERROR: Cannot open source file";
constexpr char kMemory[] = "ERROR: Memory Allocation";
constexpr char kMismatchA[] = "ERROR: Security Mismatch (A)";
constexpr char kMismatchB[] = "ERROR: Security Mismatch (B)";
constexpr char kUncompress[] = "ERROR: Failed to Uncompress";
constexpr char kSizeMismatch[] = "ERROR: Size Mismatch";
constexpr char kMismatchC[] = "ERROR: Security Mismatch (C)";
constexpr char kCannotOpenTarget[] = "ERROR: Cannot open target file for writing";
constexpr char kWriteError[] = "ERROR: File Write Error";

constexpr size_t kBlockSize = 2048;
constexpr int kDigestLength = proto::kPackageDigestLength;
static_assert(sizeof proto::kPackageMarker == 4, "the marker is three characters");

struct PackageReader {
    int match = 0;             // progress through a marker: 1 after '<', 2 after "<p"
    bool header_open = false;  // between the first marker and the next '<'
    bool header_done = false;
    bool in_data = false;      // inside a data line
    bool fault = false;        // the reading ended with an error
    char header[128] = {};
    size_t header_length = 0;
    uint32_t packed_size = 0;
    uint32_t unpacked_size = 0;
    char digest_a[kDigestLength + 1] = {};
    char digest_b[kDigestLength + 1] = {};
    uint8_t* data = nullptr;
    uint32_t decoded = 0;
    int high_nibble = -1;      // the first digit of a pair, -1 when none is pending
};

int data_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case does not count in data lines
}

int size_digit(char c) {
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return data_digit(c);
}

bool header_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A hexadecimal size of 1 to 8 digits ending at a blank or the end.
bool read_size(const char*& p, uint32_t& out) {
    uint32_t v = 0;
    int digits = 0;
    for (; size_digit(*p) >= 0; ++p, ++digits) v = v * 16u + static_cast<uint32_t>(size_digit(*p));
    if (digits == 0 || digits > 8 || (*p && !header_blank(*p))) return false;
    out = v;
    return true;
}

// A digest field: exactly 32 characters up to the next blank or the end.
bool read_digest(const char*& p, char (&out)[kDigestLength + 1]) {
    size_t n = 0;
    while (p[n] && !header_blank(p[n])) ++n;
    if (n != static_cast<size_t>(kDigestLength)) return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    p += n;
    return true;
}

void skip_blanks(const char*& p) {
    while (header_blank(*p)) ++p;
}

// "S <packed> <unpacked> <digest A> <digest B>", then the packed buffer.
bool parse_header(PackageReader& r) {
    r.header[r.header_length] = '\0';
    const char* p = r.header;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p++ != proto::kPackageHeaderLetter || !header_blank(*p)) return false;
    skip_blanks(p);
    if (!read_size(p, r.packed_size)) return false;
    skip_blanks(p);
    if (!read_size(p, r.unpacked_size)) return false;
    skip_blanks(p);
    if (!read_digest(p, r.digest_a)) return false;
    skip_blanks(p);
    if (!read_digest(p, r.digest_b)) return false;
    // Sizes the client would allocate blindly are refused before anything
    // is allocated; an empty stream or module has no digest B.
    if (r.packed_size == 0 || r.packed_size > proto::kMaxPackedSize) return false;
    if (r.unpacked_size == 0 || r.unpacked_size > proto::kMaxModuleSize) return false;
    r.data = static_cast<uint8_t*>(mem_alloc(r.packed_size));
    return r.data != nullptr;
}

void end_header(PackageReader& r) {
    r.header_open = false;
    r.header_done = parse_header(r);
    if (!r.header_done) r.fault = true;
}

// A data line ends: a digit without its pair is an error.
void end_data_line(PackageReader& r) {
    if (r.in_data && r.high_nibble >= 0) r.fault = true;
    r.in_data = false;
    r.high_nibble = -1;
}

void on_marker(PackageReader& r) {
    if (!r.header_done) {
        r.header_open = true;
        r.header_length = 0;
        return;
    }
    r.in_data = true;
    r.high_nibble = -1;
}

void feed(PackageReader& r, char c) {
    if (c == '<') {
        r.match = 1;
        if (r.header_open) end_header(r);
        end_data_line(r);
        return;
    }
    if (r.match == 1 && (c == 'p' || c == 'P')) {
        r.match = 2;
        return;
    }
    if (r.match == 2 && c == '>') {
        r.match = 0;
        on_marker(r);
        return;
    }
    r.match = 0;
    if (r.header_open) {
        if (r.header_length + 1 >= sizeof r.header) {
            r.fault = true;  // no header field set is this long
            return;
        }
        r.header[r.header_length++] = c;
        return;
    }
    if (!r.in_data) return;
    const int digit = data_digit(c);
    if (digit < 0) return;
    if (r.high_nibble < 0) {
        r.high_nibble = digit;
        return;
    }
    if (r.decoded >= r.packed_size) {
        r.fault = true;  // more data than the header announced
        return;
    }
    r.data[r.decoded++] = static_cast<uint8_t>(r.high_nibble << 4 | digit);
    r.high_nibble = -1;
}

void finish(PackageReader& r) {
    if (r.header_open) end_header(r);
    end_data_line(r);
}

// Reads the whole package; false when it cannot be opened.
bool read_package(const char* path, PackageReader& r) {
    File f;
    // A path the file object would cut names another file.
    if (std::strlen(path) >= sizeof f.path) return false;
    file_setup(f, "rb", "%s", path);
    if (!file_ready(f)) return false;
    char block[kBlockSize];
    for (;;) {
        const size_t n = file_read(f, block, sizeof block);
        for (size_t i = 0; i < n && !r.fault; ++i) feed(r, block[i]);
        if (r.fault) break;
        if (f.error) {
            r.fault = true;
            break;
        }
        if (n < sizeof block) {
            finish(r);
            break;
        }
    }
    file_close(f);
    return true;
}

void md5_hex_of(const uint8_t* data, size_t length, char (&out)[kDigestLength + 1]) {
    Md5Digest md5;
    md5_digest(md5, data, length, 0);
    static_assert(sizeof out == sizeof md5.hex);
    std::memcpy(out, md5.hex, sizeof out);
}

bool md5_matches(const uint8_t* data, size_t length, const uint8_t expected[16]) {
    Md5Digest md5;
    md5_digest(md5, data, length, 0);
    return std::memcmp(md5.digest, expected, 16) == 0;
}

const char* unpack_checked(PackageReader& r, uint8_t*& module, const char* target_path, uint32_t expected_size,
                           const uint8_t* expected_a, const uint8_t* expected_b) {
    if (r.fault || !r.header_done || r.decoded != r.packed_size) return kMemory;
    char hex[kDigestLength + 1];
    md5_hex_of(r.data, r.packed_size, hex);
    if (std::strcmp(hex, r.digest_a) != 0) return kMismatchA;
    md5_hex_of(r.data + 1, r.packed_size - 1, hex);
    if (std::strcmp(hex, r.digest_b) != 0) return kMismatchB;

    module = static_cast<uint8_t*>(mem_alloc(r.unpacked_size));
    if (!module) return kMemory;
    uLongf length = r.unpacked_size;
    if (uncompress(module, &length, r.data, r.packed_size) != Z_OK) return kUncompress;
    // A stream that inflates to less than its header declares is as broken
    // as one that inflates to more.
    if (length != r.unpacked_size) return kUncompress;
    if (expected_size > 0 && length != expected_size) return kSizeMismatch;
    if ((expected_a && !md5_matches(module, length, expected_a)) ||
        (expected_b && !md5_matches(module + 1, length - 1, expected_b)))
        return kMismatchC;

    File out;
    if (!file_begin_replace(out, target_path)) return kCannotOpenTarget;
    const bool written = file_write(out, module, length) == length;
    if (!written) {
        file_abandon_replace(out);
        return kWriteError;
    }
    if (!file_commit_replace(out)) return kWriteError;
    return nullptr;
}

}  // namespace

const char* UnpackModulePackage(const char* package_path, const char* target_path, uint32_t expected_size,
                                const uint8_t* expected_a, const uint8_t* expected_b) {
    PackageReader r;
    if (!read_package(package_path, r)) return kCannotOpenSource;
    uint8_t* module = nullptr;
    const char* error = unpack_checked(r, module, target_path, expected_size, expected_a, expected_b);
    mem_free(module);
    mem_free(r.data);
    return error;
}

}  // namespace qv

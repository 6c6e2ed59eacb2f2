// protocol/module_signature.h -- the signed module database lines: the two
// fields that follow digest B on a file line, the one field that follows an
// S line's counter and an M line's port, and the texts the release key signs.
//
// A signed file line reads
//     "<p> F <kind> <platform> <version> <size> <digest A> <digest B> <strong> <signature>"
// where <strong> is the BLAKE2b-256 digest of the module file (64
// hexadecimal characters) and <signature> the Ed25519 signature (128
// hexadecimal characters) of the signing text below under the deployment's
// release key.  A reader that knows only the first six fields ignores the
// two, so the line stays readable by every client.
//
// The signing text binds every field a client compares with a module's
// bytes, in one canonical form: the letters and hexadecimal digits in upper
// case, the version in decimal and the size in hexadecimal without leading
// zeros, one blank between fields, no line end.  The packaging tool signs it
// and the client verifies it; both build it here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qv::proto {

inline constexpr int kStrongDigestLength = 64;   // hex characters of BLAKE2b-256
inline constexpr int kStrongDigestBytes = 32;
inline constexpr int kSignatureLength = 128;     // hex characters of an Ed25519 signature
inline constexpr int kSignatureBytes = 64;
inline constexpr int kPublicKeyLength = 64;      // hex characters of an Ed25519 public key
inline constexpr int kPublicKeyBytes = 32;
inline constexpr int kPrivateSeedLength = 64;    // hex characters of the key's 32-byte seed

// The signed file line: the six fields, then the strong digest and the
// signature.
inline constexpr char kSignedFileLineFormat[] = "<p> F %c %c %d %X %s %s %s %s";

// Names the text and its version, so that a signature made for one kind of
// text never verifies as another.
inline constexpr char kSigningTextWord[] = "QVMODSIG1";
inline constexpr size_t kSigningTextSize = 192;

// The end of every signing text: snprintf's answer n for out checked (a
// text cut to fit signs nothing) and the text in upper case, as a reader
// keeps it.  The length, or 0 with out emptied.
inline size_t finish_signing_text(char* out, size_t size, int n) {
    if (n < 0 || static_cast<size_t>(n) >= size) {
        out[0] = '\0';
        return 0;
    }
    for (char* p = out; *p; ++p)
        if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
    return static_cast<size_t>(n);
}

// Writes the signing text of a record into out (kSigningTextSize bytes
// hold every such text).  The length, or 0 when a digest has the wrong
// length or the text does not fit.
inline size_t module_signing_text(char* out, size_t size, char kind, char platform, int32_t version,
                                  uint32_t module_size, const char* digest_a, const char* digest_b,
                                  const char* strong) {
    auto length = [](const char* s) {
        size_t n = 0;
        while (s && s[n]) ++n;
        return n;
    };
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (length(digest_a) != 32 || length(digest_b) != 32 || length(strong) != static_cast<size_t>(kStrongDigestLength))
        return 0;
    const int n = std::snprintf(out, size, "%s %c %c %ld %lX %s %s %s", kSigningTextWord, kind, platform,
                                static_cast<long>(version), static_cast<unsigned long>(module_size), digest_a,
                                digest_b, strong);
    return finish_signing_text(out, size, n);
}

// Signed master and host lines: one more field after the reader's own,
//     "<p> S <id> <host> <port> <counter> <signature>"
//     "<p> M <host> <port> <signature>"
// A master's signing text binds its identifier, host name and port, a host
// record's the identifier of the master it belongs to, its host name and
// port; the query counter, which the client raises, is not signed.  The host
// name stands as the reader keeps it (upper case, cut to 127 characters).
inline constexpr char kMasterSigningTextWord[] = "QVMASTERSIG1";
inline constexpr char kHostSigningTextWord[] = "QVHOSTSIG1";
inline constexpr size_t kMaxSignedHostLength = 127;
inline constexpr size_t kLineSigningTextSize = 192;

// The signing text of an S line (word kMasterSigningTextWord) or of an M
// line (word kHostSigningTextWord, id the owning master's) into out
// (kLineSigningTextSize bytes hold every such text).  The length, or 0 when
// the host name is longer than a reader keeps or the text does not fit.
inline size_t line_signing_text(char* out, size_t size, const char* word, int32_t id, const char* host,
                                int32_t port) {
    size_t host_length = 0;
    while (host && host[host_length]) ++host_length;
    if (!out || size == 0) return 0;
    out[0] = '\0';
    if (host_length > kMaxSignedHostLength) return 0;
    const int n = std::snprintf(out, size, "%s %ld %s %ld", word, static_cast<long>(id), host ? host : "",
                                static_cast<long>(port));
    return finish_signing_text(out, size, n);
}

inline size_t master_signing_text(char* out, size_t size, int32_t id, const char* host, int32_t port) {
    return line_signing_text(out, size, kMasterSigningTextWord, id, host, port);
}

inline size_t host_signing_text(char* out, size_t size, int32_t master_id, const char* host, int32_t port) {
    return line_signing_text(out, size, kHostSigningTextWord, master_id, host, port);
}

}  // namespace qv::proto

// qvpack/package.h -- the packaging tool's work: a module file into a module
// package, the module database's file line that a master must carry for it
// (signed with the release key when the tool is given its private file),
// and the check of a package against such a line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvpack {

// A module database file line: what a genuine module of a version is.
struct ModuleLine {
    char kind = 0;      // 'A' agent, 'C' client, 'S' other
    char platform = 0;  // 'W', 'L', 'M'
    int32_t version = 0;
    uint32_t size = 0;  // of the module
    std::string digest_a;  // MD5 of the module, 32 upper-case hex characters
    std::string digest_b;  // MD5 of the module without its first byte
    std::string strong;     // BLAKE2b-256 of the module, 64 upper-case hex characters
    std::string signature;  // Ed25519 over the signing text, 128 hex; empty: an unsigned line
};

using PublicKey = std::array<uint8_t, 32>;
using PrivateSeed = std::array<uint8_t, 32>;

// The line for a module file's bytes.
ModuleLine describe_module(char kind, char platform, int32_t version, const std::string& module);
// "<p> F A W 2 1A2B <digest A> <digest B>", without a line end; a signed
// line adds "<strong digest> <signature>".
std::string format_module_line(const ModuleLine& line);
// Reads a line as format_module_line writes it, signed or not (any letter
// case, the marker optional); false with the reason in *why.
bool parse_module_line(const std::string& text, ModuleLine& out, std::string* why);

// A private key file: lines starting with '#' are comments, the one other
// line is the key's 32-byte seed in hexadecimal.  False with the reason.
bool parse_private_key(const std::string& file_text, PrivateSeed& seed, std::string* why);
// A new private key file's text (a fresh random seed).
std::string new_private_key_file(PrivateSeed& seed);
PublicKey public_key_of(const PrivateSeed& seed);
std::string key_hex(const PublicKey& key);
// Exactly 64 hexadecimal characters into a public key.
bool parse_public_key(const std::string& hex, PublicKey& key);
// The public keys this tool was built with (QV_RELEASE_PUBLIC_KEYS).
std::vector<PublicKey> built_in_public_keys();

// Signs the line (its strong digest must be set) with the key.
void sign_module_line(ModuleLine& line, const PrivateSeed& seed);
// A master's S line ("<p> S id host port counter") or, with master_id set,
// one of its host records' M line ("<p> M host port"), with the signature
// field appended, signed with the key: the signature covers the identifier,
// the host name in upper case and the port (an M line's master identifier,
// host name and port), as the client's reader keeps them.  A line that
// already carries fields after those is refused.  False with the reason.
bool sign_master_line(const std::string& text, const long* master_id, const PrivateSeed& seed, std::string& out,
                      std::string* why);

// The line is signed and its signature verifies under one of the keys;
// false with the reason.
bool verify_line_signature(const ModuleLine& line, const std::vector<PublicKey>& keys, std::string* why);

// The package text of a module: zlib's compress, the header line and the
// data lines.  False with the reason when the module cannot be packed (empty,
// or larger than a client accepts).
bool make_package(const std::string& module, std::string& package, std::string* why);

// Unpacks package text as the client does (its own digests, the stream to
// its declared size) into *module; false with the reason.
bool unpack_package(const std::string& package, std::string& module, std::string* why);

// Unpacks the package and compares the module with the line's size and
// digests (its strong digest too when the line carries one); false with the
// reason.  The signature is verify_line_signature's.
bool verify_package(const std::string& package, const ModuleLine& line, std::string* why);

}  // namespace qvpack

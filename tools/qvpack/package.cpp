// qvpack/package.cpp -- packing, describing and verifying module packages.
#include "qvpack/package.h"

#include <sodium.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/module_package.h"
#include "protocol/module_signature.h"
#include "qvpack/md5.h"

namespace qvpack {

namespace {

namespace proto = qv::proto;

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool is_hex_n(const std::string& s, size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_hex32(const std::string& s) { return is_hex_n(s, static_cast<size_t>(proto::kPackageDigestLength)); }

std::string hex_of(const uint8_t* bytes, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

bool bytes_of_hex(const std::string& hex, uint8_t* out, size_t n) {
    if (!is_hex_n(hex, 2 * n)) return false;
    for (size_t i = 0; i < n; ++i) {
        auto v = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10; };
        out[i] = static_cast<uint8_t>(v(hex[2 * i]) << 4 | v(hex[2 * i + 1]));
    }
    return true;
}

void sodium_ready() {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "qvpack: libsodium could not start\n");
        std::abort();
    }
}

std::string strong_hex(const std::string& module) {
    sodium_ready();
    uint8_t digest[proto::kStrongDigestBytes];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(module.data()), module.size(),
                       nullptr, 0);
    return hex_of(digest, sizeof digest);
}

std::string signing_text(const ModuleLine& line) {
    char text[proto::kSigningTextSize];
    const size_t n = proto::module_signing_text(text, sizeof text, line.kind, line.platform, line.version, line.size,
                                                line.digest_a.c_str(), line.digest_b.c_str(), line.strong.c_str());
    return std::string(text, n);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!w.empty()) out.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) out.push_back(w);
    return out;
}

bool read_hex(const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16u + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out = v;
    return true;
}

int data_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text of each line: from after its marker to the next '<'.
std::vector<std::string> package_lines(const std::string& package) {
    std::vector<std::string> lines;
    const std::string up = upper(package);
    size_t at = up.find("<P>");
    while (at != std::string::npos) {
        const size_t start = at + 3;
        const size_t end = package.find('<', start);
        lines.push_back(package.substr(start, (end == std::string::npos ? package.size() : end) - start));
        at = up.find("<P>", start);
    }
    return lines;
}

}  // namespace

ModuleLine describe_module(char kind, char platform, int32_t version, const std::string& module) {
    ModuleLine line;
    line.kind = kind;
    line.platform = platform;
    line.version = version;
    line.size = static_cast<uint32_t>(module.size());
    line.digest_a = md5_hex(module.data(), module.size());
    line.digest_b = module.empty() ? std::string() : md5_hex(module.data() + 1, module.size() - 1);
    line.strong = strong_hex(module);
    return line;
}

std::string format_module_line(const ModuleLine& line) {
    char text[400];
    if (line.signature.empty())
        std::snprintf(text, sizeof text, proto::kFileLineFormat, line.kind, line.platform,
                      static_cast<int>(line.version), static_cast<unsigned>(line.size), line.digest_a.c_str(),
                      line.digest_b.c_str());
    else
        std::snprintf(text, sizeof text, proto::kSignedFileLineFormat, line.kind, line.platform,
                      static_cast<int>(line.version), static_cast<unsigned>(line.size), line.digest_a.c_str(),
                      line.digest_b.c_str(), line.strong.c_str(), line.signature.c_str());
    return text;
}

bool parse_private_key(const std::string& file_text, PrivateSeed& seed, std::string* why) {
    std::string key;
    size_t at = 0;
    while (at <= file_text.size()) {
        size_t end = file_text.find('\n', at);
        if (end == std::string::npos) end = file_text.size();
        std::string line = file_text.substr(at, end - at);
        at = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        if (!key.empty()) return fail(why, "the key file holds more than one key line");
        key = line.substr(first);
    }
    if (!bytes_of_hex(key, seed.data(), seed.size()))
        return fail(why, "the key line is not 64 hexadecimal characters");
    return true;
}

std::string new_private_key_file(PrivateSeed& seed) {
    sodium_ready();
    randombytes_buf(seed.data(), seed.size());
    return "# A Quorvane release key: the private half, the 32-byte Ed25519 seed in\n"
           "# hexadecimal.  Whoever holds this file can sign modules that clients\n"
           "# built with its public key load: keep it off build and game machines.\n"
           "# Public key: " + key_hex(public_key_of(seed)) + "\n" + hex_of(seed.data(), seed.size()) + "\n";
}

PublicKey public_key_of(const PrivateSeed& seed) {
    sodium_ready();
    PublicKey pk{};
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk.data(), sk, seed.data());
    sodium_memzero(sk, sizeof sk);
    return pk;
}

std::string key_hex(const PublicKey& key) { return hex_of(key.data(), key.size()); }

bool parse_public_key(const std::string& hex, PublicKey& key) { return bytes_of_hex(hex, key.data(), key.size()); }

std::vector<PublicKey> built_in_public_keys() {
    std::vector<PublicKey> keys;
#ifdef QV_RELEASE_KEYS
    const std::string all = QV_RELEASE_KEYS;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        PublicKey k{};
        if (parse_public_key(all.substr(at, end - at), k)) keys.push_back(k);
        at = end + 1;
    }
#endif
    return keys;
}

void sign_module_line(ModuleLine& line, const PrivateSeed& seed) {
    sodium_ready();
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    const std::string text = signing_text(line);
    uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk);
    sodium_memzero(sk, sizeof sk);
    line.signature = hex_of(signature, sizeof signature);
}

namespace {

// A whole decimal number of 32 bits, sign allowed.
bool read_int32(const std::string& s, long& out) {
    if (s.empty() || s.size() > 11) return false;
    char* end = nullptr;
    out = std::strtol(s.c_str(), &end, 10);
    return *end == '\0' && out >= -2147483647L - 1 && out <= 2147483647L;
}

}  // namespace

bool sign_master_line(const std::string& text, const long* master_id, const PrivateSeed& seed, std::string& out,
                      std::string* why) {
    std::vector<std::string> w = words(text);
    if (!w.empty() && upper(w[0]) == "<P>") w.erase(w.begin());
    const bool master = w.size() == 5 && upper(w[0]) == "S";
    const bool host = w.size() == 3 && upper(w[0]) == "M";
    if (!master && !host)
        return fail(why, "not an S line (S id host port counter) or an M line (M host port)");
    if (host != (master_id != nullptr))
        return fail(why, host ? "an M line is signed for its master: give --master ID" : "--master is for M lines only");
    const std::string& name = w[master ? 2 : 1];
    if (name.size() > proto::kMaxSignedHostLength || name.find('"') != std::string::npos)
        return fail(why, "the host name is longer than 127 characters or holds a quote");
    long id = 0, port = 0, counter = 0;
    if (master && (!read_int32(w[1], id) || !read_int32(w[3], port) || !read_int32(w[4], counter)))
        return fail(why, "the identifier, port and counter must be decimal numbers");
    if (host && (!read_int32(w[2], port) || *master_id < -2147483647L - 1 || *master_id > 2147483647L))
        return fail(why, "the port and the master identifier must be decimal numbers");
    // An identifier 0 entry keeps no host name and no port.
    const bool empty_entry = master && id == 0;
    char signed_text[proto::kLineSigningTextSize];
    const size_t n =
        master ? proto::master_signing_text(signed_text, sizeof signed_text, static_cast<int32_t>(id),
                                            empty_entry ? "" : name.c_str(), empty_entry ? 0 : static_cast<int32_t>(port))
               : proto::host_signing_text(signed_text, sizeof signed_text, static_cast<int32_t>(*master_id), name.c_str(),
                                          static_cast<int32_t>(port));
    if (n == 0) return fail(why, "the line makes no signing text");
    sodium_ready();
    uint8_t pk[crypto_sign_PUBLICKEYBYTES];
    uint8_t sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed.data());
    uint8_t signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(signed_text), n, sk);
    sodium_memzero(sk, sizeof sk);
    out = "<p>";
    for (const std::string& word : w) out += " " + word;
    out += " " + hex_of(signature, sizeof signature);
    return true;
}

bool verify_line_signature(const ModuleLine& line, const std::vector<PublicKey>& keys, std::string* why) {
    if (line.signature.empty()) return fail(why, "the line is not signed");
    if (keys.empty()) return fail(why, "no public key to verify the signature with");
    sodium_ready();
    uint8_t signature[crypto_sign_BYTES];
    if (!bytes_of_hex(line.signature, signature, sizeof signature))
        return fail(why, "the signature is not 128 hexadecimal characters");
    const std::string text = signing_text(line);
    if (text.empty()) return fail(why, "the line's digests have the wrong lengths");
    for (const PublicKey& k : keys)
        if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        k.data()) == 0)
            return true;
    return fail(why, "the signature does not verify under the release key");
}

bool parse_module_line(const std::string& text, ModuleLine& out, std::string* why) {
    std::vector<std::string> w = words(upper(text));
    if (!w.empty() && w[0] == "<P>") w.erase(w.begin());
    if ((w.size() != 7 && w.size() != 9) || w[0] != "F")
        return fail(why, "not a file line (F kind platform version size digestA digestB [strong signature])");
    if (w[1].size() != 1 || !std::strchr(proto::kModuleKinds, w[1][0])) return fail(why, "unknown module kind " + w[1]);
    if (w[2].size() != 1 || !std::strchr(proto::kModulePlatforms, w[2][0]))
        return fail(why, "unknown platform " + w[2]);
    char* end = nullptr;
    const long version = std::strtol(w[3].c_str(), &end, 10);
    if (*end || version < 1 || version > 999999) return fail(why, "bad version " + w[3]);
    uint32_t size = 0;
    if (!read_hex(w[4], size)) return fail(why, "bad size " + w[4]);
    if (!is_hex32(w[5]) || !is_hex32(w[6])) return fail(why, "a digest is not 32 hexadecimal characters");
    out.kind = w[1][0];
    out.platform = w[2][0];
    out.version = static_cast<int32_t>(version);
    out.size = size;
    out.digest_a = w[5];
    out.digest_b = w[6];
    out.strong.clear();
    out.signature.clear();
    if (w.size() == 9) {
        if (!is_hex_n(w[7], proto::kStrongDigestLength)) return fail(why, "the strong digest is not 64 hexadecimal characters");
        if (!is_hex_n(w[8], proto::kSignatureLength)) return fail(why, "the signature is not 128 hexadecimal characters");
        out.strong = w[7];
        out.signature = w[8];
    }
    return true;
}

bool make_package(const std::string& module, std::string& package, std::string* why) {
    if (module.empty()) return fail(why, "the module file is empty");
    if (module.size() > proto::kMaxModuleSize) return fail(why, "the module file is larger than a client accepts");
    uLongf packed_size = compressBound(static_cast<uLong>(module.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress(packed.data(), &packed_size, reinterpret_cast<const Bytef*>(module.data()),
                 static_cast<uLong>(module.size())) != Z_OK)
        return fail(why, "zlib could not compress the module");
    if (packed_size > proto::kMaxPackedSize) return fail(why, "the packed module is larger than a client accepts");
    packed.resize(packed_size);

    char header[160];
    std::snprintf(header, sizeof header, "%s %c %X %X %s %s\r\n", proto::kPackageMarker, proto::kPackageHeaderLetter,
                  static_cast<unsigned>(packed.size()), static_cast<unsigned>(module.size()),
                  md5_hex(packed.data(), packed.size()).c_str(), md5_hex(packed.data() + 1, packed.size() - 1).c_str());
    package = header;
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t at = 0; at < packed.size(); at += proto::kPackageBytesPerLine) {
        package += proto::kPackageMarker;
        package += ' ';
        for (size_t i = at; i < packed.size() && i < at + proto::kPackageBytesPerLine; ++i) {
            package += kHex[packed[i] >> 4];
            package += kHex[packed[i] & 15];
        }
        package += "\r\n";
    }
    return true;
}

bool unpack_package(const std::string& package, std::string& module, std::string* why) {
    const std::vector<std::string> lines = package_lines(package);
    if (lines.empty()) return fail(why, "no header line");
    const std::vector<std::string> head = words(lines[0]);
    uint32_t packed_size = 0, unpacked_size = 0;
    if (head.size() < 5 || head[0] != std::string(1, proto::kPackageHeaderLetter) || !read_hex(head[1], packed_size) ||
        !read_hex(head[2], unpacked_size) || head[3].size() != 32 || head[4].size() != 32)
        return fail(why, "malformed header line");
    if (packed_size == 0 || packed_size > proto::kMaxPackedSize || unpacked_size == 0 ||
        unpacked_size > proto::kMaxModuleSize)
        return fail(why, "header sizes out of range");
    std::string packed;
    for (size_t i = 1; i < lines.size(); ++i) {
        int high = -1;
        for (char c : lines[i]) {
            const int d = data_digit(c);
            if (d < 0) continue;
            if (high < 0) {
                high = d;
                continue;
            }
            if (packed.size() >= packed_size) return fail(why, "more data than the header announces");
            packed += static_cast<char>(high << 4 | d);
            high = -1;
        }
        if (high >= 0) return fail(why, "a data line with an odd number of digits");
    }
    if (packed.size() != packed_size) return fail(why, "less data than the header announces");
    if (md5_hex(packed.data(), packed.size()) != head[3]) return fail(why, "the package's digest A does not match");
    if (md5_hex(packed.data() + 1, packed.size() - 1) != head[4])
        return fail(why, "the package's digest B does not match");
    std::vector<uint8_t> out(unpacked_size);
    uLongf length = unpacked_size;
    if (uncompress(out.data(), &length, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        length != unpacked_size)
        return fail(why, "the data does not inflate to the declared size");
    module.assign(reinterpret_cast<const char*>(out.data()), length);
    return true;
}

bool verify_package(const std::string& package, const ModuleLine& line, std::string* why) {
    std::string module;
    if (!unpack_package(package, module, why)) return false;
    const ModuleLine have = describe_module(line.kind, line.platform, line.version, module);
    if (have.size != line.size) return fail(why, "the module's size differs from the line's");
    if (have.digest_a != upper(line.digest_a)) return fail(why, "the module's digest A differs from the line's");
    if (have.digest_b != upper(line.digest_b)) return fail(why, "the module's digest B differs from the line's");
    if (!line.strong.empty() && have.strong != upper(line.strong))
        return fail(why, "the module's strong digest differs from the line's");
    return true;
}

}  // namespace qvpack

// release_keys.h -- test release keys: a key pair made with libsodium, put
// in force in place of the keys built into the client, and signatures over
// the fields of a module-database record made with it.  The built-in keys
// come back with restore_built_in_keys (or at the end of a ScopedReleaseKey).
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "features/modules/signature.h"
#include "protocol/module_signature.h"

namespace qvtest {

struct KeyPair {
    uint8_t pk[32];
    uint8_t sk[64];
};

inline KeyPair new_keys() {
    KeyPair k{};
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(k.pk, k.sk);
    return k;
}

inline std::string hex(const uint8_t* b, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string{kHex[b[i] >> 4], kHex[b[i] & 15]};
    return s;
}

// BLAKE2b-256 of the bytes, as a record's strong digest.
inline std::string blake_hex(const std::string& bytes) {
    uint8_t d[32];
    crypto_generichash(d, sizeof d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
    return hex(d, 32);
}

// The signature (128 hex characters) with sk over a record's fields as they
// stand; "" when they make no signing text (digests of the wrong length).
inline std::string signature_over(const uint8_t sk[64], char kind, char platform, int32_t version, uint32_t size,
                                  const std::string& a, const std::string& b, const std::string& strong) {
    char text[qv::proto::kSigningTextSize];
    const size_t n = qv::proto::module_signing_text(text, sizeof text, kind, platform, version, size, a.c_str(),
                                                    b.c_str(), strong.c_str());
    if (n == 0) return "";
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text), n, sk);
    return hex(sig, 64);
}

// The signature field of a master's S line (id, host name, port) or of a
// host record's M line (the owning master's id, host name, port), by sk.
inline std::string line_signature(const uint8_t sk[64], const char* word, int32_t id, const std::string& host,
                                  int32_t port) {
    char text[qv::proto::kLineSigningTextSize];
    const size_t n = qv::proto::line_signing_text(text, sizeof text, word, id, host.c_str(), port);
    EXPECT_GT(n, 0u) << "the fields make no signing text";
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text), n, sk);
    return hex(sig, 64);
}

// "<p> S id host port counter <signature>" signed by sk.
inline std::string signed_master_line(const uint8_t sk[64], int32_t id, const std::string& host, int32_t port,
                                      int32_t counter = 0) {
    return "<p> S " + std::to_string(id) + " " + host + " " + std::to_string(port) + " " + std::to_string(counter) +
           " " + line_signature(sk, qv::proto::kMasterSigningTextWord, id, host, port) + "\r\n";
}

// "<p> M host port <signature>" signed by sk for master id.
inline std::string signed_host_line(const uint8_t sk[64], int32_t master_id, const std::string& host, int32_t port) {
    return "<p> M " + host + " " + std::to_string(port) + " " +
           line_signature(sk, qv::proto::kHostSigningTextWord, master_id, host, port) + "\r\n";
}

#ifdef QV_TEST_PRIVATE_KEY_FILE
// The reference deployment's key pair (the default build's built-in key),
// from its fixture file.
inline const KeyPair& reference_keys() {
    static const KeyPair keys = [] {
        KeyPair k{};
        std::FILE* f = std::fopen(QV_TEST_PRIVATE_KEY_FILE, "rb");
        EXPECT_NE(f, nullptr);
        std::string text;
        char buffer[512];
        size_t n = 0;
        while (f && (n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
        if (f) std::fclose(f);
        std::string seed_hex;
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
            if (!line.empty() && line[0] != '#') seed_hex = line;
            at = end + 1;
        }
        uint8_t seed[32] = {};
        EXPECT_EQ(seed_hex.size(), 64u);
        for (size_t i = 0; i < 32 && seed_hex.size() == 64; ++i) seed[i] = static_cast<uint8_t>(std::stoi(seed_hex.substr(2 * i, 2), nullptr, 16));
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_seed_keypair(k.pk, k.sk, seed);
        return k;
    }();
    return keys;
}
#endif

// Puts these public keys (at most two) in force; none makes an MD5-only client.
inline void use_keys(const std::vector<const uint8_t*>& keys) {
    uint8_t k[2][32] = {};
    for (size_t i = 0; i < keys.size() && i < 2; ++i) std::memcpy(k[i], keys[i], 32);
    qv::release_keys_replace(k, static_cast<int>(keys.size() < 2 ? keys.size() : 2));
}
inline void restore_built_in_keys() { qv::release_keys_replace(nullptr, -1); }

// A fresh release key in force for the life of the object (a fixture
// member: from before SetUp to after TearDown).
struct ScopedReleaseKey {
    KeyPair keys = new_keys();
    ScopedReleaseKey() { use_keys({keys.pk}); }
    ~ScopedReleaseKey() { restore_built_in_keys(); }
    ScopedReleaseKey(const ScopedReleaseKey&) = delete;
    ScopedReleaseKey& operator=(const ScopedReleaseKey&) = delete;
};

}  // namespace qvtest

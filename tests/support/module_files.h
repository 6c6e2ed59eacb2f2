// module_files.h -- module files for the agent and install tests: the real
// sample agent and the fixture library, their packages made by the
// packaging tool's code, and the module-database lines a master carries for
// them, signed with a test release key or unsigned.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "qvpack/package.h"
#include "release_keys.h"
#include "test_files.h"

namespace qvtest {

// The sample agent module (answers QV_TEST_AGENT_VERSION) and the fixture
// library (only `cb`, answering QV_FIXTURE_CLIENT_VERSION), as bytes.
inline std::string sample_agent_bytes() { return read_file(QV_TEST_AGENT_LIBRARY); }
inline std::string fixture_library_bytes() { return read_file(QV_TEST_FIXTURE_LIBRARY); }
inline constexpr int32_t kAgentVersion = QV_TEST_AGENT_VERSION;
inline constexpr int32_t kFixtureClientVersion = QV_FIXTURE_CLIENT_VERSION;
// The fixture built to answer the client's own version less one: an older
// client library.
inline std::string older_fixture_library_bytes() { return read_file(QV_TEST_OLDER_FIXTURE_LIBRARY); }

// What the module tests hold beside the client: the release key the built
// records are signed with, and the bytes of the sample agent and of the
// fixture client library.  A fixture class derives from it after UnitClient.
struct ModuleFiles {
    ScopedReleaseKey release;
    std::string agent = sample_agent_bytes();
    std::string fixture = fixture_library_bytes();
};
inline constexpr int32_t kOlderFixtureClientVersion = QV_OLDER_FIXTURE_CLIENT_VERSION;

// The package text of a module, made as the packaging tool makes it.
inline std::string package_of(const std::string& module) {
    std::string package, why;
    EXPECT_TRUE(qvpack::make_package(module, package, &why)) << why;
    return package;
}

// The module database's F line for a module of a kind and version, without
// the signed fields (as a master that cannot sign carries it).
inline std::string database_line(char kind, int32_t version, const std::string& module, char platform = 'W') {
    return qvpack::format_module_line(qvpack::describe_module(kind, platform, version, module)) + "\r\n";
}

// The line with its fields as they stand (a test may have changed some),
// signed with the key pair over them.
inline std::string signed_line(qvpack::ModuleLine line, const KeyPair& keys) {
    line.signature = signature_over(keys.sk, line.kind, line.platform, line.version, line.size, line.digest_a,
                                    line.digest_b, line.strong);
    EXPECT_FALSE(line.signature.empty()) << "the fields make no signing text";
    return qvpack::format_module_line(line) + "\r\n";
}

// The signed F line a deployment publishes for a module.
inline std::string signed_database_line(char kind, int32_t version, const std::string& module, const KeyPair& keys,
                                        char platform = 'W') {
    return signed_line(qvpack::describe_module(kind, platform, version, module), keys);
}

// A record of a module that the signature check refuses, and the reason its
// refusal line gives: "Module refused, not loaded: <path> (<why>)".
struct RefusedRecord {
    const char* what;
    std::string line;
    std::string why;
};

// The three ways a record of the module fails while a test release key is
// in force: not signed, signed by another key, and signed by the release key
// with a strong digest of other bytes (its MD5 digests match the module).
inline std::vector<RefusedRecord> refused_records(char kind, int32_t version, const std::string& module,
                                                  const KeyPair& release) {
    qvpack::ModuleLine other_bytes = qvpack::describe_module(kind, 'W', version, module);
    other_bytes.strong = blake_hex(module + "x");
    return {
        {"unsigned", database_line(kind, version, module), "its module database record is not signed"},
        {"signed by another key", signed_database_line(kind, version, module, new_keys()),
         "the signature of its module database record does not verify"},
        {"a wrong strong digest", signed_line(other_bytes, release),
         "its BLAKE2b digest differs from the signed record's"},
    };
}

inline std::string refusal_line(const std::string& path, const RefusedRecord& r) {
    return "Module refused, not loaded: " + path + " (" + r.why + ")";
}

// Only the record of other bytes verifies: the others do not count for an
// install, which then finds no record of the version it may unpack against
// and says so, naming the package.
inline bool record_verifies(const RefusedRecord& r) {
    return r.why == "its BLAKE2b digest differs from the signed record's";
}
inline std::string unverified_line(const std::string& package_path, int32_t version) {
    return "Module not installed: " + package_path + " (no module database record of version " +
           std::to_string(version) + " has a signature that verifies)";
}

// qvcl.db text of one master (numeric address, never resolved, its S line
// signed by the release key in force) carrying the given F lines.
inline std::string database_with(const std::string& lines, const KeyPair& release) {
    return signed_master_line(release.sk, 7, "127.0.0.5", 27961) + lines;
}

// The module file names of this client (platform letter w, lower case).
inline std::string six_digits(int32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(v));
    return text;
}
inline std::string agent_package_name(int32_t v) { return "wa" + six_digits(v) + ".htm"; }
inline std::string agent_unpacked_name(int32_t v) { return "wa" + six_digits(v) + ".dll"; }
inline std::string client_package_name(int32_t v) { return "wc" + six_digits(v) + ".htm"; }
inline std::string client_unpacked_name(int32_t v) { return "wc" + six_digits(v) + ".dll"; }

// The library file at p is mapped into this process: its module is known to
// the loader (Windows), or a mapping of it is listed (Linux, also after the
// file was deleted or replaced).
inline bool library_mapped(const fs::path& p) {
#ifdef _WIN32
    std::string path = p.string();
    for (char& c : path)
        if (c == '/') c = '\\';
    return GetModuleHandleA(path.c_str()) != nullptr;
#else
    const std::string maps = read_file("/proc/self/maps");
    return maps.find(fs::absolute(p).lexically_normal().string()) != std::string::npos;
#endif
}

}  // namespace qvtest

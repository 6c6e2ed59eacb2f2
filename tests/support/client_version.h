// client_version.h -- the version the client under test was built with (the
// build's QV_CLIENT_VERSION), for the messages tests send and the lines they
// expect: a build with another version passes the same tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace qvtest {

#if defined(QV_CLIENT_VERSION)
inline constexpr int32_t kClientVersion = QV_CLIENT_VERSION;  // the client linked into the test
#else
inline constexpr int32_t kClientVersion = QV_TEST_CLIENT_VERSION;  // the library the test loads
#endif
static_assert(kClientVersion > 1, "a client one version below this one exists");

// The version as a message carries it ("1056").
inline std::string version_text(int32_t version = kClientVersion) { return std::to_string(version); }
inline const std::string kOwn = version_text();

// The version as the console shows it ("1.056").
inline std::string dotted_version(int32_t version = kClientVersion) {
    char text[32];
    std::snprintf(text, sizeof text, "%d.%03d", static_cast<int>(version / 1000), static_cast<int>(version % 1000));
    return text;
}

// The version line of an enabled client with this agent version.
inline std::string version_line(int32_t agent = 0, int32_t version = kClientVersion) {
    return "Quorvane Client (v" + dotted_version(version) + " | A" + std::to_string(agent) + ") Enabled";
}

}  // namespace qvtest

// next_client_test.cpp -- the second client build (bin/next), the library
// that update tests stage: it answers its own version to code 17 and shows
// it in its version line, and the product keeps the version of this build.
#include <cstdio>

#include "client_fixture.h"

namespace qvtest {
namespace {

class NextClient : public ClientTest {
  protected:
    static std::string next_library() {
#if defined(_WIN32)
        return std::string("next\\") + QV_TEST_NEXT_LIBRARY;
#else
        return std::string("next/") + QV_TEST_NEXT_LIBRARY;
#endif
    }
    static std::string version_line(int32_t version) {
        char line[80];
        std::snprintf(line, sizeof line, "Quorvane Client (v%d.%03d | A0) Enabled", static_cast<int>(version / 1000),
                      static_cast<int>(version % 1000));
        return line;
    }
};

TEST_F(NextClient, AnswersItsOwnVersion) {
    static_assert(QV_TEST_NEXT_VERSION != QV_TEST_CLIENT_VERSION, "the two builds differ in version");
    load(next_library().c_str());
    EXPECT_EQ(cb(QV_CALL_VERSION), QV_TEST_NEXT_VERSION);
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has(version_line(QV_TEST_NEXT_VERSION))) << (host.console.empty() ? "" : host.console.back());
}

TEST_F(NextClient, TheProductKeepsTheVersionOfThisBuild) {
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(cb(QV_CALL_VERSION), QV_TEST_CLIENT_VERSION);
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has(version_line(QV_TEST_CLIENT_VERSION)));
}

}  // namespace
}  // namespace qvtest

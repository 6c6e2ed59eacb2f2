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
};

TEST_F(NextClient, AnswersItsOwnVersion) {
    static_assert(QV_TEST_NEXT_VERSION != kClientVersion, "the two builds differ in version");
    load(next_library().c_str());
    EXPECT_EQ(cb(QV_CALL_VERSION), QV_TEST_NEXT_VERSION);
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has(version_line(0, QV_TEST_NEXT_VERSION))) << (host.console.empty() ? "" : host.console.back());
}

TEST_F(NextClient, TheProductKeepsTheVersionOfThisBuild) {
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(cb(QV_CALL_VERSION), kClientVersion);
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has(version_line(0, kClientVersion)));
}

}  // namespace
}  // namespace qvtest

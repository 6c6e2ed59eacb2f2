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

// A host loads the library by a name relative to its working directory: the
// file of that name there is loaded, not one the system's library search
// finds first (the build's own copy beside the test program, here).
TEST_F(NextClient, ARelativeNameLoadsTheFileInTheWorkingDirectory) {
    const fs::path dir = home.path / "game";
    fs::create_directories(dir);
    fs::copy_file(next_library(), dir / QV_TEST_LIBRARY);
    struct WorkingDirectory {
        fs::path before = fs::current_path();
        ~WorkingDirectory() { fs::current_path(before); }
    } restore;
    fs::current_path(dir);
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(cb(QV_CALL_VERSION), QV_TEST_NEXT_VERSION);
}

}  // namespace
}  // namespace qvtest

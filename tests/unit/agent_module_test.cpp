// agent_module_test.cpp -- the sample agent module, loaded as the client
// loads it (qvag.dll in a client directory, through the platform layer's
// library calls) and called with every code it knows and one it does not.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/platform/platform.h"
#include "quorvane/agent.h"
#include "test_files.h"

namespace qvtest {
namespace {

class AgentModule : public ::testing::Test {
  protected:
    fs::path dir;
    qv::plat::LibraryHandle lib = nullptr;
    QvAgentEntryFn entry = nullptr;
    QvGameContext ctx{};

    void SetUp() override {
        dir = fs::temp_directory_path() / ("qvagent-" + unique_suffix());
        fs::create_directories(dir);
        fs::copy_file(QV_TEST_AGENT_LIBRARY, dir / QV_AGENT_FILE_NAME);
        const std::string path = client_style(dir) + QV_AGENT_FILE_NAME;
        lib = qv::plat::library_open(path.c_str());
        ASSERT_NE(lib, nullptr) << path;
        entry = reinterpret_cast<QvAgentEntryFn>(qv::plat::library_symbol(lib, QV_AGENT_ENTRY_NAME));
        ASSERT_NE(entry, nullptr);
    }
    void TearDown() override {
        qv::plat::library_close(lib);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The answer read as an error text ("" for 0).
    std::string text_answer(int32_t code, const char* text) {
        const int32_t answer = entry(&ctx, code, 0, text);
        return answer == 0 ? std::string() : std::string(reinterpret_cast<const char*>(static_cast<intptr_t>(answer)));
    }
};

TEST_F(AgentModule, AnswersBothVersionCodesWithItsBuildVersion) {
    EXPECT_EQ(entry(&ctx, QV_AGENT_START, 0, nullptr), QV_TEST_AGENT_VERSION);
    EXPECT_EQ(entry(&ctx, QV_AGENT_VERSION, 0, nullptr), QV_TEST_AGENT_VERSION);
    EXPECT_EQ(entry(nullptr, QV_AGENT_VERSION, 0, nullptr), QV_TEST_AGENT_VERSION);
}

TEST_F(AgentModule, LibraryCheckFindsLoadedLibrariesOnly) {
    struct Case {
        const char* what;
        const char* name;
        std::string answer;
    } cases[] = {
        {"the agent itself is loaded", QV_AGENT_FILE_NAME, "Library qvag.dll is loaded in the game process"},
        {"a library nobody loaded", "qv-no-such-library.dll", ""},
        {"a name that only begins like a loaded one", "qvag.dl", ""},
        {"no name", nullptr, "Library check without a library name"},
        {"an empty name", "", "Library check without a library name"},
        {"a path with '/'", "x/qvag.dll", "Library check needs a bare file name"},
        {"a path with '\\'", "x\\qvag.dll", "Library check needs a bare file name"},
        {"a name longer than a file name", nullptr, "Library check needs a bare file name"},
    };
    const std::string long_name(300, 'q');
    cases[7].name = long_name.c_str();
    for (const Case& c : cases) EXPECT_EQ(text_answer(QV_AGENT_LIBRARY_CHECK, c.name), c.answer) << c.what;
}

TEST_F(AgentModule, UnknownCodesAnswerAnErrorText) {
    EXPECT_EQ(text_answer(5, "x"), "Unknown agent code 5");
    EXPECT_EQ(text_answer(-1, nullptr), "Unknown agent code -1");
}

TEST_F(AgentModule, UnloadNoticeDropsTheLastErrorText) {
    const int32_t answer = entry(&ctx, 5, 0, nullptr);
    ASSERT_NE(answer, 0);
    const char* kept = reinterpret_cast<const char*>(static_cast<intptr_t>(answer));
    ASSERT_STREQ(kept, "Unknown agent code 5");
    EXPECT_EQ(entry(&ctx, QV_AGENT_UNLOAD, 0, nullptr), 0);
    EXPECT_STREQ(kept, "");
    // It still answers after the notice: the client may keep it loaded.
    EXPECT_EQ(entry(&ctx, QV_AGENT_VERSION, 0, nullptr), QV_TEST_AGENT_VERSION);
}

}  // namespace
}  // namespace qvtest

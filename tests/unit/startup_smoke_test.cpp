// Start-up through cb/ca with the client linked in.
#include "unit_client.h"

namespace qvtest {
namespace {

class StartupSmoke : public UnitClient {};

TEST_F(StartupSmoke, EnabledClientStartsOnFirstFrame) {
    start(false);
    EXPECT_TRUE(console_has("Quorvane Client (v1.056 | A0) Enabled"));
    EXPECT_TRUE(fs::is_directory(client_dir / "htm"));
}

TEST_F(StartupSmoke, UnknownLineIsReported) {
    start();
    auto lines = run("qv_nothing here");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Unknown Command/Setting: qv_nothing here");
}

}  // namespace
}  // namespace qvtest

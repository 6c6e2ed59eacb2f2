// entry_points_test.cpp -- the built library through `cb` and `ca` only: the
// pure call codes, start-up gating and the event queue.
#include <cstring>

#include "client_fixture.h"

namespace qvtest {
namespace {

class EntryPoints : public ClientTest {};

TEST_F(EntryPoints, PureCodesAnswerBeforeStartUp) {
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(cb(QV_CALL_VERSION), 1056);
    EXPECT_EQ(cb(19), 90000);
    EXPECT_EQ(cb(20), 90000);
    EXPECT_EQ(cb(21), 90000);
    EXPECT_EQ(cb(22), 0);
    EXPECT_EQ(cb(500), 0);
    // None of them started the client.
    EXPECT_TRUE(host.console.empty());
    EXPECT_EQ(host.ctx.seeded_md5_hex, nullptr);
}

TEST_F(EntryPoints, FirstFramePrintsTheVersionLine) {
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has("Quorvane Client (v1.056 | A0) Enabled"));
    EXPECT_STREQ(host.ctx.message_prefix, "Quorvane Client");
    EXPECT_NE(host.ctx.seeded_md5_hex, nullptr);
    EXPECT_TRUE(fs::is_directory(client_dir / "scrnshot"));
}

}  // namespace
}  // namespace qvtest

// entry_points_test.cpp -- the built library through `cb` and `ca` only: the
// pure call codes, start-up gating, the event queue, the channel key call and
// the digest function the client hands the host.
#include <cstring>

#include "client_fixture.h"

namespace qvtest {
namespace {

using qvhost::result_text;

class EntryPoints : public ClientTest {
  protected:
    int32_t discard_event() { return cb(QV_EVENT_DISCARD_A); }
    std::vector<std::string> lines_with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& l : host.console)
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }
};

TEST_F(EntryPoints, PureCodesAnswerBeforeStartUp) {
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(cb(QV_CALL_VERSION), kClientVersion);
    EXPECT_EQ(cb(19), 90000);
    EXPECT_EQ(cb(20), 90000);
    EXPECT_EQ(cb(21), 90000);
    EXPECT_EQ(cb(22), 0);
    EXPECT_EQ(cb(500), 0);
    // None of them started the client.
    EXPECT_TRUE(host.console.empty());
    EXPECT_EQ(host.ctx.seeded_md5_hex, nullptr);
    EXPECT_FALSE(fs::exists(client_dir / "scrnshot"));
}

TEST_F(EntryPoints, FirstFrameStartsTheClient) {
    load(QV_TEST_LIBRARY);
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has(version_line()));
    EXPECT_STREQ(host.ctx.message_prefix, "Quorvane Client");
    ASSERT_NE(host.ctx.client_stub_zero, nullptr);
    EXPECT_EQ(host.ctx.client_stub_zero(), 0);
    ASSERT_NE(host.ctx.client_stub_none, nullptr);
    host.ctx.client_stub_none();
    EXPECT_NE(host.ctx.seeded_md5_hex, nullptr);
    for (const char* sub : {"scrnshot", "dll", "htm"}) EXPECT_TRUE(fs::is_directory(client_dir / sub)) << sub;
    // Once directly, once by the first run of the screenshot capture stage.
    EXPECT_EQ(host.notifies, (std::vector<int32_t>{QV_NOTIFY_STARTUP, QV_NOTIFY_STARTUP}));
}

TEST_F(EntryPoints, WrongInterfaceWordFailsAndIsRetried) {
    load(QV_TEST_LIBRARY);
    host.ctx.interface_magic = 0xABCD1234u;
    char line[] = "qv_Ver";
    EXPECT_STREQ(result_text(cb(QV_EVENT_COMMAND, 6, line)), "QV ERROR: Client Failed to Initialize");
    ASSERT_EQ(host.console.size(), 2u);
    EXPECT_EQ(host.console[0].substr(host.console[0].size() - 7), " (1234)");
    EXPECT_EQ(host.console[1].rfind("(A) ", 0), 0u);
    // `ca` fails the same way without printing; nothing was queued.
    host.console.clear();
    EXPECT_STREQ(result_text(ca()), "QV ERROR: Client Failed to Initialize");
    EXPECT_EQ(host.console.size(), 1u);  // only the interface line of the retry
    host.ctx.interface_magic = QV_INTERFACE_MAGIC;
    host.console.clear();
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has(version_line()));
}

TEST_F(EntryPoints, DisabledClientStillTakesCommands) {
    load(QV_TEST_LIBRARY, "cl_quorvane 0\r\n");
    command("qv_Ver");
    EXPECT_EQ(ca(), 0);
    EXPECT_TRUE(console_has("Quorvane Client is currently Disabled"));
    EXPECT_FALSE(fs::exists(client_dir / "scrnshot"));
    EXPECT_EQ(cb(QV_CALL_IS_ENABLED), 0);
}

// The host shows every line under message_prefix; a client that never
// starts (switched off, or a host record it cannot use) and calls made
// before start-up must not leave it empty.
TEST_F(EntryPoints, LinesBeforeStartUpComeWithThePrefix) {
    struct Case {
        const char* name;
        const char* game_settings;
        uint32_t magic;
        int32_t code;  // 14 (the command qv_Ver), or a call that prints
    };
    const Case cases[] = {
        {"disabled, a command", "cl_quorvane 0\r\n", QV_INTERFACE_MAGIC, QV_EVENT_COMMAND},
        {"disabled, switched off again", "cl_quorvane 0\r\n", QV_INTERFACE_MAGIC, QV_CALL_DISABLE_NEXT_START},
        {"wrong interface word", "cl_quorvane 1\r\n", 0xABCD1234u, QV_EVENT_COMMAND},
    };
    struct Seen {
        std::vector<std::string> prefixes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (qvhost::is_loaded(client)) qvhost::unload_client(client);
        load(QV_TEST_LIBRARY, c.game_settings);
        host.ctx.interface_magic = c.magic;
        Seen seen;
        host.hooks.user = &seen;
        host.hooks.on_print = [](void* user, const char* prefix, const char*) {
            static_cast<Seen*>(user)->prefixes.emplace_back(prefix);
        };
        if (c.code == QV_EVENT_COMMAND)
            command("qv_Ver");
        else
            cb(c.code);
        ca();
        ASSERT_FALSE(seen.prefixes.empty());
        for (const auto& prefix : seen.prefixes) EXPECT_EQ(prefix, "Quorvane Client");
        host.hooks = qvhost::HostHooks{};
    }
}

// A prefix the player chose stays: only an empty one before start-up is
// filled in.
TEST_F(EntryPoints, PrefixOfARunningClientIsThePlayers) {
    load(QV_TEST_LIBRARY);
    ca();
    command("qv_MsgPrefix Mine");
    ca();
    cb(QV_CALL_DISABLE_NEXT_START);
    EXPECT_STREQ(host.ctx.message_prefix, "Mine");
}

TEST_F(EntryPoints, EventsAreHandledInArrivalOrder) {
    load(QV_TEST_LIBRARY);
    ca();
    host.console.clear();
    for (const char* line : {"first_line", "second_line", "third_line"}) command(line);
    ca();
    EXPECT_EQ(lines_with("Unknown Command/Setting: "),
              (std::vector<std::string>{"Unknown Command/Setting: first_line", "Unknown Command/Setting: second_line",
                                        "Unknown Command/Setting: third_line"}));
}

TEST_F(EntryPoints, QueueHoldsExactly256Events) {
    load(QV_TEST_LIBRARY);
    ca();
    for (int i = 0; i < 256; ++i) ASSERT_EQ(discard_event(), 0) << i;
    EXPECT_STREQ(result_text(discard_event()), "QV ERROR: Event Overflow");
    // One event taken out with a negative budget makes room for one more.
    EXPECT_EQ(ca(-1), 0);
    EXPECT_EQ(discard_event(), 0);
    EXPECT_STREQ(result_text(discard_event()), "QV ERROR: Event Overflow");
}

TEST_F(EntryPoints, NegativeBudgetTakesTheNewestEventFirst) {
    load(QV_TEST_LIBRARY);
    ca();
    command("older_line");
    command("newer_line");
    host.console.clear();
    EXPECT_EQ(ca(-1), 0);
    EXPECT_EQ(host.console, std::vector<std::string>{"Unknown Command/Setting: newer_line"});
    EXPECT_EQ(ca(-1), 0);
    EXPECT_EQ(host.console.back(), "Unknown Command/Setting: older_line");
    EXPECT_EQ(ca(-1), 0);  // empty queue
    EXPECT_EQ(host.console.size(), 2u);
}

TEST_F(EntryPoints, ChannelKeyCallKeepsOneAddressAndTheHostsText) {
    load(QV_TEST_LIBRARY);
    char text[] = "key 1 2 3 4";
    const char* key = result_text(cb(QV_CALL_CHANNEL_KEY, 0, text));
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(text, "key 1 2 3 4");
    const std::string first = key;
    EXPECT_EQ(first.size(), 13u);
    // Only the low byte of each number counts; minus signs are skipped.
    char same[] = "key 257 -258 515 4";
    EXPECT_EQ(result_text(cb(QV_CALL_CHANNEL_KEY, 0, same)), key);
    EXPECT_EQ(std::string(key), first);
    char other[] = "key 1 2 3 5";
    cb(QV_CALL_CHANNEL_KEY, 0, other);
    EXPECT_NE(std::string(key), first);
    // Missing numbers read as zeros.
    char none[] = "key";
    cb(QV_CALL_CHANNEL_KEY, 0, none);
    char zeros[] = "key 0 0 0 0";
    const std::string from_missing = key;
    cb(QV_CALL_CHANNEL_KEY, 0, zeros);
    EXPECT_EQ(std::string(key), from_missing);
}

TEST_F(EntryPoints, DigestFunctionGivesMd5WithSeedZero) {
    load(QV_TEST_LIBRARY);
    ca();
    ASSERT_NE(host.ctx.seeded_md5_hex, nullptr);
    struct Case {
        const char* message;
        const char* digest;
    };
    const Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(host.ctx.seeded_md5_hex(c.message, static_cast<int32_t>(std::strlen(c.message)), 0), c.digest)
            << c.message;
    const std::string plain = host.ctx.seeded_md5_hex("abc", 3, 0);
    EXPECT_NE(std::string(host.ctx.seeded_md5_hex("abc", 3, 1)), plain);
}

TEST_F(EntryPoints, SwitchesChangeTheNextStartOnly) {
    load(QV_TEST_LIBRARY);
    ca();
    EXPECT_EQ(cb(QV_CALL_IS_ENABLED), 1);
    host.console.clear();
    EXPECT_EQ(cb(QV_CALL_DISABLE_NEXT_START), 0);
    EXPECT_EQ(host.console, std::vector<std::string>{"The Quorvane Client will be disabled the NEXT TIME upon startup."});
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 0\r\n");
    EXPECT_EQ(cb(QV_CALL_IS_ENABLED), 0);  // the switch reads 0 now ...
    command("still_running");               // ... but the client runs on
    ca();
    EXPECT_TRUE(console_has("Unknown Command/Setting: still_running"));
    EXPECT_EQ(cb(QV_CALL_ENABLE), 0);
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 1\r\n");
    EXPECT_EQ(cb(QV_CALL_IS_ENABLED), 1);
}

TEST_F(EntryPoints, UnloadAndReloadStartsAfresh) {
    load(QV_TEST_LIBRARY);
    ca();
    qvhost::unload_client(client);
    host.console.clear();
    std::memset(host.ctx.message_prefix, 0, sizeof host.ctx.message_prefix);
    client = qvhost::load_client(loaded_path.c_str());
    ASSERT_TRUE(qvhost::is_loaded(client)) << client.error;
    ca();
    EXPECT_TRUE(console_has(version_line()));
}

// Unloading while the client's own threads run (a name lookup for the web
// update server) stops them first; the library loaded again into the same
// record starts with its defaults, not the settings of the first load.
TEST_F(EntryPoints, UnloadWithThreadsRunningAndReloadIntoTheSameRecord) {
    load(QV_TEST_LIBRARY);
    ca();
    for (const char* line : {"qv_Sleep 30", "QV_WEBUPDATE"}) command(line);
    ca();
    ASSERT_TRUE(console_has("qv_Sleep = 30 (20 to 500)"));
    ASSERT_TRUE(console_has("Attempting QV Web Update"));
    qvhost::unload_client(client);
    host.console.clear();
    client = qvhost::load_client(loaded_path.c_str());
    ASSERT_TRUE(qvhost::is_loaded(client)) << client.error;
    command("qv_Sleep");
    ca();
    EXPECT_TRUE(console_has("Quorvane Client (v1.056 | A0) Enabled"));
    EXPECT_TRUE(console_has("qv_Sleep = 60 (20 to 500)"));
    EXPECT_FALSE(console_has("qv_Sleep = 30 (20 to 500)"));
}

// Texts the client builds at run time never stand in the binary as plain text.
TEST_F(EntryPoints, BuiltInTextsAreNotPlainInTheLibrary) {
    const std::string image = read_file(QV_TEST_LIBRARY_PATH_PREFIX QV_TEST_LIBRARY);
    ASSERT_GT(image.size(), 10000u);
    EXPECT_NE(image.find("QV ERROR: Event Overflow"), std::string::npos);  // quoted texts stay plain
    for (const char* hidden : {"QvChannelBase", "qvupdate.tmp", "Host extension ignored", "Connected to game server",
                               "Host interface is not the one"})
        EXPECT_EQ(image.find(hidden), std::string::npos) << hidden;
}

}  // namespace
}  // namespace qvtest

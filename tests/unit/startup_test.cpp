// startup_test.cpp -- start-up on the first call from the host, the
// cl_quorvane switch and the host calls that change it (codes 113, 117 and
// 118), the host interface checks, the values start-up draws and the slots
// it fills in the host's record, and the request key, which nothing the
// client sends gives away.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/client_state.h"
#include "top/frame_pass.h"
#include "base/game_vars.h"
#include "features/serverlink/channel.h"
#include "unit_client.h"
#include "base/seeded_md5.h"
#include "base/secure_random.h"
#include "base/util/random.h"

namespace qvtest {
namespace {

using qvhost::result_text;

const std::string kVersionLine = version_line();
const char kMarkerLine[] = "qv_StartupMarker";

class Startup : public UnitClient {
  protected:
    size_t count_lines(const std::string& line) const {
        size_t n = 0;
        for (const auto& l : host.console) n += l == line;
        return n;
    }
    size_t count_containing(const std::string& part) const {
        size_t n = 0;
        for (const auto& l : host.console) n += l.find(part) != std::string::npos;
        return n;
    }
    // A start-up script whose one line the interpreter answers on the console.
    void marker_script() { write_file(client_dir / "qvcl.cfg", std::string(kMarkerLine) + "\r\n"); }
    size_t marker_runs() const { return count_containing(kMarkerLine); }
    std::string settings_file() const { return read_file(client_dir / "qvclgame.cfg"); }
    void copy_prefix(const char* prefix) {
        std::snprintf(host.ctx.message_prefix, sizeof host.ctx.message_prefix, "%s", prefix);
    }
    bool subdirectories_exist() const {
        for (const char* sub : {"scrnshot", "dll", "htm"})
            if (!fs::is_directory(client_dir / sub)) return false;
        return true;
    }
};

// ---- starting ------------------------------------------------------------------

TEST_F(Startup, EnabledClientStartsOnTheFirstFrame) {
    marker_script();
    start(false);
    EXPECT_EQ(qv::client_state().initialised, 1);
    EXPECT_TRUE(qv::client_enabled());
    EXPECT_EQ(count_lines(kVersionLine), 1u);
    EXPECT_EQ(marker_runs(), 1u);
    EXPECT_TRUE(subdirectories_exist());
    EXPECT_STREQ(host.ctx.message_prefix, "Quorvane Client");
    EXPECT_EQ(std::string(qv::client_directory()), client_style(client_dir));

    // Start-up does not run again.
    for (int i = 0; i < 3; ++i) {
        g_now += 60;
        ca();
        queue_command("qv_again");
    }
    EXPECT_EQ(count_lines(kVersionLine), 1u);
    EXPECT_EQ(marker_runs(), 1u);
}

// Runs a test body with the current directory moved into the test's own
// directory, and moves it back.
struct WorkingDirectory {
    fs::path saved;
    explicit WorkingDirectory(const fs::path& dir) : saved(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() { fs::current_path(saved); }
};

TEST_F(Startup, ClientDirectoryIsCreatedBelowTheHomeDirectory) {
    const fs::path game_home = home / "gamehome";
    const fs::path run_dir = home / "run";
    fs::create_directories(game_home);
    fs::create_directories(run_dir);
    WorkingDirectory cwd(run_dir);
    // With an empty client_dir the game-settings file is the bare name in
    // the current directory.
    write_file(run_dir / "qvclgame.cfg", "cl_quorvane 1\r\n");
    qvhost::init_host(host, "", client_style(game_home).c_str(), "");
    ca();
    EXPECT_EQ(qv::client_state().initialised, 1);
    for (const char* sub : {"", "scrnshot", "dll", "htm"})
        EXPECT_TRUE(fs::is_directory(game_home / "qv" / sub)) << sub;
    EXPECT_EQ(std::string(qv::client_directory()), client_style(game_home / "qv"));
    // The agent load at the end of start-up fills the host's empty field
    // by the same rule.
    EXPECT_EQ(std::string(host.ctx.client_dir), client_style(game_home / "qv"));
}

TEST_F(Startup, SlotsOfTheHostRecordAreFilled) {
    start();
    ASSERT_NE(host.ctx.client_stub_zero, nullptr);
    EXPECT_EQ(host.ctx.client_stub_zero(), 0);
    ASSERT_NE(host.ctx.client_stub_none, nullptr);
    host.ctx.client_stub_none();
    ASSERT_NE(host.ctx.seeded_md5_hex, nullptr);
    const char data[] = "identity bytes";
    qv::Md5Digest d;
    qv::md5_digest(d, data, 14, 0x1234u);
    EXPECT_STREQ(host.ctx.seeded_md5_hex(data, 14, 0x1234u), d.hex);
    ASSERT_FALSE(host.notifies.empty());
    for (int32_t code : host.notifies) EXPECT_EQ(code, QV_NOTIFY_STARTUP);
}

TEST_F(Startup, DrawnValues) {
    std::set<size_t> lengths;
    bool saw_high_byte = false;
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        qv::unload_client();
        g_now = seed * 7919u;
        start();
        const std::string key = qv::client_state().request_key;
        ASSERT_GE(key.size(), 8u) << seed;
        ASSERT_LE(key.size(), 15u) << seed;
        lengths.insert(key.size());
        for (char c : key) {
            const unsigned byte = static_cast<unsigned char>(c);
            EXPECT_NE(c, '"') << seed;
            EXPECT_GE(byte, 33u) << seed;
            EXPECT_LE(byte, 132u) << seed;
            saw_high_byte = saw_high_byte || byte >= 127;
        }
        EXPECT_NE(qv::client_token(), 0u) << seed;
        EXPECT_GE(qv::client_state().master_rotation, 0);
        EXPECT_LE(qv::client_state().master_rotation, 3);
    }
    EXPECT_EQ(lengths.size(), 8u);  // every length from 8 to 15 occurs
    EXPECT_TRUE(saw_high_byte);
}

// ---- the request key ----------------------------------------------------------

// The sources the key may come from, as a test sets them: libsodium's
// initialisation made to fail, the platform's generator counted (it still
// answers from the system's generator) or made to fail.
int failing_sodium_init() { return -1; }
int g_platform_draws = 0;
bool counted_system_bytes(void* buffer, size_t size) {
    ++g_platform_draws;
    return qv::plat::system_random_bytes(buffer, size);
}
bool failing_random_bytes(void*, size_t) {
    ++g_platform_draws;
    return false;
}

class RequestKey : public Startup {
  protected:
    void SetUp() override {
        Startup::SetUp();
        g_platform_draws = 0;
        qv::plat::set_random_bytes(counted_system_bytes);
    }
    void TearDown() override {
        qv::set_sodium_init(nullptr);
        qv::plat::set_random_bytes(nullptr);
        Startup::TearDown();
    }
    // A fresh start-up of the library at the tick tick; its request key.
    std::string key_at(uint32_t tick) {
        qv::unload_client();
        g_now = tick;
        start();
        EXPECT_EQ(qv::client_state().initialised, 1);
        return qv::client_state().request_key;
    }
};

// The old start-up's draw: the key from the generator seeded with the start
// tick.
std::string seeded_key(uint32_t seed) {
    qv::random_seed(seed);
    const int length = qv::random_next() % 8 + 8;
    std::string key;
    for (int i = 0; i < length; ++i) {
        const char c = static_cast<char>(qv::random_next() % 100 + 33);
        key += c == '"' ? 'X' : c;
    }
    return key;
}

TEST_F(RequestKey, IsNotAFunctionOfTheStartTick) {
    const struct {
        const char* source;
        bool sodium_fails;
    } cases[] = {{"libsodium", false}, {"the platform's generator, libsodium failing", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        qv::set_sodium_init(c.sodium_fails ? failing_sodium_init : nullptr);
        g_platform_draws = 0;
        const std::string first = key_at(424242);
        const std::string second = key_at(424242);
        EXPECT_NE(first, second) << "two start-ups on the same tick drew the same key";
        for (const std::string& key : {first, second}) {
            EXPECT_GE(key.size(), 8u);
            EXPECT_LE(key.size(), 15u);
            for (char ch : key) {
                EXPECT_NE(ch, '"');
                EXPECT_GE(static_cast<unsigned char>(ch), 33u);
                EXPECT_LE(static_cast<unsigned char>(ch), 132u);
            }
        }
        // The platform's generator stands in only when libsodium fails.
        EXPECT_EQ(g_platform_draws > 0, c.sodium_fails);
    }
}

// An attacker who reads the client token from a 'P' packet enumerates the
// seeded generator over start ticks around the one the client started at,
// takes every tick whose first draws give the token, and draws the key the
// old start-up drew from that tick.  The token still gives the tick away
// (it stays on the seeded generator), but no candidate is the key.
TEST_F(RequestKey, CannotBeWorkedOutFromTheClientToken) {
    for (uint32_t start_tick : {1000u, 5000000u, 0xFFFFFF00u}) {
        SCOPED_TRACE(start_tick);
        const std::string key = key_at(start_tick);
        const uint32_t token = qv::client_token();
        constexpr uint32_t kWindow = 60000;  // a minute either side
        constexpr int kSkipped = 8;          // draws between the seed and the token
        std::vector<uint32_t> ticks;
        for (uint32_t d = 0; d <= 2 * kWindow; ++d) {
            const uint32_t t = start_tick - kWindow + d;
            qv::random_seed(t);
            uint32_t values[kSkipped + 2];
            for (uint32_t& v : values) v = static_cast<uint32_t>(qv::random_next());
            for (int k = 0; k < kSkipped; ++k)
                if (((values[k] << 16) | values[k + 1]) == token) {
                    ticks.push_back(t);
                    break;
                }
        }
        EXPECT_NE(std::find(ticks.begin(), ticks.end(), start_tick), ticks.end())
            << "the token no longer leads to the start tick: the attack would not be tried";
        for (uint32_t t : ticks) EXPECT_NE(seeded_key(t), key) << "the key follows from tick " << t;
    }
}

// With neither libsodium nor the platform's generator the client does not
// start: no key anybody could guess authenticates its packets.  Nothing is
// prepared, the reason shows once, and a later call starts it.
TEST_F(RequestKey, NoGeneratorNoStart) {
    qv::set_sodium_init(failing_sodium_init);
    qv::plat::set_random_bytes(failing_random_bytes);
    marker_script();
    game_settings("1");
    for (int call = 0; call < 3; ++call) {
        g_now += 100;
        EXPECT_STREQ(result_text(ca()), "QV ERROR: Client Failed to Initialize") << call;
    }
    EXPECT_EQ(qv::client_state().initialised, 0);
    EXPECT_STREQ(qv::client_state().request_key, "");
    EXPECT_FALSE(subdirectories_exist());
    EXPECT_EQ(marker_runs(), 0u);
    EXPECT_EQ(count_lines("No request key: the system's random generator does not answer"), 1u);
    EXPECT_GT(g_platform_draws, 0);

    qv::plat::set_random_bytes(counted_system_bytes);
    g_now += 100;
    EXPECT_EQ(ca(), 0);
    EXPECT_EQ(qv::client_state().initialised, 1);
    EXPECT_GE(std::strlen(qv::client_state().request_key), 8u);
    EXPECT_TRUE(subdirectories_exist());
    EXPECT_EQ(marker_runs(), 1u);
}

TEST_F(Startup, FirstMasterQueryIsDueTwoMinutesAfterStartUp) {
    g_now = 5000000;
    start();
    EXPECT_EQ(qv::tick_elapsed(g_now + 120000, qv::client_state().last_master_query), 1800000);
}

// ---- disabled --------------------------------------------------------------------

TEST_F(Startup, DisabledClientPreparesNothingButTakesCommands) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no qvclgame.cfg
    };
    const Case cases[] = {
        {"switch 0", "cl_quorvane 0\r\n"},
        {"switch missing", "other 1\r\n"},
        {"no file", nullptr},
        {"value not starting with 1", "cl_quorvane yes\r\n"},
    };
    for (const Case& c : cases) {
        qv::unload_client();
        fs::remove(client_dir / "qvclgame.cfg");
        if (c.content) write_file(client_dir / "qvclgame.cfg", c.content);
        marker_script();
        host.console.clear();
        EXPECT_EQ(ca(), 0) << c.name;
        host.console.clear();
        EXPECT_EQ(queue_command("qv_Ver"), 0) << c.name;
        EXPECT_EQ(ca(), 0) << c.name;
        // The line reached the interpreter and was answered.
        ASSERT_EQ(host.console.size(), 1u) << c.name;
        EXPECT_TRUE(host.console[0] == "Quorvane Client is currently Disabled" ||
                    host.console[0] == "Unknown Command/Setting: qv_Ver")
            << host.console[0];
        EXPECT_FALSE(qv::client_enabled()) << c.name;
        EXPECT_EQ(qv::client_state().initialised, 0) << c.name;
        EXPECT_FALSE(fs::exists(client_dir / "scrnshot")) << c.name;
        EXPECT_EQ(marker_runs(), 0u) << c.name;
        EXPECT_EQ(call(QV_CALL_IS_ENABLED), 0) << c.name;
    }
}

TEST_F(Startup, GameSettingsAreReadOncePerProcess) {
    game_settings("0");
    ca();
    game_settings("1");  // too late: the file was read on the first call
    g_now += 60;
    ca();
    EXPECT_EQ(qv::client_state().initialised, 0);
    const qv::LocalVar* var = qv::find_var("cl_quorvane");
    ASSERT_NE(var, nullptr);
    EXPECT_STREQ(var->value, "0");
}

// ---- interface checks -----------------------------------------------------------

TEST_F(Startup, WrongInterfaceWordFailsAndIsRetried) {
    game_settings("1");
    host.ctx.interface_magic = 0xABCD1234u;
    char line[] = "qv_Ver";
    EXPECT_STREQ(result_text(call(QV_EVENT_COMMAND, 6, line)), "QV ERROR: Client Failed to Initialize");
    ASSERT_EQ(host.console.size(), 2u);
    const std::string& interface_line = host.console[0];
    ASSERT_GT(interface_line.size(), 7u);
    EXPECT_EQ(interface_line.substr(interface_line.size() - 7), " (1234)");
    EXPECT_EQ(host.console[1].rfind("(A) ", 0), 0u);
    EXPECT_GT(host.console[1].size(), 4u);
    EXPECT_EQ(qv::event_queue().count, 0);  // nothing queued
    EXPECT_EQ(qv::client_state().initialised, 0);

    // `ca` fails the same way; only the interface line of the retry shows.
    host.console.clear();
    EXPECT_STREQ(result_text(ca()), "QV ERROR: Client Failed to Initialize");
    ASSERT_EQ(host.console.size(), 1u);
    EXPECT_EQ(host.console[0], interface_line);

    host.ctx.interface_magic = QV_INTERFACE_MAGIC;
    host.console.clear();
    EXPECT_EQ(ca(), 0);
    EXPECT_EQ(qv::client_state().initialised, 1);
    EXPECT_TRUE(console_has(kVersionLine));
}

TEST_F(Startup, InterfaceWordShowsItsLow16Bits) {
    struct Case {
        uint32_t magic;
        const char* shown;
    };
    const Case cases[] = {{0x00000000u, " (0)"}, {0x264B8BA1u, " (8BA1)"}, {0xFFFF00ABu, " (AB)"}};
    for (const Case& c : cases) {
        qv::unload_client();
        game_settings("1");
        host.console.clear();
        host.ctx.interface_magic = c.magic;
        EXPECT_STREQ(result_text(ca()), "QV ERROR: Client Failed to Initialize");
        ASSERT_EQ(host.console.size(), 1u);
        const std::string tail = c.shown;
        EXPECT_EQ(host.console[0].substr(host.console[0].size() - tail.size()), tail) << host.console[0];
    }
}

TEST_F(Startup, NullContextFails) {
    EXPECT_STREQ(result_text(::ca(nullptr, 0)), "QV ERROR: Client Failed to Initialize");
    EXPECT_STREQ(result_text(::cb(nullptr, QV_EVENT_COMMAND, 0, nullptr, 0)),
                 "QV ERROR: Client Failed to Initialize");
    EXPECT_EQ(::cb(nullptr, QV_CALL_VERSION, 0, nullptr, 0), kClientVersion);
    EXPECT_EQ(::cb(nullptr, QV_CALL_IS_ENABLED, 0, nullptr, 0), 0);
    EXPECT_EQ(qv::event_queue().count, 0);
}

TEST_F(Startup, HostExtensionWithAWrongWordIsForgottenWithOneNotice) {
    host.ext.magic = 0x12345678u;
    start(false);
    for (int i = 0; i < 4; ++i) {
        g_now += 60;
        ca();
    }
    EXPECT_EQ(qv::client_state().host_extension, nullptr);
    EXPECT_EQ(count_containing("(A)"), 1u);
    EXPECT_EQ(qv::client_state().initialised, 1);
}

TEST_F(Startup, HostExtensionIsTakenWhenItsWordMatches) {
    struct Case {
        bool with_extension;
        bool taken;
    };
    const Case cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        qv::unload_client();
        qvhost::init_host(host, "", client_style(home).c_str(), client_style(client_dir).c_str(), c.with_extension);
        start(false);
        EXPECT_EQ(qv::client_state().host_extension, c.taken ? &host.ext : nullptr);
        EXPECT_EQ(count_containing("(A)"), 0u);
        host.console.clear();
    }
}

// ---- codes 113, 117 and 118 ----------------------------------------------------

TEST_F(Startup, EnabledQuery) {
    struct Case {
        const char* content;
        bool enabled_flag;
        int32_t expected;
    };
    const Case cases[] = {
        {"cl_quorvane 1\r\n", true, 1},   {"cl_quorvane 1\r\n", false, 0}, {"cl_quorvane 0\r\n", true, 0},
        {"cl_quorvane 10\r\n", true, 1},  {"other 1\r\n", true, 0},        {"\r\n", true, 0},
    };
    for (const Case& c : cases) {
        write_file(client_dir / "qvclgame.cfg", c.content);
        qv::load_game_settings(&host.ctx);
        qv::set_client_enabled(c.enabled_flag);
        EXPECT_EQ(call(QV_CALL_IS_ENABLED), c.expected) << c.content << c.enabled_flag;
    }
    qvhost::add_cvar(host, "cl_quorvane", "1");  // the host's own variable does not count
    EXPECT_EQ(call(QV_CALL_IS_ENABLED), 0);
}

TEST_F(Startup, EnablingADisabledClientLoadsTheConfigurationAtOnce) {
    game_settings("0");
    marker_script();
    ca();
    ASSERT_FALSE(qv::client_enabled());
    copy_prefix("Host Prefix");
    host.console.clear();

    EXPECT_EQ(call(QV_CALL_ENABLE), 0);
    EXPECT_TRUE(qv::client_enabled());
    EXPECT_EQ(settings_file(), "cl_quorvane 1\r\n");
    EXPECT_STREQ(host.ctx.message_prefix, "Quorvane Client");
    EXPECT_EQ(marker_runs(), 1u);  // the script of the client directory ran
    EXPECT_EQ(qv::client_state().initialised, 0);
    EXPECT_EQ(call(QV_CALL_IS_ENABLED), 1);

    // The next call runs the whole start-up.
    g_now += 60;
    ca();
    EXPECT_EQ(qv::client_state().initialised, 1);
    EXPECT_TRUE(console_has(kVersionLine));
    EXPECT_TRUE(subdirectories_exist());
}

TEST_F(Startup, EnablingAnEnabledClientOnlyRewritesTheSwitch) {
    marker_script();
    start();
    write_file(client_dir / "qvclgame.cfg", "stale\r\n");
    copy_prefix("Host Prefix");
    EXPECT_EQ(call(QV_CALL_ENABLE), 0);
    EXPECT_EQ(settings_file(), "cl_quorvane 1\r\n");
    EXPECT_STREQ(host.ctx.message_prefix, "Host Prefix");
    EXPECT_EQ(marker_runs(), 0u);
    EXPECT_TRUE(host.console.empty());
}

TEST_F(Startup, DisablingTakesEffectAtTheNextStart) {
    start();
    EXPECT_EQ(call(QV_CALL_DISABLE_NEXT_START), 0);
    ASSERT_EQ(host.console.size(), 1u);
    EXPECT_EQ(host.console[0], "The Quorvane Client will be disabled the NEXT TIME upon startup.");
    EXPECT_EQ(settings_file(), "cl_quorvane 0\r\n");
    EXPECT_TRUE(qv::client_enabled());
    EXPECT_EQ(call(QV_CALL_IS_ENABLED), 0);  // the switch now reads 0

    // Still running: packets are handled.
    std::string bytes = "QV_Zxyz";
    ASSERT_EQ(call(QV_EVENT_PACKET, 7, bytes.data(), 0), 0);
    g_now += 60;
    ca();
    EXPECT_EQ(qv::event_queue().count, 0);
    EXPECT_EQ(qv::frame_state().bytes_received, 7u);

    // The next process start reads the rewritten file and stays disabled.
    qv::unload_client();
    host.console.clear();
    ca();
    EXPECT_FALSE(qv::client_enabled());
    EXPECT_EQ(qv::client_state().initialised, 0);
}

}  // namespace
}  // namespace qvtest

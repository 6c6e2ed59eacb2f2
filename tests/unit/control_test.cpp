// tests/unit/control_test.cpp -- the server's control message: key numbers,
// GUID and its notice, the old-server warning with its message prefix, key
// changes with the rate-limited server notice, the acknowledgement of
// matching versions, the autoexec script, and malformed arguments.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "features/commands/settings.h"
#include "base/game_vars.h"
#include "protocol/codec.h"
#include "protocol/constants.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/control.h"
#include "top/dispatcher.h"
#include "features/serverlink/framing.h"
#include "features/modules/distress.h"
#include "client_packets.h"
#include "unit_client.h"

namespace qvtest {
namespace {

struct Print {
    std::string prefix;
    std::string text;
};

void record_print(void* user, const char* prefix, const char* text) {
    static_cast<std::vector<Print>*>(user)->push_back(Print{prefix, text});
}

// The message bytes and one zero byte after them, exactly that big.
struct Held {
    explicit Held(const std::string& s) : bytes(s.size() + 1, 0) {
        if (!s.empty()) std::memcpy(bytes.data(), s.data(), s.size());
    }
    char* text() { return bytes.data(); }
    int32_t length() const { return static_cast<int32_t>(bytes.size() - 1); }
    std::vector<char> bytes;
};

// The channel key both sides derive from four key numbers, worked out
// without touching the client's key.
std::string key_of(uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
    char key[33];
    qv::proto::derive_channel_key(key, qv::proto::kChannelKeyBasePlain, a1, a2, a3, a4);
    return key;
}

// A new server link in the same session: the control message's, the
// framing's and the dispatcher's state go back to load time, the rest stays.
void reset_server_link() {
    qv::framing_reset();
    qv::control_reset();
    qv::dispatcher_reset();
}

const char kWarning[] = "  Quorvane Reports QV Server Running Old Version ";

class ControlTest : public UnitClient {
  protected:
    std::vector<Print> prints;

    void SetUp() override {
        UnitClient::SetUp();
        start();
        host.hooks.on_print = record_print;
        host.hooks.user = &prints;
        clear_records();
    }
    void TearDown() override {
        host.hooks = qvhost::HostHooks{};
        UnitClient::TearDown();
    }

    void clear_records() {
        qvhost::reset_records(host);
        prints.clear();
    }

    // One control message through the dispatcher, as either channel hands
    // it over.
    void control(const std::string& rest) {
        Held held("C" + rest);
        qv::DispatchServerMessage(&host.ctx, held.length(), held.text());
        EXPECT_EQ(std::string(held.text(), held.bytes.size() - 1), "C" + rest) << "the message is left as it was";
    }

    // What the client sent, descrambled where needed, without the
    // terminating zero byte.
    std::vector<std::string> sent() {
        std::vector<std::string> out = sent_messages(host.packets);
        return out;
    }

    std::vector<int32_t> key_params() const {
        return {host.ctx.key_params[0], host.ctx.key_params[1], host.ctx.key_params[2], host.ctx.key_params[3]};
    }
};

// ---- matching versions ------------------------------------------------------------

TEST_F(ControlTest, MatchingVersionsDeriveTheKeyAndAcknowledge) {
    EXPECT_FALSE(qv::control_received());
    control("x 1060 " + kOwn + " 0 11 22 33 44 abcdef");
    EXPECT_TRUE(qv::control_received());
    EXPECT_EQ(key_params(), (std::vector<int32_t>{11, 22, 33, 44}));
    const std::string key = qv::channel_key();
    EXPECT_EQ(key, key_of(11, 22, 33, 44));
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0].substr(0, 4), "QV_E");  // the key is already in use
    EXPECT_EQ(sent(), (std::vector<std::string>{"Dw ready"}));
    EXPECT_EQ(host.console, (std::vector<std::string>{"QV Server assigned guid = abcdef",
                                                      "QV Server (x) v1.060: requires agent A0, client v" + dotted_version()}));
    const qv::ControlState& c = qv::control_state();
    EXPECT_EQ(c.server_tag, 'x');
    EXPECT_EQ(c.server_version, 1060);
    EXPECT_EQ(c.required_client, kClientVersion);
    EXPECT_EQ(c.required_agent, 0);
    EXPECT_EQ(c.last_first_key, 11u);

    // The steady state: the same message again prints nothing new and
    // acknowledges again under the same key.
    clear_records();
    control("x 1060 " + kOwn + " 0 11 22 33 44 abcdef");
    EXPECT_TRUE(host.console.empty());
    EXPECT_EQ(sent(), (std::vector<std::string>{"Dw ready"}));
    EXPECT_EQ(std::string(qv::channel_key()), key);
    EXPECT_TRUE(host.ext_commands.empty());
}

// Distress reports count from the last time the versions matched.
TEST_F(ControlTest, MatchingVersionsResetTheDistressCounter) {
    qv::ReportDistress(&host.ctx, "Error loading qvcl");
    control("x 1060 " + version_text(kClientVersion + 1) + " 0 11 22 33 44 g");  // a mismatch keeps the count
    EXPECT_EQ(qv::distress_counter(), 1);
    control("x 1060 " + kOwn + " 0 11 22 33 44 g");
    EXPECT_EQ(qv::distress_counter(), 0);
}

TEST_F(ControlTest, NewKeyNumbersUnderMatchingVersionsGiveTheNewKey) {
    control("x 1060 " + kOwn + " 0 11 22 33 44 g");
    control("x 1060 " + kOwn + " 0 12 22 33 45 g");
    EXPECT_EQ(std::string(qv::channel_key()), key_of(12, 22, 33, 45));
    EXPECT_EQ(qv::control_state().last_first_key, 12u);
}

// ---- mismatching versions ----------------------------------------------------------------

TEST_F(ControlTest, MismatchClearsTheKeyEveryTimeAndSendsNothing) {
    const std::string mismatches[] = {
        "x 1060 " + version_text(kClientVersion - 1) + " 0 11 22 33 44 g",  // older client required
        "x 1060 " + version_text(kClientVersion + 1) + " 0 11 22 33 44 g",  // newer client required
        "x 1060 " + kOwn + " 3 11 22 33 44 g",                              // an agent required
        "x 1060 0 0 11 22 33 44 g",                                         // no client version stated
    };
    for (const std::string& m : mismatches) {
        SCOPED_TRACE(m);
        reset_server_link();
        for (int round = 0; round < 3; ++round) {
            qv::DeriveChannelKey(1, 2, 3, 4);
            control(m);
            EXPECT_STREQ(qv::channel_key(), "");
            EXPECT_EQ(qv::control_state().last_first_key, 0u);
        }
    }
    EXPECT_TRUE(host.packets.empty());
}

TEST_F(ControlTest, ZeroFirstKeyNumberKeepsTheKeyUntilVersionsMatch) {
    // A first key number of 0 never counts as a change.
    qv::DeriveChannelKey(1, 2, 3, 4);
    const std::string before = qv::channel_key();
    control("x 1060 1050 0 0 22 33 44 g");
    EXPECT_EQ(std::string(qv::channel_key()), before);
    control("x 1060 " + kOwn + " 0 0 22 33 44 g");
    EXPECT_EQ(std::string(qv::channel_key()), key_of(0, 22, 33, 44));
}

// ---- server notice --------------------------------------------------------------------------

TEST_F(ControlTest, ServerNoticeIsRateLimitedByTheTickRule) {
    const struct {
        uint32_t now;
        uint32_t first_key;
        bool notice;
    } timeline[] = {
        {1000, 11, true},      // the first notice
        {61000, 12, false},    // within 120000 ms
        {121000, 13, false},   // exactly 120000 ms later
        {121001, 14, true},    // more than 120000 ms later
        {121500, 14, false},   // same key number: no change at all
        {118001, 15, false},   // a small step back counts as no time
        {241002, 16, true},
        {241003, 17, false},
    };
    for (const auto& s : timeline) {
        SCOPED_TRACE(s.now);
        g_now = s.now;
        clear_records();
        control("T 2003 " + kOwn + " 0 " + std::to_string(s.first_key) + " 2 3 4 g");
        size_t notices = 0;
        for (const std::string& line : host.console)
            if (line.rfind("QV Server (T)", 0) == 0) ++notices;
        EXPECT_EQ(notices, s.notice ? 1u : 0u);
        EXPECT_EQ(std::string(qv::channel_key()), key_of(s.first_key, 2, 3, 4));
    }
}

TEST_F(ControlTest, ServerNoticeShowsTagAndVersions) {
    control("Alpha 2003 1050 17 5 6 7 8 g");
    // The line that the older client is not installed comes after it.
    EXPECT_EQ(std::count(host.console.begin(), host.console.end(),
                         "QV Server (A) v2.003: requires agent A17, client v1.050"),
              1);
}

TEST_F(ControlTest, ServerChangeReArmsBothNotices) {
    g_now = 1000;
    control("x 1060 " + kOwn + " 0 11 2 3 4 first");
    g_now = 2000;
    clear_records();
    control("x 1060 " + kOwn + " 0 12 2 3 4 second");
    EXPECT_TRUE(host.console.empty());
    EXPECT_STREQ(host.ctx.guid_text, "second");

    qv::control_on_server_change(true);
    EXPECT_TRUE(qv::control_received());
    g_now = 3000;
    control("x 1060 " + kOwn + " 0 13 2 3 4 third");
    EXPECT_EQ(host.console, (std::vector<std::string>{"QV Server assigned guid = third",
                                                      "QV Server (x) v1.060: requires agent A0, client v" + dotted_version()}));
    qv::control_on_server_change(false);
    EXPECT_FALSE(qv::control_received());
}

// ---- GUID ---------------------------------------------------------------------------------

TEST_F(ControlTest, GuidIsTakenCutAndAnnouncedOnce) {
    const std::string long_guid = "0123456789abcdef0123456789ABCDEF-and-more";
    const struct {
        const char* name;
        std::string argument;
        std::string guid;
        bool notice;
    } cases[] = {
        {"missing", "", "?", false},
        {"empty quoted", "\"\"", "?", false},
        {"plain", "abc", "abc", true},
        {"longer than 32", long_guid, long_guid.substr(0, 32), true},
        {"quoted with blank", "\"a b\"", "a b", true},
        {"high bytes", "\xE9\xFF\x80", "\xE9\xFF\x80", true},
        {"format characters", "%s%n%x", "%s%n%x", true},
        {"extra arguments", "guid extra words", "guid", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_server_link();
        clear_records();
        control("x 1060 " + kOwn + " 0 0 0 0 0 " + c.argument);
        EXPECT_EQ(std::string(qv::server_guid_text()), c.guid);
        EXPECT_EQ(std::string(host.ctx.guid_text), c.guid);
        if (c.notice) {
            EXPECT_EQ(host.console, (std::vector<std::string>{"QV Server assigned guid = " + c.guid}));
        } else {
            EXPECT_TRUE(host.console.empty());
        }
    }
}

// ---- old-server warning -------------------------------------------------------------------

TEST_F(ControlTest, OlderRequiredClientIsReportedWithTheWarningPrefix) {
    // 1050, 999 and 1 stand for versions older than this client.
    ASSERT_GT(kClientVersion, 1050);
    const std::string older = version_text(kClientVersion - 1);
    const std::string older_shown = "C" + dotted_version(kClientVersion - 1) + " ";
    const std::string newer = version_text(kClientVersion + 1);
    const struct {
        std::string required;
        std::string versions;  // "" when no warning
    } cases[] = {
        {"1050", "C1.050 "}, {older, older_shown}, {"999", "C0.999 "}, {"1", "C0.001 "},
        {"-1050", "C1.050 "}, {kOwn, ""},         {newer, ""},        {"0", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.required);
        reset_server_link();
        clear_records();
        std::strcpy(host.ctx.message_prefix, "My Prefix");
        control(std::string("x 1060 ") + (c.required[0] ? c.required : "\"\"") + " 9 1 2 3 4 g");
        const std::string line = std::string(kWarning) + c.versions;
        std::vector<Print> warnings;
        for (const Print& p : prints)
            if (p.text.find("Quorvane Reports") != std::string::npos) warnings.push_back(p);
        if (c.versions[0] == '\0') {
            EXPECT_TRUE(warnings.empty());
            EXPECT_TRUE(host.ext_commands.empty());
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].text, "QV:" + line);
            EXPECT_EQ(warnings[0].prefix, "*WARNING*");
            ASSERT_EQ(host.ext_commands.size(), 1u);
            EXPECT_EQ(host.ext_commands[0].name, "qvcmd");
            EXPECT_EQ(host.ext_commands[0].text, "msg *WARNING*: " + line);
        }
        for (const Print& p : prints) {
            if (p.text.find("Quorvane Reports") == std::string::npos) {
                EXPECT_EQ(p.prefix, "My Prefix");
            }
        }
        EXPECT_STREQ(host.ctx.message_prefix, "My Prefix");
    }
}

TEST_F(ControlTest, RequiredAgentBelowTheLoadedOneIsNeverOlderWithoutAnAgent) {
    // No agent module is loaded, so no required agent version is older.
    control("x 1060 " + kOwn + " 5 1 2 3 4 g");
    for (const Print& p : prints) EXPECT_EQ(p.text.find("Quorvane Reports"), std::string::npos);
    EXPECT_TRUE(host.ext_commands.empty());
}

class ControlWithoutExtensionTest : public ControlTest {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        qvhost::init_host(host, "", client_style(home).c_str(), client_style(client_dir).c_str(), false);
        reset_server_link();
        start();
        host.hooks.on_print = record_print;
        host.hooks.user = &prints;
        clear_records();
    }
};

TEST_F(ControlWithoutExtensionTest, WarningIsPrintedAndNothingIsHandedToTheHost) {
    std::strcpy(qv::settings_mut().autoexec, "mine.cfg");
    control("x 1060 1050 0 1 2 3 4 g");
    bool warned = false;
    for (const Print& p : prints) warned |= p.text == "QV:" + std::string(kWarning) + "C1.050 ";
    EXPECT_TRUE(warned);
    EXPECT_TRUE(host.ext_commands.empty());
    EXPECT_TRUE(qv::control_received());
}

// ---- autoexec -----------------------------------------------------------------------------

TEST_F(ControlTest, AutoexecRunsOncePerConnection) {
    std::strcpy(qv::settings_mut().autoexec, "mine.cfg");
    const std::vector<qvhost::ExtCommand> exec = {{"qvcmd", "exec mine.cfg"}};
    const auto commands = [&] {
        std::vector<qvhost::ExtCommand> out = host.ext_commands;
        host.ext_commands.clear();
        return out;
    };
    const auto same = [](const std::vector<qvhost::ExtCommand>& a, const std::vector<qvhost::ExtCommand>& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].name != b[i].name || a[i].text != b[i].text) return false;
        return true;
    };
    control("x 1060 " + kOwn + " 0 1 2 3 4 g");
    EXPECT_TRUE(same(commands(), exec));
    control("x 1060 " + kOwn + " 0 1 2 3 4 g");
    EXPECT_TRUE(commands().empty());
    qv::control_on_server_change(true);  // another server, still connected
    control("x 1060 " + kOwn + " 0 1 2 3 4 g");
    EXPECT_TRUE(commands().empty());
    qv::control_on_server_change(false);
    control("x 1060 1050 0 1 2 3 4 g");
    const std::vector<qvhost::ExtCommand> got = commands();
    ASSERT_EQ(got.size(), 2u);  // the script first, then the warning
    EXPECT_TRUE(same({got[0]}, exec));
    EXPECT_EQ(got[1].text.rfind("msg *WARNING*: ", 0), 0u);

    reset_server_link();
    qv::settings_mut().autoexec[0] = '\0';
    control("x 1060 " + kOwn + " 0 1 2 3 4 g");
    EXPECT_TRUE(commands().empty());
}

// ---- malformed arguments ------------------------------------------------------------------

TEST_F(ControlTest, MissingAndMalformedArgumentsReadAsZero) {
    std::string every;
    for (int b = 1; b < 256; ++b) every.push_back(static_cast<char>(b));
    const struct {
        const char* name;
        std::string rest;
        std::vector<int32_t> keys;
        std::string guid;
        bool acknowledged;
    } cases[] = {
        {"nothing", "", {0, 0, 0, 0}, "?", false},
        {"tag only", "x", {0, 0, 0, 0}, "?", false},
        {"versions only", "x 1 " + kOwn + " 0", {0, 0, 0, 0}, "?", true},
        {"dashes", "x - - - - - - - -", {0, 0, 0, 0}, "-", false},
        {"minus signs skipped", "x 1 -" + kOwn + " -0 -5 6 --7 8 g", {5, 6, 7, 8}, "g", true},
        {"large numbers", "x 1 " + kOwn + " 0 4294967295 2147483648 1 2 g", {-1, INT32_MIN, 1, 2}, "g", true},
        {"letters after digits", "x 1 " + kOwn + "x 0 5y 6 7 8 g", {5, 6, 7, 8}, "g", true},
        {"zero byte ends the text", "x 1 " + kOwn + std::string(" 0 5\0 6 7 8 g", 13), {5, 0, 0, 0}, "?", true},
        {"tabs and line ends", "x\t1\r\n" + kOwn + "\t0\n9 8 7 6\tg", {9, 8, 7, 6}, "g", true},
        {"overlong word", std::string(3000, '\xFF'), {0, 0, 0, 0}, "?", false},
        {"every byte value", every, {0, 0, 0, 0}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_server_link();
        qv::clear_channel_key();
        clear_records();
        control(c.rest);
        EXPECT_TRUE(qv::control_received());
        EXPECT_EQ(qv::control_state().server_tag, c.rest.empty() ? '\0' : c.rest[0]);
        if (c.guid.empty()) continue;  // only that nothing breaks
        EXPECT_EQ(key_params(), c.keys);
        EXPECT_EQ(std::string(qv::server_guid_text()), c.guid);
        EXPECT_EQ(sent(), c.acknowledged ? std::vector<std::string>{"Dw ready"} : std::vector<std::string>{});
        EXPECT_EQ(qv::channel_key()[0] != '\0', c.acknowledged);
    }
}

TEST_F(ControlTest, DirectCallsWithoutARestAreSafe) {
    qv::HandleControlMessage(&host.ctx, 0, nullptr);
    qv::HandleControlMessage(&host.ctx, -5, nullptr);
    char empty[1] = "";
    qv::HandleControlMessage(&host.ctx, 0, empty);
    qv::HandleControlMessage(nullptr, 0, empty);
    EXPECT_TRUE(qv::control_received());
    EXPECT_STREQ(qv::server_guid_text(), "?");
    EXPECT_TRUE(host.packets.empty());
}

}  // namespace
}  // namespace qvtest

// Tests of the settings: how a console line names a setting, how each kind
// reads its value, masking of the two passwords and the QV_SYSTEM guard.
// Lines go through cb/ca like a player's console lines; the handlers are
// called directly only for what no table setting shows.
#include <cstring>
#include <string>
#include <vector>

#include "features/commands/settings.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

std::string unknown(const std::string& line) { return "Unknown Command/Setting: " + line; }

class SettingsTest : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
    }

    // Makes the client notice a server: the next frame reads the address.
    void connect(const char* address) {
        host.server_address = address;
        ca();
        host.console.clear();
    }
};

// ---- each kind ------------------------------------------------------------------

using Stored = std::string (*)(const QvGameContext&);

std::string sleep_ms(const QvGameContext&) { return std::to_string(qv::settings().sleep_ms); }
std::string log_port(const QvGameContext&) { return std::to_string(qv::settings().log_port); }
std::string log_to_file(const QvGameContext&) { return std::to_string(qv::settings().log_to_file); }
std::string security(const QvGameContext&) { return std::to_string(qv::settings().security); }
std::string ss_save(const QvGameContext&) { return std::to_string(qv::settings().ss_save); }
std::string lan(const QvGameContext&) { return std::to_string(qv::settings().lan); }
std::string ignore(const QvGameContext&) { return std::to_string(qv::settings().ignore_exceptions); }
std::string prefix(const QvGameContext& ctx) { return ctx.message_prefix; }
std::string regname_file(const QvGameContext&) { return qv::settings().regname_file; }
std::string regname_key(const QvGameContext&) { return qv::settings().regname_key; }
std::string log_password(const QvGameContext&) { return qv::settings().log_password; }
std::string log_address(const QvGameContext&) { return qv::settings().log_address; }
std::string autoexec(const QvGameContext&) { return qv::settings().autoexec; }

struct KindCase {
    const char* name;
    std::string line;
    std::string shown;  // the one line printed
    Stored stored;
    std::string value;  // what the setting holds afterwards
};

class SettingKinds : public SettingsTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(SettingKinds, LineShowsAndStoresTheValue) {
    const KindCase& c = GetParam();
    const Lines lines = run(c.line);
    // The handler's line comes first; the registered-name settings then add
    // the lines of their reload or save.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.shown);
    EXPECT_EQ(c.stored(host.ctx), c.value);
}

const std::string k40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";

INSTANTIATE_TEST_SUITE_P(
    Integer, SettingKinds,
    ::testing::Values(
        KindCase{"BelowRange", "qv_Sleep 10", "qv_Sleep = 20 (20 to 500)", sleep_ms, "20"},
        KindCase{"AboveRange", "qv_Sleep 900", "qv_Sleep = 500 (20 to 500)", sleep_ms, "500"},
        KindCase{"QuotesStripped", "qv_Sleep \"100\"", "qv_Sleep = 100 (20 to 500)", sleep_ms, "100"},
        KindCase{"WordReadsZero", "qv_Sleep word", "qv_Sleep = 20 (20 to 500)", sleep_ms, "20"},
        KindCase{"ShowOnly", "qv_Sleep", "qv_Sleep = 60 (20 to 500)", sleep_ms, "60"},
        KindCase{"EmptyQuotesShowOnly", "qv_Sleep \"\"", "qv_Sleep = 60 (20 to 500)", sleep_ms, "60"},
        KindCase{"Negative", "qv_Sleep -300", "qv_Sleep = 20 (20 to 500)", sleep_ms, "20"},
        KindCase{"PlusSign", "qv_Sleep +77", "qv_Sleep = 77 (20 to 500)", sleep_ms, "77"},
        KindCase{"StopsAtNonDigit", "qv_Sleep 250ms", "qv_Sleep = 250 (20 to 500)", sleep_ms, "250"},
        KindCase{"SecondWordIgnored", "qv_Sleep 120 130", "qv_Sleep = 120 (20 to 500)", sleep_ms, "120"},
        KindCase{"Huge", "qv_Sleep 99999999999999", "qv_Sleep = 500 (20 to 500)", sleep_ms, "500"},
        KindCase{"HugeNegative", "qv_Sleep -99999999999999", "qv_Sleep = 20 (20 to 500)", sleep_ms, "20"},
        KindCase{"BlanksAroundValue", "qv_Sleep  \t 140\t", "qv_Sleep = 140 (20 to 500)", sleep_ms, "140"},
        KindCase{"NameInAnyCase", "QV_SLEEP 90", "qv_Sleep = 90 (20 to 500)", sleep_ms, "90"},
        KindCase{"CommentCut", "qv_Sleep 80 // 90", "qv_Sleep = 80 (20 to 500)", sleep_ms, "80"},
        KindCase{"PortBeforeAnyChange", "qv_LogPort", "qv_LogPort = 0 (1 to 65535)", log_port, "0"},
        KindCase{"PortZero", "qv_LogPort 0", "qv_LogPort = 1 (1 to 65535)", log_port, "1"},
        KindCase{"PortAbove", "qv_LogPort 70000", "qv_LogPort = 65535 (1 to 65535)", log_port, "65535"},
        KindCase{"Lan", "QV_LAN 1", "QV_LAN = 1 (0 to 1)", lan, "1"},
        KindCase{"IgnoreLimited", "qv_ignore 5", "QV_IGNORE = 1 (0 to 1)", ignore, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    YesNo, SettingKinds,
    ::testing::Values(KindCase{"Five", "qv_LogToFile 5", "qv_LogToFile = 1 (0=No, 1=Yes)", log_to_file, "1"},
                      KindCase{"MinusZero", "qv_LogToFile -0", "qv_LogToFile = 0 (0=No, 1=Yes)", log_to_file, "0"},
                      KindCase{"MinusOne", "qv_LogToFile -1", "qv_LogToFile = 1 (0=No, 1=Yes)", log_to_file, "1"},
                      KindCase{"Word", "qv_Security word", "qv_Security = 0 (0=No, 1=Yes)", security, "0"},
                      KindCase{"ShowOnly", "qv_Security", "qv_Security = 1 (0=No, 1=Yes)", security, "1"},
                      KindCase{"Quoted", "qv_SsSave \"1\"", "qv_SsSave = 1 (0=No, 1=Yes)", ss_save, "1"},
                      KindCase{"TrailingText", "qv_SsSave 1x", "qv_SsSave = 1 (0=No, 1=Yes)", ss_save, "1"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Text, SettingKinds,
    ::testing::Values(
        KindCase{"QuotedWithBlanks", "qv_MsgPrefix \"My  Prefix\"", "qv_MsgPrefix = My  Prefix", prefix, "My  Prefix"},
        KindCase{"EmptyPair", "qv_MsgPrefix \"\"", "qv_MsgPrefix = ", prefix, ""},
        KindCase{"SingleQuote", "qv_MsgPrefix \"", "qv_MsgPrefix = \"", prefix, "\""},
        KindCase{"OpeningQuoteOnly", "qv_MsgPrefix \"ab", "qv_MsgPrefix = \"ab", prefix, "\"ab"},
        KindCase{"InnerQuotesKept", "qv_MsgPrefix a\"b\"", "qv_MsgPrefix = a\"b\"", prefix, "a\"b\""},
        KindCase{"CutTo31", "qv_MsgPrefix " + k40, "qv_MsgPrefix = " + k40.substr(0, 31), prefix, k40.substr(0, 31)},
        KindCase{"ShowOnly", "qv_MsgPrefix", "qv_MsgPrefix = Quorvane Client", prefix, "Quorvane Client"},
        KindCase{"UnquotedBlanks", "qv_MsgPrefix  two words ", "qv_MsgPrefix = two words", prefix, "two words"},
        KindCase{"CommentMarkerCuts", "qv_MsgPrefix x//y", "qv_MsgPrefix = x", prefix, "x"},
        KindCase{"FileName", "qv_RegNameFn names.dat", "qv_RegNameFn = names.dat", regname_file, "names.dat"},
        KindCase{"FileNameShowOnly", "qv_RegNameFn", "qv_RegNameFn = regname.dat", regname_file, "regname.dat"},
        KindCase{"Address", "qv_LogAddr log.example.net", "qv_LogAddr = log.example.net", log_address,
                 "log.example.net"},
        KindCase{"Autoexec", "qv_autoexec \"my game.cfg\"", "QV_AUTOEXEC = my game.cfg", autoexec, "my game.cfg"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Masked, SettingKinds,
    ::testing::Values(KindCase{"LogPassword", "qv_LogPw secret", "qv_LogPw = ******", log_password, "secret"},
                      KindCase{"QuotedPassword", "qv_LogPw \"two words\"", "qv_LogPw = *********", log_password,
                               "two words"},
                      KindCase{"EmptyPassword", "qv_LogPw", "qv_LogPw = ", log_password, ""},
                      KindCase{"NamesKey", "qv_RegNamePw abc", "qv_RegNamePw = ***", regname_key, "abc"},
                      KindCase{"NamesKeyCut", "qv_RegNamePw " + k40, "qv_RegNamePw = " + std::string(31, '*'),
                               regname_key, k40.substr(0, 31)}),
    [](const auto& info) { return std::string(info.param.name); });

// A shown value is the stored one: a change survives to the next display.
TEST_F(SettingsTest, ChangedPasswordStaysMaskedWhenShownAgain) {
    run("qv_LogPw hunter2");
    EXPECT_EQ(run("qv_LogPw"), Lines{"qv_LogPw = *******"});
    EXPECT_EQ(run("qv_LogPw \"\""), Lines{"qv_LogPw = "});
    EXPECT_STREQ(qv::settings().log_password, "");
}

TEST_F(SettingsTest, ScanOptionsKeywordIsAnIntegerSetting) {
    const std::string name = qv::scan_options_keyword();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(run(name + " 70000"), Lines{name + " = 65535 (0 to 65535)"});
    EXPECT_EQ(run(name + " 12"), Lines{name + " = 12 (0 to 65535)"});
    EXPECT_EQ(qv::settings().scan_options, 12);
}

// ---- what is not a setting ------------------------------------------------------

struct NotSettingCase {
    const char* name;
    std::string line;
    std::string prepared;
};

class NotASetting : public SettingsTest, public ::testing::WithParamInterface<NotSettingCase> {};

TEST_P(NotASetting, EndsAsUnknownAndChangesNothing) {
    const NotSettingCase& c = GetParam();
    EXPECT_EQ(run(c.line), Lines{unknown(c.prepared)});
    EXPECT_EQ(qv::settings().sleep_ms, 60);
    EXPECT_STREQ(host.ctx.message_prefix, "Quorvane Client");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NotASetting,
    ::testing::Values(NotSettingCase{"TabAfterName", "qv_Sleep\t100", "qv_Sleep\t100"},
                      NotSettingCase{"QuotedName", "\"qv_Sleep\" 100", "\"qv_Sleep\" 100"},
                      NotSettingCase{"RunTogether", "qv_Sleep100", "qv_Sleep100"},
                      NotSettingCase{"OneShorter", "qv_Slee 100", "qv_Slee 100"},
                      NotSettingCase{"OneLonger", "qv_Sleepy 100", "qv_Sleepy 100"},
                      NotSettingCase{"TextTab", "qv_MsgPrefix\tx", "qv_MsgPrefix\tx"},
                      NotSettingCase{"QuotedTextName", "\"qv_MsgPrefix\" x", "\"qv_MsgPrefix\" x"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the handlers themselves ------------------------------------------------------

TEST_F(SettingsTest, HandlersLeaveOtherLinesAlone) {
    for (const char* text : {"x_Num5", "x_Num\t5", "x_Nu", "", " x_Num 5", "y_Num 5"}) {
        SCOPED_TRACE(text);
        char line[32];
        std::strcpy(line, text);
        int32_t number = 7;
        char value[8] = "old";
        host.console.clear();
        EXPECT_EQ(qv::SetIntegerSetting(&host.ctx, "x_Num", line, &number, 0, 9), 0);
        EXPECT_EQ(qv::SetYesNoSetting(&host.ctx, "x_Num", line, &number), 0);
        EXPECT_EQ(qv::SetTextSetting(&host.ctx, "x_Num", line, value, 7), 0);
        EXPECT_STREQ(line, text);
        EXPECT_EQ(number, 7);
        EXPECT_STREQ(value, "old");
        EXPECT_TRUE(host.console.empty());
    }
}

TEST_F(SettingsTest, IntegerRangeGivenBackwardsIsExchanged) {
    char line[] = "x_Num 50";
    int32_t number = 3;
    host.console.clear();
    EXPECT_EQ(qv::SetIntegerSetting(&host.ctx, "x_Num", line, &number, 10, 1), 1);
    EXPECT_EQ(number, 10);
    EXPECT_EQ(host.console, Lines{"x_Num = 10 (1 to 10)"});
}

TEST_F(SettingsTest, TextIsCutToTheGivenLength) {
    char line[] = "x_Text abcdefgh";
    char value[5] = "";
    host.console.clear();
    EXPECT_EQ(qv::SetTextSetting(&host.ctx, "x_Text", line, value, 4, true), 1);
    EXPECT_STREQ(value, "abcd");
    EXPECT_EQ(host.console, Lines{"x_Text = ****"});
}

// ---- QV_SYSTEM --------------------------------------------------------------------

struct SystemCase {
    const char* name;
    bool connected;
    const char* line;
    Lines shown;
    int32_t value;
};

class SystemGuard : public SettingsTest, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(SystemGuard, ValueIsGuardedWhileConnectedAndAlwaysSaved) {
    const SystemCase& c = GetParam();
    if (c.connected) connect("192.0.2.7:27960");
    fs::remove(client_dir / "qvsys.cfg");
    EXPECT_EQ(run(c.line), c.shown);
    EXPECT_EQ(qv::settings().system, c.value);
    EXPECT_EQ(read_file(client_dir / "qvsys.cfg"), "qv_system " + std::to_string(c.value) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemGuard,
    ::testing::Values(
        SystemCase{"ChangeOffline", false, "QV_SYSTEM 0", {"QV_SYSTEM = 0 (0 to 1)"}, 0},
        SystemCase{"ShowOffline", false, "qv_system", {"QV_SYSTEM = 1 (0 to 1)"}, 1},
        SystemCase{"ChangeConnected",
                   true,
                   "QV_SYSTEM 0",
                   {"QV_SYSTEM = 0 (0 to 1)", "qv_system cannot be changed while connected to a server",
                    "QV_SYSTEM = 1 (0 to 1)"},
                   1},
        SystemCase{"ShowConnected", true, "QV_SYSTEM", {"QV_SYSTEM = 1 (0 to 1)"}, 1},
        SystemCase{"SameValueConnected", true, "qv_system 1", {"QV_SYSTEM = 1 (0 to 1)"}, 1},
        SystemCase{"LimitedToSameConnected", true, "QV_SYSTEM 7", {"QV_SYSTEM = 1 (0 to 1)"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, SystemChangeIsAllowedAgainAfterLeavingTheServer) {
    connect("192.0.2.7:27960");
    run("QV_SYSTEM 0");
    EXPECT_EQ(qv::settings().system, 1);
    connect(QV_ADDRESS_NOT_CONNECTED);
    EXPECT_EQ(run("QV_SYSTEM 0"), Lines{"QV_SYSTEM = 0 (0 to 1)"});
    EXPECT_EQ(read_file(client_dir / "qvsys.cfg"), "qv_system 0\r\n");
}

// A value restored while connected is the one the line began with, also
// when it is not the load-time value.
TEST_F(SettingsTest, RefusalRestoresTheValueBeforeTheLine) {
    run("QV_SYSTEM 0");
    connect("192.0.2.7:27960");
    EXPECT_EQ(run("QV_SYSTEM 1"), (Lines{"QV_SYSTEM = 1 (0 to 1)",
                                         "qv_system cannot be changed while connected to a server",
                                         "QV_SYSTEM = 0 (0 to 1)"}));
    EXPECT_EQ(read_file(client_dir / "qvsys.cfg"), "qv_system 0\r\n");
}

}  // namespace
}  // namespace qvtest

// Tests of the command interpreter: how lines are prepared and matched, the
// commands and keywords that act now, the screenshot options, the disabled
// client, console completion and the limiter of forwarded lines.  Lines go
// through cb/ca like a player's console lines.
#include <cstring>
#include <string>
#include <vector>

#include "features/commands/interpreter.h"
#include "features/commands/settings.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

const std::string kVersionLine = version_line();
const std::string kDisabled = "Quorvane Client is currently Disabled";

std::string unknown(const std::string& line) { return "Unknown Command/Setting: " + line; }

// n words w0 w1 ... separated by single blanks.
std::string words(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
    return s;
}

class Interpreter : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
    }

    std::vector<std::string> inputs_of(int32_t code) const {
        std::vector<std::string> in;
        for (const auto& q : host.queries)
            if (q.code == code) in.push_back(q.input);
        return in;
    }
};

// ---- matching -----------------------------------------------------------------

struct LineCase {
    const char* name;
    std::string line;
    Lines expected;
};

class Matching : public Interpreter, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Matching, PrintsWhatTheLineAsksFor) {
    const LineCase& c = GetParam();
    EXPECT_EQ(run(c.line), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Matching,
    ::testing::Values(LineCase{"TableCase", "qv_Ver", {kVersionLine}},
                      LineCase{"LowerCase", "qv_ver", {kVersionLine}},
                      LineCase{"UpperCase", "QV_VER", {kVersionLine}},
                      LineCase{"OneShorter", "qv_Ve", {unknown("qv_Ve")}},
                      LineCase{"OneLonger", "qv_Verr", {unknown("qv_Verr")}},
                      LineCase{"QuotedCommand", "\"qv_Ver\"", {kVersionLine}},
                      LineCase{"ExtraArgumentsIgnored", "qv_Ver and more", {kVersionLine}},
                      LineCase{"BlanksAndComment", " \t qv_Ver \t// the version", {kVersionLine}},
                      LineCase{"CommandAfterComment", "// qv_Ver", {unknown("")}},
                      LineCase{"KeywordAnyCase", "qv_myguid", {"GUID=?"}},
                      LineCase{"KeywordOneLonger", "QV_MYGUIDS", {unknown("QV_MYGUIDS")}},
                      LineCase{"KeywordOneShorter", "QV_MYGUI", {unknown("QV_MYGUI")}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Unknown, Matching,
    ::testing::Values(LineCase{"Word", "qv_nothing here", {unknown("qv_nothing here")}},
                      LineCase{"OnlyComment", "// a note", {unknown("")}},
                      LineCase{"OnlyBlanks", " \t  ", {unknown("")}},
                      LineCase{"TrimmedAroundComment", "  abc  def  // x", {unknown("abc  def")}},
                      LineCase{"CommentInsideQuotes", "say \"a//b\"", {unknown("say \"a")}},
                      LineCase{"ForwardPrefixAfterBlank", " qv_ypg_vote", {unknown("qv_ypg_vote")}},
                      LineCase{"ManyWords", words(150), {unknown(words(150))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Commands that print nothing and send nothing to the server (the master
// query that QV_NEXTMASTER makes due runs in a later periodic pass).
class QuietCommands : public Interpreter, public ::testing::WithParamInterface<std::string> {};

TEST_P(QuietCommands, AreTakenSilently) {
    EXPECT_EQ(run(GetParam()), Lines{});
    EXPECT_TRUE(host.packets.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, QuietCommands,
                         ::testing::Values("QV_NEXTMASTER", "QV_SCAN", "qv_scan anything"));

struct SentCase {
    std::string line;
    std::string message;  // the inner message sent, without its zero byte
};

class ServerRequests : public Interpreter, public ::testing::WithParamInterface<SentCase> {};

// Requests print nothing locally and send one plain message each (no
// channel key is set here), ending in its zero byte.
TEST_P(ServerRequests, SendOneMessage) {
    EXPECT_EQ(run(GetParam().line), Lines{});
    ASSERT_EQ(host.packets.size(), 1u);
    const std::string& p = host.packets[0];
    ASSERT_GE(p.size(), 9u);
    EXPECT_EQ(p.substr(0, 4), "QV_P");
    EXPECT_EQ(p.substr(8), GetParam().message + std::string(1, '\0'));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRequests,
    ::testing::Values(SentCase{"qv_Plist", "BD "}, SentCase{"qv_plist  someone  else", "BD someone  else"},
                      SentCase{"qv_CvarVal r_gamma", "BBr_gamma"}, SentCase{"QV_CVAR= r_gamma", "BBr_gamma"},
                      SentCase{"qv_Power", "BJ "}, SentCase{"qv_Kick 3 // bye", "U3"}, SentCase{"qv_Kick", "U"},
                      SentCase{"QV_ALIST x", "BTx"}, SentCase{"QV_RCON status", "Vstatus"},
                      SentCase{"qv_ypg_vote yes // as typed", "Aqv_ypg_vote yes // as typed"},
                      SentCase{"QV_YPG_x", "AQV_YPG_x"}));

TEST_F(Interpreter, RemoteCommandKeywordSendsItsRequest) {
    const std::string keyword = qv::remote_command_keyword();
    ASSERT_FALSE(keyword.empty());
    EXPECT_EQ(run(keyword + " status"), Lines{});
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0].substr(8), std::string("BR status") + std::string(1, '\0'));
}

TEST_F(Interpreter, LongRequestsAreCut) {
    run("qv_CvarVal " + std::string(300, 'v'));
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0].size(), 8u + 2 + 255 + 1);
    run("qv_Plist " + std::string(300, 'p'));
    EXPECT_EQ(host.packets[1].size(), 8u + 255 + 1);
    run("qv_ypg_" + std::string(1200, 'y'));
    EXPECT_EQ(host.packets[2].size(), 8u + 1100);  // "A", 1099 characters, the zero byte cut by the send
}

TEST_F(Interpreter, RegisteredNameCommandsManageTheList) {
    EXPECT_EQ(run("qv_RegNameFull  \"my name\"  secret"),
              Lines{"1 Registered Name Record written to " + client_style(client_dir) + "regname.dat"});
    run("qv_RegNamePartial other pw2");
    EXPECT_EQ(run("qv_RegNameList"),
              (Lines{"1  : \"my name\" Full", "2  : \"other\" Partial", "End of Registered Name List (2 Records)"}));
    EXPECT_EQ(run("qv_RegNameDel 1 please")[0], "Deleting Registered Name \"my name\"");
    EXPECT_EQ(run("qv_RegNameDel x"), Lines{"Invalid Slot # Specified"});
    // Naming the key setting saves under it; naming the file setting reloads.
    run("qv_RegNamePw k");
    EXPECT_EQ(run("qv_RegNameFn")[1], "Added Registered Name Record: other");
}

TEST_F(Interpreter, TrafficStatisticsReportAndRestart) {
    EXPECT_EQ(run("QV_NETSTAT"), Lines{"Last 1 Second: In=0 bytes; Out=0 bytes"});
    run("qv_Kick 2");  // 8 header bytes and "U2" with its zero byte
    qvtest::g_now += 1900;
    EXPECT_EQ(run("QV_NETSTAT"), Lines{"Last 1 Second: In=0 bytes; Out=11 bytes"});
    qvtest::g_now += 2000;
    EXPECT_EQ(run("QV_NETSTAT"), Lines{"Last 2 Seconds: In=0 bytes; Out=0 bytes"});
}

// ---- commands that act now ------------------------------------------------------

TEST_F(Interpreter, HomePathShowsTheClientDirectory) {
    EXPECT_EQ(run("QV_HOMEPATH"), Lines{"Home Path is " + client_style(client_dir)});
}

TEST_F(Interpreter, DisableKeepsTheClientRunningUntilTheNextStart) {
    EXPECT_EQ(run("qv_cl_Disable"), Lines{"The Quorvane Client will be disabled the NEXT TIME upon startup."});
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 0\r\n");
    EXPECT_EQ(run("qv_Ver"), Lines{kVersionLine});
    EXPECT_EQ(run("qv_cl_Enable"), Lines{kVersionLine});
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 1\r\n");
}

TEST_F(Interpreter, LoadRunsTheTailAsOneFileName) {
    write_file(client_dir / "my file.cfg", "first marker\r\n");
    write_file(client_dir / "plain.cfg", "second marker\r\n");
    EXPECT_EQ(run("qv_Load my file.cfg"), Lines{unknown("first marker")});
    EXPECT_EQ(run("qv_load \"my file.cfg\""), Lines{"File Not Found: my file.cfg\""});
    EXPECT_EQ(run("QV_LOAD   plain.cfg   // a note"), Lines{unknown("second marker")});
    EXPECT_EQ(run("qv_Load absent.cfg"), Lines{"File Not Found: absent.cfg"});
    EXPECT_EQ(run("qv_Load " + words(150)), Lines{"File Not Found: " + words(150)});
}

TEST_F(Interpreter, InspectionCommandsAndTheirKeywords) {
    qvhost::add_key(host, 5, "X", "+attack");
    qvhost::add_cvar(host, "r_gamma", "1", 0x80, true, true);
    const Lines bind = {"X = +attack", "\"attack\" found in 1 key binding"};
    const Lines search = {"r_gamma", "\"gamma\" found in 1 cvar"};
    EXPECT_EQ(run("qv_BindSrch attack"), bind);
    EXPECT_EQ(run("QV_BIND? attack"), bind);
    EXPECT_EQ(run("qv_CvarSrch gamma"), search);
    EXPECT_EQ(run("qv_cvar? gamma"), search);
    EXPECT_EQ(run("qv_CvarUser"), (Lines{"r_gamma", "1 User-defined cvar found"}));
    EXPECT_EQ(run("qv_CvarChanged"), (Lines{"r_gamma 1", "1 Changed cvar found"}));
}

TEST_F(Interpreter, WriteConfigWritesTheNamedFile) {
    EXPECT_EQ(run("qv_WriteCfg mine.cfg"), Lines{"Config File written to " + client_style(client_dir) + "mine.cfg"});
    EXPECT_TRUE(fs::exists(client_dir / "mine.cfg"));
    EXPECT_FALSE(fs::exists(client_dir / "qvcl.cfg"));
}

// ---- host queries ---------------------------------------------------------------

TEST_F(Interpreter, HostTextTakesOneArgumentAndShowsTheAnswer) {
    qvhost::add_answer(host, QV_QUERY_HOST_117, "two words", 0, "host text");
    struct Case {
        std::string line;
        std::string input;
        Lines shown;
    };
    const Case cases[] = {
        {"QV_TEX \"two words\" rest", "two words", {"host text"}},
        {"qv_tex two words", "two", {"two"}},  // no answer: the buffer stays as sent
        {"QV_TEX", "", {""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        host.queries.clear();
        EXPECT_EQ(run(c.line), c.shown);
        EXPECT_EQ(inputs_of(QV_QUERY_HOST_117), std::vector<std::string>{c.input});
    }
}

TEST_F(Interpreter, HostQueryKeywordSendsTheTailAndShowsResultAndText) {
    const std::string keyword = qv::host_query_keyword();
    qvhost::add_answer(host, QV_QUERY_HOST_113, "abc  def", 0x1F, "reply");
    qvhost::add_answer(host, QV_QUERY_HOST_113, "neg", -1, "minus");
    struct Case {
        std::string tail;
        std::string input;
        std::string shown;
    };
    const Case cases[] = {
        {"abc  def", "abc  def", "1F reply"},
        {"neg", "neg", "FFFFFFFF minus"},
        {"other", "other", "1 other"},  // refused: the buffer stays as sent
        {words(150), words(150).substr(0, 255), "1 " + words(150).substr(0, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail.substr(0, 20));
        host.queries.clear();
        EXPECT_EQ(run(keyword + " " + c.tail), Lines{c.shown});
        EXPECT_EQ(inputs_of(QV_QUERY_HOST_113), std::vector<std::string>{c.input});
    }
}

TEST_F(Interpreter, HostStateKeywordAsksWithAnEmptyBuffer) {
    const std::string keyword = qv::host_state_keyword();
    qvhost::add_default_answer(host, QV_QUERY_HOST_112, 0x2A, "state text");
    host.queries.clear();
    EXPECT_EQ(run(keyword + " ignored words"), Lines{"2A state text"});
    EXPECT_EQ(inputs_of(QV_QUERY_HOST_112), std::vector<std::string>{""});
}

TEST_F(Interpreter, RunTimeKeywordsAreDistinctUpperCaseWords) {
    const std::string names[] = {qv::remote_command_keyword(), qv::host_query_keyword(), qv::host_state_keyword(),
                                 qv::scan_options_keyword()};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(names[i].rfind("QV_", 0), 0u);
        for (char ch : names[i]) EXPECT_FALSE(ch >= 'a' && ch <= 'z');
        for (size_t j = 0; j < i; ++j) EXPECT_NE(names[i], names[j]);
    }
}

// ---- screenshot options ---------------------------------------------------------

struct OptionsCase {
    const char* name;
    std::string args;
    bool accepted;
    qv::ScreenshotOptions stored;
};

constexpr qv::ScreenshotOptions kLoadTimeOptions = {640, 480, 50, 50, 1};

class ScreenshotOptions : public Interpreter, public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(ScreenshotOptions, AcceptedAsAWholeOrNotAtAll) {
    const OptionsCase& c = GetParam();
    const qv::ScreenshotOptions& s = c.stored;
    const std::string shown = c.accepted ? "Screenshots: W=" + std::to_string(s.width) + ", H=" +
                                               std::to_string(s.height) + ", X=" + std::to_string(s.x) +
                                               "%, Y=" + std::to_string(s.y) + "%, Srate=" +
                                               std::to_string(s.sample_step)
                                         : "Screenshot Options not changed - invalid value(s) specified";
    EXPECT_EQ(run("qv_SsOptions" + c.args), Lines{shown});
    const qv::ScreenshotOptions& o = qv::settings().ss_options;
    EXPECT_EQ(o.width, s.width);
    EXPECT_EQ(o.height, s.height);
    EXPECT_EQ(o.x, s.x);
    EXPECT_EQ(o.y, s.y);
    EXPECT_EQ(o.sample_step, s.sample_step);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScreenshotOptions,
    ::testing::Values(OptionsCase{"NoArguments", "", true, kLoadTimeOptions},
                      OptionsCase{"TwoNumbers", " 800 600", true, {800, 600, 50, 50, 1}},
                      OptionsCase{"AllFive", " 320 240 0 100 4", true, {320, 240, 0, 100, 4}},
                      OptionsCase{"SmallestSize", " 10 10", true, {10, 10, 50, 50, 1}},
                      OptionsCase{"SixthIgnored", " 800 600 10 20 2 99", true, {800, 600, 10, 20, 2}},
                      OptionsCase{"MinusSkipped", " -800 600", true, {800, 600, 50, 50, 1}},
                      OptionsCase{"QuoteInsideNumber", " \"800\" 600", true, {800, 600, 50, 50, 1}},
                      OptionsCase{"WrapsModulo2To32", " 4294967306", true, {10, 480, 50, 50, 1}},
                      OptionsCase{"SingleNine", " 9", false, kLoadTimeOptions},
                      OptionsCase{"HeightNine", " 640 9", false, kLoadTimeOptions},
                      OptionsCase{"RateFive", " 640 480 50 50 5", false, kLoadTimeOptions},
                      OptionsCase{"RateZero", " 640 480 50 50 0", false, kLoadTimeOptions},
                      OptionsCase{"PositionAbove100", " 640 480 101", false, kLoadTimeOptions},
                      OptionsCase{"WordReadsZero", " wide", false, kLoadTimeOptions},
                      OptionsCase{"EmptyQuotedValue", " 640 \"\"", false, kLoadTimeOptions},
                      OptionsCase{"SizeBeyondSignedRange", " 3000000000 480", false, kLoadTimeOptions}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Interpreter, RefusedOptionsKeepTheLastAcceptedSet) {
    run("qv_SsOptions 800 600 25 75 2");
    EXPECT_EQ(run("qv_SsOptions 9"), Lines{"Screenshot Options not changed - invalid value(s) specified"});
    EXPECT_EQ(run("qv_SsOptions"), Lines{"Screenshots: W=800, H=600, X=25%, Y=75%, Srate=2"});
}

// ---- the disabled client --------------------------------------------------------

class DisabledClient : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        game_settings("0");
        ca();
        host.console.clear();
    }
};

class DisabledLines : public DisabledClient, public ::testing::WithParamInterface<std::string> {};

TEST_P(DisabledLines, AreAnsweredWithTheDisabledNotice) {
    EXPECT_EQ(run(GetParam()), Lines{kDisabled});
    EXPECT_EQ(qv::settings().sleep_ms, 60);
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 0\r\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, DisabledLines,
                         ::testing::Values("qv_Ver", "qv_Sleep 100", "qv_Sleep", "QV_HOMEPATH", "qv_cl_Disable",
                                           "qv_ypg_vote yes", "no such command", "// only a note", "qv_cl_Enabl"));

TEST_F(DisabledClient, EmptyLineIsIgnored) { EXPECT_EQ(run(""), Lines{}); }

TEST_F(DisabledClient, EnableWorksAtOnceAndStartsOnTheNextFrame) {
    EXPECT_EQ(run("QV_CL_ENABLE"), Lines{});
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 1\r\n");
    host.console.clear();
    ca();
    EXPECT_TRUE(console_has(kVersionLine));
    EXPECT_TRUE(fs::is_directory(client_dir / "scrnshot"));
    EXPECT_EQ(run("qv_cl_Enable"), Lines{kVersionLine});
}

TEST_F(DisabledClient, EnabledInterpreterTakesTheNextLineAtOnce) {
    char enable[] = "qv_cl_Enable";
    char next[] = "QV_HOMEPATH";
    qv::ExecuteCommandLine(&host.ctx, 0, enable, 0);
    qv::ExecuteCommandLine(&host.ctx, 0, next, 0);
    ASSERT_EQ(host.console.size(), 1u);
    EXPECT_EQ(host.console[0].rfind("Home Path is ", 0), 0u);
}

class WithoutSettingsFile : public UnitClient {};

TEST_F(WithoutSettingsFile, EnableAddsTheSwitch) {
    ca();
    EXPECT_EQ(run("qv_Ver"), Lines{kDisabled});
    EXPECT_EQ(run("qv_cl_Enable"), Lines{});
    EXPECT_EQ(read_file(client_dir / "qvclgame.cfg"), "cl_quorvane 1\r\n");
}

// ---- completion -----------------------------------------------------------------

struct CompletionCase {
    const char* name;
    std::string typed;
    std::string after;  // the buffer after the call
    Lines listed;
};

class Completion : public Interpreter, public ::testing::WithParamInterface<CompletionCase> {};

TEST_P(Completion, CompletesOneOrListsSeveral) {
    const CompletionCase& c = GetParam();
    char buffer[256] = {};
    std::memcpy(buffer, c.typed.data(), c.typed.size());
    host.console.clear();
    EXPECT_EQ(call(QV_CALL_COMPLETE, 0, buffer), 0);
    EXPECT_EQ(std::string(buffer), c.after);
    EXPECT_EQ(host.console, c.listed);
}

const Lines kCvarCommands = {
    "qv_CvarList - Display list of server-required Cvar Ranges",
    "qv_CvarVal [Cvar name] - Display server-side Cvar value",
    "qv_CvarSrch [text] - Display Cvars containing text",
    "qv_CvarUser - Display local user-created Cvars",
    "qv_CvarChanged - Display local Cvars not = default value",
};

Lines with_echo(const std::string& typed, const Lines& listed) {
    Lines all{typed};
    all.insert(all.end(), listed.begin(), listed.end());
    return all;
}

const Lines kEverything = {
    "qv_cl_Enable - Enable Quorvane",
    "qv_cl_Disable - Disable Quorvane",
    "qv_Load [filename] - Load QV config file",
    "qv_Ver - Display current QV Client version information",
    "qv_Plist - Dispaly list of currently connected players",
    "qv_SsOptions - Set local QV screenshot options",
    "qv_GetSs - Capture local QV screenshot to a file",
    "qv_CvarList - Display list of server-required Cvar Ranges",
    "qv_CvarVal [Cvar name] - Display server-side Cvar value",
    "qv_BindSrch [text] - Display key bindings containing text",
    "qv_CvarSrch [text] - Display Cvars containing text",
    "qv_CvarUser - Display local user-created Cvars",
    "qv_CvarChanged - Display local Cvars not = default value",
    "qv_WriteCfg [filename (default=qvcl.cfg) - Save settings",
    "qv_RegNameFull [match] [password] - Add Registered Name",
    "qv_RegNamePartial [match] [password] - Add Registered Partial Name",
    "qv_RegNameDel [slot #] - Remove a Registered Name",
    "qv_RegNameList - List Registered Names",
    "qv_Power - Display Player Power Information",
    "qv_Kick [slot #] - 'Vote' to kick another player",
    "qv_MsgPrefix [QV Message Prefix (default=Quorvane Client)]",
    "qv_Security [0=No, 1=Yes (default=1)]",
    "qv_Sleep [# of Milliseconds (default=250)]",
    "qv_LogToFile [0=No, 1=Yes (default=0)]",
    "qv_SsLog [0=No, 1=Yes (default=1)]",
    "qv_SsSave [0=No, 1=Yes (default=0)]",
    "qv_RegNameFn [Filename for Registered Names]",
    "qv_RegNamePw [Encryption Key for RegName Files]",
    "qv_LogUser [remote_log_username]",
    "qv_LogPw [remote_log_password]",
    "qv_LogAddr [remote_log_address]",
    "qv_LogPort [remote_log_port]",
};

INSTANTIATE_TEST_SUITE_P(
    Cases, Completion,
    ::testing::Values(
        CompletionCase{"OneCommand", "qv_GetS", "qv_GetSs ", {}},
        CompletionCase{"TypedCaseKept", "QV_GETS", "QV_GETSs ", {}},
        CompletionCase{"OneSetting", "qv_msgp", "qv_msgprefix ", {}},
        CompletionCase{"WholeName", "qv_CvarChanged", "qv_CvarChanged ", {}},
        CompletionCase{"FiveCvarCommands", "qv_cvar", "qv_cvar", with_echo("qv_cvar", kCvarCommands)},
        CompletionCase{"UpperCasePrefix", "QV_CVAR", "QV_CVAR", with_echo("QV_CVAR", kCvarCommands)},
        CompletionCase{"CommandsThenSettings",
                       "qv_Lo",
                       "qv_Lo",
                       {"qv_Lo", "qv_Load [filename] - Load QV config file", "qv_LogToFile [0=No, 1=Yes (default=0)]",
                        "qv_LogUser [remote_log_username]", "qv_LogPw [remote_log_password]",
                        "qv_LogAddr [remote_log_address]", "qv_LogPort [remote_log_port]"}},
        CompletionCase{"TwoEnableSwitches",
                       "qv_cl_",
                       "qv_cl_",
                       {"qv_cl_", "qv_cl_Enable - Enable Quorvane", "qv_cl_Disable - Disable Quorvane"}},
        CompletionCase{"Everything", "", "", with_echo("", kEverything)},
        CompletionCase{"LongerThanAnyName", "qv_CvarChangedX", "qv_CvarChangedX", {}},
        CompletionCase{"TrailingBlank", "qv_Kick ", "qv_Kick ", {}},
        CompletionCase{"KeywordsNotOffered", "QV_SYS", "QV_SYS", {}},
        CompletionCase{"HiddenKeywordsNotOffered", "QV_H", "QV_H", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- forwarding limiter ---------------------------------------------------------

TEST(ForwardingLimiter, AdmitsTwoLinesPerWindow) {
    qv::interpreter_reset();
    struct Step {
        uint32_t now;
        bool admitted;
    };
    const Step steps[] = {
        {1000, true},  {1500, true},  {1900, false},  // third within the first window
        {3500, true},                                 // 2000 ms after the window start: a new window
        {3600, true},  {5499, false},                 // still 1999 ms into it
        {5500, true},                                 // 2000 ms: the next window
        {5000, true},                                 // a small step back counts as no time
        {4900, false},
    };
    for (const Step& s : steps) EXPECT_EQ(qv::admit_forwarded_line(s.now), s.admitted) << "at " << s.now;
    qv::interpreter_reset();
}

}  // namespace
}  // namespace qvtest

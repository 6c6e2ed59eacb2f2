// Tests of the script loader and the configuration-file writers.
//
// Script lines reach the command interpreter; a line it does not know comes
// back as "Unknown Command/Setting: <line>", which shows exactly which lines
// ran and in which order.
#include <string>
#include <vector>

#include "features/commands/scripts.h"
#include "features/commands/settings.h"
#include "unit_client.h"
#include "base/util/text.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

std::string unknown(const std::string& line) { return "Unknown Command/Setting: " + line; }

// A text of n characters cycling through the digits, so that every piece of
// a split line is recognisable by its position.
std::string digits(size_t from, size_t n) {
    std::string s;
    for (size_t i = from; i < from + n; ++i) s += static_cast<char>('0' + i % 10);
    return s;
}

size_t count_of(const Lines& lines, const std::string& wanted) {
    size_t n = 0;
    for (const auto& l : lines)
        if (l == wanted) ++n;
    return n;
}

class Scripts : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
    }

    void script(const char* name, const std::string& content) { write_file(client_dir / name, content); }

    // Runs the loader directly and returns what it printed.
    Lines load(const char* name, int32_t depth, bool report_missing, int* result = nullptr) {
        host.console.clear();
        int r = qv::LoadCommandScript(&host.ctx, name, depth, report_missing);
        if (result) *result = r;
        return host.console;
    }

    std::string in_client_dir(const char* name) const { return client_style(client_dir) + name; }
};

// ---- loading ------------------------------------------------------------------

TEST_F(Scripts, CommentAndBlankLinesAreSkippedAndTheRestRunsInOrder) {
    script("mixed.cfg",
           "first\r\n"
           "   \r\n"
           "\t \r\n"
           ";semicolon comment\r\n"
           "  ; indented semicolon\r\n"
           "/\r\n"
           "\t/ slash comment\r\n"
           "\\backslash line\r\n"
           "\r\n"
           "second\n"
           " \t third\r\n"
           "fourth\r\r\n"
           "last");
    EXPECT_EQ(load("mixed.cfg", 1, true),
              (Lines{unknown("first"), unknown("second"), unknown("third"), unknown("fourth"), unknown("last")}));
}

struct LongLineCase {
    const char* name;
    size_t length;
    std::vector<size_t> pieces;  // lengths of the lines that run, in order
};

class ScriptLongLines : public Scripts, public ::testing::WithParamInterface<LongLineCase> {};

TEST_P(ScriptLongLines, LongLinesRunInPiecesOf2047) {
    const LongLineCase& c = GetParam();
    script("long.cfg", digits(0, c.length) + "\r\nafter\r\n");
    Lines expected;
    size_t at = 0;
    for (size_t n : c.pieces) {
        expected.push_back(unknown(digits(at, n)));
        at += n;
    }
    expected.push_back(unknown("after"));
    EXPECT_EQ(load("long.cfg", 1, true), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptLongLines,
                         ::testing::Values(LongLineCase{"Short", 2046, {2046}},
                                           LongLineCase{"ExactlyOneBuffer", 2047, {2047}},
                                           LongLineCase{"OneOver", 2048, {2047, 1}},
                                           LongLineCase{"ThreeThousand", 3000, {2047, 953}},
                                           LongLineCase{"ThreePieces", 4095, {2047, 2047, 1}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DepthCase {
    int32_t depth;
    bool runs;
};

class ScriptDepth : public Scripts, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(ScriptDepth, DepthsAboveFourAreRefused) {
    const DepthCase& c = GetParam();
    script("one.cfg", "line\r\n");
    int result = -1;
    Lines lines = load("one.cfg", c.depth, true, &result);
    if (c.runs) {
        EXPECT_EQ(lines, Lines{unknown("line")});
        EXPECT_EQ(result, 1);
    } else {
        EXPECT_EQ(lines, Lines{"Error: Too Many Nested Loads"});
        EXPECT_EQ(result, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptDepth,
                         ::testing::Values(DepthCase{-1, true}, DepthCase{0, true}, DepthCase{4, true},
                                           DepthCase{5, false}, DepthCase{1000, false}),
                         [](const auto& info) {
                             return (info.param.depth < 0 ? std::string("Minus") : std::string()) +
                                    std::to_string(info.param.depth < 0 ? -info.param.depth : info.param.depth);
                         });

struct MissingCase {
    const char* name;
    const char* file;
    bool report;
    Lines expected;
};

class ScriptMissing : public Scripts, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(ScriptMissing, MissingFilesAreReportedOnlyWhenAsked) {
    const MissingCase& c = GetParam();
    int result = -1;
    EXPECT_EQ(load(c.file, 1, c.report, &result), c.expected);
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptMissing,
    ::testing::Values(MissingCase{"Reported", "absent.cfg", true, {"File Not Found: absent.cfg"}},
                      MissingCase{"Silent", "absent.cfg", false, {}},
                      MissingCase{"NameAsGiven", "sub/absent.cfg", true, {"File Not Found: sub/absent.cfg"}},
                      MissingCase{"EmptyNameReported",
                                  "",
                                  true,
                                  {"No File Specified; Loading qvcl.cfg as Default Config", "File Not Found: qvcl.cfg"}},
                      MissingCase{"EmptyNameSilent", "", false, {"No File Specified; Loading qvcl.cfg as Default Config"}},
                      MissingCase{"NullName",
                                  nullptr,
                                  true,
                                  {"No File Specified; Loading qvcl.cfg as Default Config", "File Not Found: qvcl.cfg"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scripts, EmptyNameLoadsTheDefaultScript) {
    script("qvcl.cfg", "from default\r\n");
    int result = 0;
    EXPECT_EQ(load("", 1, true, &result),
              (Lines{"No File Specified; Loading qvcl.cfg as Default Config", unknown("from default")}));
    EXPECT_EQ(result, 1);
}

TEST_F(Scripts, NamesAreRelativeToTheClientDirectory) {
    fs::create_directories(client_dir / "sub");
    script("sub/inner.cfg", "inner line\r\n");
    EXPECT_EQ(load("sub/inner.cfg", 1, true), Lines{unknown("inner line")});
}

TEST_F(Scripts, MissingStartupScriptsAreNotReported) {
    qv::unload_client();
    host.console.clear();
    start(false);
    ASSERT_FALSE(host.console.empty());
    for (const auto& line : host.console) EXPECT_EQ(line.find("File Not Found"), std::string::npos) << line;
}

// The lines of a script run one level deeper than the loader, so from the
// console a self-loading script runs twice before the third load is refused;
// from start-up (depth 0) it runs three times.
TEST_F(Scripts, SelfLoadingScriptStopsAtTheLimit) {
    script("self.cfg", "qv_Load self.cfg\r\nmark\r\n");
    EXPECT_EQ(run("qv_Load self.cfg"), (Lines{"Error: Too Many Nested Loads", unknown("mark"), unknown("mark")}));
}

TEST_F(Scripts, SelfLoadingStartupScriptRunsThreeLevels) {
    script("qvcl.cfg", "qv_Load qvcl.cfg\r\nmark\r\n");
    qv::unload_client();
    host.console.clear();
    start(false);
    EXPECT_EQ(count_of(host.console, unknown("mark")), 3u);
    EXPECT_EQ(count_of(host.console, "Error: Too Many Nested Loads"), 1u);
}

struct NestCase {
    int32_t depth;
    Lines expected;
};

class ScriptNesting : public Scripts, public ::testing::WithParamInterface<NestCase> {};

// outer.cfg loads inner.cfg, so inner.cfg asks for the loader's depth + 2.
TEST_P(ScriptNesting, ScriptLinesRunOneLevelDeeper) {
    const NestCase& c = GetParam();
    script("outer.cfg", "qv_Load inner.cfg\r\nouter done\r\n");
    script("inner.cfg", "inner line\r\n");
    EXPECT_EQ(load("outer.cfg", c.depth, true), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptNesting,
    ::testing::Values(NestCase{2, {unknown("inner line"), unknown("outer done")}},
                      NestCase{3, {"Error: Too Many Nested Loads", unknown("outer done")}}),
    [](const auto& info) { return "Depth" + std::to_string(info.param.depth); });

TEST_F(Scripts, SettingLineWithTrailingNoteSetsTheValue) {
    script("sleep.cfg", "qv_Sleep 100 //a note after the value\r\n");
    load("sleep.cfg", 1, true);
    EXPECT_EQ(qv::settings().sleep_ms, 100);
}

// ---- writing ------------------------------------------------------------------

struct SavedValues {
    const char* prefix;
    int32_t sleep_ms, log_to_file, ss_log, ss_save;
    qv::ScreenshotOptions ss;
    const char* log_user;
    const char* log_password;
    const char* log_address;
    int32_t log_port;
};

constexpr SavedValues kLoadTime = {"Quorvane Client", 60, 0, 1, 0, {640, 480, 50, 50, 1}, "", "", "", 0};
constexpr SavedValues kChanged = {"My Prefix", 120, 1, 0, 1, {800, 600, 25, 75, 2},
                                  "player one", "secret", "log.example.net", 27960};

void apply(QvGameContext& ctx, const SavedValues& v) {
    qv::copy_cut(ctx.message_prefix, v.prefix);
    qv::Settings& s = qv::settings_mut();
    s.sleep_ms = v.sleep_ms;
    s.log_to_file = v.log_to_file;
    s.ss_log = v.ss_log;
    s.ss_save = v.ss_save;
    s.ss_options = v.ss;
    qv::copy_cut(s.log_user, v.log_user);
    qv::copy_cut(s.log_password, v.log_password);
    qv::copy_cut(s.log_address, v.log_address);
    s.log_port = v.log_port;
}

const char* const kLoadLine = "qv_load qvcllog.cfg //load remote logging settings (if qvcllog.cfg exists)\r\n";

struct WriteCase {
    const char* name;
    SavedValues values;
    std::string settings_file;  // without the load line
    std::string logging_file;
};

class ScriptWrite : public Scripts, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ScriptWrite, DefaultFilesAreWrittenByteForByte) {
    const WriteCase& c = GetParam();
    apply(host.ctx, c.values);
    host.console.clear();
    qv::WriteSettingsFiles(&host.ctx, "");
    EXPECT_EQ(read_file(client_dir / "qvcl.cfg"), c.settings_file + kLoadLine);
    EXPECT_EQ(read_file(client_dir / "qvcllog.cfg"), c.logging_file);
    EXPECT_EQ(host.console, Lines{"Config File written to " + in_client_dir("qvcl.cfg")});
}

TEST_P(ScriptWrite, NamedFileHoldsOnlyTheMainSettings) {
    const WriteCase& c = GetParam();
    apply(host.ctx, c.values);
    write_file(client_dir / "qvcllog.cfg", "old logging file\r\n");
    for (const char* tail : {"mine.cfg", "  mine.cfg \t", "\tmine.cfg"}) {
        SCOPED_TRACE(tail);
        fs::remove(client_dir / "mine.cfg");
        host.console.clear();
        qv::WriteSettingsFiles(&host.ctx, tail);
        EXPECT_EQ(read_file(client_dir / "mine.cfg"), c.settings_file);
        EXPECT_EQ(host.console, Lines{"Config File written to " + in_client_dir("mine.cfg")});
    }
    EXPECT_EQ(read_file(client_dir / "qvcllog.cfg"), "old logging file\r\n");
    EXPECT_FALSE(fs::exists(client_dir / "qvcl.cfg"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptWrite,
    ::testing::Values(
        WriteCase{"LoadTimeValues", kLoadTime,
                  ";Auto Generated by Quorvane Client\r\n"
                  "qv_MsgPrefix \"Quorvane Client\" //[QV Message Prefix (default=Quorvane Client)]\r\n"
                  "qv_Sleep 60 //[# of Milliseconds (default=250)]\r\n"
                  "qv_LogToFile 0 //[0=No, 1=Yes (default=0)]\r\n"
                  "qv_SsLog 1 //[0=No, 1=Yes (default=1)]\r\n"
                  "qv_SsSave 0 //[0=No, 1=Yes (default=0)]\r\n"
                  "qv_SsOptions 640 480 50 50 1 //- Set local QV screenshot options\r\n",
                  "qv_LogUser \"\" //[remote_log_username]\r\n"
                  "qv_LogPw \"\" //[remote_log_password]\r\n"
                  "qv_LogAddr \"\" //[remote_log_address]\r\n"
                  "qv_LogPort 0 //[remote_log_port]\r\n"},
        WriteCase{"ChangedValues", kChanged,
                  ";Auto Generated by Quorvane Client\r\n"
                  "qv_MsgPrefix \"My Prefix\" //[QV Message Prefix (default=Quorvane Client)]\r\n"
                  "qv_Sleep 120 //[# of Milliseconds (default=250)]\r\n"
                  "qv_LogToFile 1 //[0=No, 1=Yes (default=0)]\r\n"
                  "qv_SsLog 0 //[0=No, 1=Yes (default=1)]\r\n"
                  "qv_SsSave 1 //[0=No, 1=Yes (default=0)]\r\n"
                  "qv_SsOptions 800 600 25 75 2 //- Set local QV screenshot options\r\n",
                  "qv_LogUser \"player one\" //[remote_log_username]\r\n"
                  "qv_LogPw \"secret\" //[remote_log_password]\r\n"
                  "qv_LogAddr \"log.example.net\" //[remote_log_address]\r\n"
                  "qv_LogPort 27960 //[remote_log_port]\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Scripts, BlankNameWritesTheDefaultFiles) {
    host.console.clear();
    qv::WriteSettingsFiles(&host.ctx, " \t ");
    std::string written = read_file(client_dir / "qvcl.cfg");
    ASSERT_GE(written.size(), std::string(kLoadLine).size());
    EXPECT_EQ(written.substr(written.size() - std::string(kLoadLine).size()), kLoadLine);
    EXPECT_TRUE(fs::exists(client_dir / "qvcllog.cfg"));
    EXPECT_EQ(host.console, Lines{"Config File written to " + in_client_dir("qvcl.cfg")});
}

TEST_F(Scripts, FileThatCannotBeCreatedIsSkippedSilently) {
    fs::create_directories(client_dir / "blocked.cfg");  // a directory cannot be opened as a file
    host.console.clear();
    qv::WriteSettingsFiles(&host.ctx, "blocked.cfg");
    qv::WriteSettingsFiles(&host.ctx, "nodir/x.cfg");
    EXPECT_TRUE(host.console.empty());
    EXPECT_TRUE(fs::is_directory(client_dir / "blocked.cfg"));
    EXPECT_FALSE(fs::exists(client_dir / "nodir"));
}

TEST_F(Scripts, UnwritableLoggingFileStillWritesTheSettingsFile) {
    fs::create_directories(client_dir / "qvcllog.cfg");
    host.console.clear();
    qv::WriteSettingsFiles(&host.ctx, "");
    std::string written = read_file(client_dir / "qvcl.cfg");
    EXPECT_NE(written.find(kLoadLine), std::string::npos);
    EXPECT_EQ(host.console, Lines{"Config File written to " + in_client_dir("qvcl.cfg")});
}

struct SystemCase {
    int32_t value;
    const char* expected;
};

class ScriptSystemFile : public Scripts, public ::testing::WithParamInterface<SystemCase> {};

TEST_P(ScriptSystemFile, HoldsExactlyTheOneLine) {
    write_file(client_dir / "qvsys.cfg", "an older and much longer content\r\nsecond line\r\n");
    qv::settings_mut().system = GetParam().value;
    host.console.clear();
    qv::WriteSystemFile(&host.ctx);
    EXPECT_EQ(read_file(client_dir / "qvsys.cfg"), GetParam().expected);
    EXPECT_TRUE(host.console.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ScriptSystemFile,
                         ::testing::Values(SystemCase{0, "qv_system 0\r\n"}, SystemCase{1, "qv_system 1\r\n"}),
                         [](const auto& info) { return "Value" + std::to_string(info.param.value); });

// ---- round trip ---------------------------------------------------------------

TEST_F(Scripts, WrittenFilesLoadBackToTheSameSettings) {
    apply(host.ctx, kChanged);
    qv::WriteSettingsFiles(&host.ctx, "");
    apply(host.ctx, kLoadTime);
    load("qvcl.cfg", 0, true);

    const qv::Settings& s = qv::settings();
    EXPECT_STREQ(host.ctx.message_prefix, kChanged.prefix);
    EXPECT_EQ(s.sleep_ms, kChanged.sleep_ms);
    EXPECT_EQ(s.log_to_file, kChanged.log_to_file);
    EXPECT_EQ(s.ss_log, kChanged.ss_log);
    EXPECT_EQ(s.ss_save, kChanged.ss_save);
    EXPECT_EQ(s.ss_options.width, kChanged.ss.width);
    EXPECT_EQ(s.ss_options.height, kChanged.ss.height);
    EXPECT_EQ(s.ss_options.x, kChanged.ss.x);
    EXPECT_EQ(s.ss_options.y, kChanged.ss.y);
    EXPECT_EQ(s.ss_options.sample_step, kChanged.ss.sample_step);
    EXPECT_STREQ(s.log_user, kChanged.log_user);
    EXPECT_STREQ(s.log_password, kChanged.log_password);
    EXPECT_STREQ(s.log_address, kChanged.log_address);
    EXPECT_EQ(s.log_port, kChanged.log_port);
}

// The interpreter cuts every line at its first "//", the prefix included.
TEST_F(Scripts, PrefixHoldingACommentMarkerIsCutOnReload) {
    qv::copy_cut(host.ctx.message_prefix, "a//b");
    qv::WriteSettingsFiles(&host.ctx, "prefix.cfg");
    qv::copy_cut(host.ctx.message_prefix, "Quorvane Client");
    load("prefix.cfg", 0, true);
    EXPECT_STREQ(host.ctx.message_prefix, "\"a");
}

TEST_F(Scripts, DefaultScriptFromConsoleReportsMissingLoggingFile) {
    qv::WriteSettingsFiles(&host.ctx, "");
    fs::remove(client_dir / "qvcllog.cfg");
    Lines lines = run("qv_Load");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "No File Specified; Loading qvcl.cfg as Default Config");
    EXPECT_EQ(lines.back(), "File Not Found: qvcllog.cfg");
}

}  // namespace
}  // namespace qvtest

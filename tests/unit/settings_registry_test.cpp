// Tests of the settings registry itself: every setting it lists is reached by
// a console line, and the configuration files written from it bring back
// exactly the settings they save -- each kind's line reloads to the value it
// was written from, and a setting saved nowhere keeps its load-time value.
// The exact bytes of each file are pinned by the script tests.
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/util/text.h"
#include "features/commands/scripts.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

const qv::SettingEntry& entry(int i) { return qv::setting_registry()[i]; }

std::string value_of(QvGameContext& ctx, const qv::SettingEntry& e) {
    if (e.kind == qv::SettingKind::Text) return qv::setting_text(&ctx, e);
    return std::to_string(*e.number);
}

// A value of the setting's kind that differs from its load-time value and
// that a written line could get wrong: a number inside the range, a text of
// the full length with blanks and a double quote inside.
void set_distinct_value(QvGameContext& ctx, const qv::SettingEntry& e) {
    if (e.kind == qv::SettingKind::Text) {
        std::string text;
        while (text.size() < static_cast<size_t>(e.max)) text += "ab \"c";
        text.resize(static_cast<size_t>(e.max));
        text.back() = 'z';
        qv::copy_cut(qv::setting_text(&ctx, e), static_cast<size_t>(e.max) + 1, text.c_str());
        return;
    }
    const int32_t old = *e.number;
    int32_t v = e.min + (e.max - e.min) * 2 / 3;
    if (v == old) v = v == e.min ? e.max : e.min;
    *e.number = v;
}

// How a test writes the files.
enum class Writer { DefaultFiles, NamedFile, SystemFile };

struct WriterCase {
    const char* name;
    Writer writer;
    std::set<qv::SettingFile> saves;  // the files that writer produces
};

const WriterCase kWriters[] = {
    {"DefaultFiles", Writer::DefaultFiles, {qv::SettingFile::Main, qv::SettingFile::Logging}},
    {"NamedFile", Writer::NamedFile, {qv::SettingFile::Main}},
    {"SystemFile", Writer::SystemFile, {qv::SettingFile::System}},
};

class Registry : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
    }

    void write(Writer w) {
        switch (w) {
            case Writer::DefaultFiles:
                qv::WriteSettingsFiles(&host.ctx, "");
                break;
            case Writer::NamedFile:
                qv::WriteSettingsFiles(&host.ctx, "named.cfg");
                break;
            case Writer::SystemFile:
                qv::WriteSystemFile(&host.ctx);
                break;
        }
    }

    // Back to the load-time values, then the written file through the loader
    // as start-up or qv_Load would run it.
    void reload(Writer w) {
        qv::settings_reset();
        qv::copy_cut(host.ctx.message_prefix, "Quorvane Client");
        const char* name = w == Writer::DefaultFiles ? "qvcl.cfg" : w == Writer::NamedFile ? "named.cfg" : "qvsys.cfg";
        qv::LoadCommandScript(&host.ctx, name, 0, true);
    }
};

struct RoundTripCase {
    int index;  // in the registry
    WriterCase writer;
};

class RegistryRoundTrip : public Registry, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RegistryRoundTrip, WrittenFileRestoresExactlyWhatItSaves) {
    const qv::SettingEntry& e = entry(GetParam().index);
    const WriterCase& w = GetParam().writer;
    SCOPED_TRACE(e.name);
    const std::string load_time = value_of(host.ctx, e);
    set_distinct_value(host.ctx, e);
    const std::string written = value_of(host.ctx, e);
    ASSERT_NE(written, load_time);

    write(w.writer);
    reload(w.writer);
    const bool saved = w.saves.count(e.file) > 0;
    EXPECT_EQ(value_of(host.ctx, e), saved ? written : load_time);
    for (const std::string& line : host.console) EXPECT_EQ(line.find("Unknown Command/Setting"), std::string::npos) << line;
}

std::vector<RoundTripCase> round_trip_cases() {
    std::vector<RoundTripCase> cases;
    for (const WriterCase& w : kWriters)
        for (int i = 0; i < qv::kSettingCount; ++i) cases.push_back({i, w});
    return cases;
}

std::string case_name(const ::testing::TestParamInfo<RoundTripCase>& info) {
    std::string name = std::string(info.param.writer.name) + "_";
    for (const char* p = entry(info.param.index).name; *p; ++p)
        name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(EverySetting, RegistryRoundTrip, ::testing::ValuesIn(round_trip_cases()), case_name);

// A line holding only a setting's name reaches that setting: no command,
// keyword or earlier setting takes it, and the handler shows it under the
// registry's name.
TEST_F(Registry, EverySettingIsReachedByItsName) {
    for (int i = 0; i < qv::kSettingCount; ++i) {
        const qv::SettingEntry& e = entry(i);
        SCOPED_TRACE(e.name);
        const Lines lines = run(e.name);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind(std::string(e.name) + " = ", 0), 0u) << lines[0];
    }
}

// Names are unique without regard to case, and every setting that a file
// saves with its help text has one.
TEST_F(Registry, NamesAreUniqueAndSavedLinesCarryHelpTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < qv::kSettingCount; ++i) {
        const qv::SettingEntry& e = entry(i);
        SCOPED_TRACE(e.name);
        std::string lower = e.name;
        for (char& c : lower) c = qv::lower_ascii(c);
        EXPECT_TRUE(seen.insert(lower).second);
        if (e.file == qv::SettingFile::Main || e.file == qv::SettingFile::Logging) {
            EXPECT_NE(e.help, nullptr);
        }
        EXPECT_EQ(e.kind == qv::SettingKind::Text, e.number == nullptr);
    }
}

}  // namespace
}  // namespace qvtest

// console_test.cpp -- the one printer of the client and its log file
// qvcl.log: the line cut, the time-stamped log line, the qv_LogToFile switch
// and a log that disappears between messages.
#include <ctime>
#include <string>

#include "features/commands/settings.h"
#include "base/console.h"
#include "unit_client.h"

namespace qvtest {
namespace {

constexpr size_t kStampLength = 22;  // "[MM.DD.YYYY hh:mm:ss] "

class Console : public UnitClient {
  protected:
    fs::path log_path() const { return client_dir / "qvcl.log"; }
    std::string log() const { return read_file(log_path()); }

    // Splits the log into its lines, each with its CR LF removed; fails the
    // test when a line does not end in CR LF.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        const std::string text = log();
        size_t from = 0;
        while (from < text.size()) {
            size_t end = text.find("\r\n", from);
            if (end == std::string::npos) {
                ADD_FAILURE() << "log ends without CR LF";
                break;
            }
            out.push_back(text.substr(from, end - from));
            from = end + 2;
        }
        return out;
    }
};

// Reads "[MM.DD.YYYY hh:mm:ss] " at the start of line as local time; -1 when
// the form is wrong.
std::time_t parse_stamp(const std::string& line) {
    const std::string form = "[00.00.0000 00:00:00] ";
    if (line.size() < form.size()) return -1;
    for (size_t i = 0; i < form.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (form[i] == '0' ? !digit : line[i] != form[i]) return -1;
    }
    auto field = [&line](size_t at, size_t n) { return std::stoi(line.substr(at, n)); };
    std::tm parts{};
    parts.tm_mon = field(1, 2) - 1;
    parts.tm_mday = field(4, 2);
    parts.tm_year = field(7, 4) - 1900;
    parts.tm_hour = field(12, 2);
    parts.tm_min = field(15, 2);
    parts.tm_sec = field(18, 2);
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

TEST_F(Console, PrintShowsTheFormattedLineWithFlagOne) {
    start();
    EXPECT_EQ(qv::ConsolePrint(&host.ctx, 0, "%s has %d item%s", "list", 3, "s"), 1);
    EXPECT_EQ(qv::ConsolePrint(&host.ctx, 1, "%s has %d item%s", "list", 3, "s"), 1);
    ASSERT_EQ(host.console.size(), 2u);
    EXPECT_EQ(host.console[0], "list has 3 items");
    EXPECT_EQ(host.console[1], "list has 3 items");  // the kind does not change the output
    EXPECT_EQ(host.print_flag_mismatches, 0);
    EXPECT_FALSE(fs::exists(log_path()));  // qv_LogToFile is off by default
}

TEST_F(Console, LongMessagesAreCutTo4149Characters) {
    start();
    qv::settings_mut().log_to_file = 1;
    struct Case {
        size_t length;
        size_t shown;
    };
    const Case cases[] = {{4148, 4148}, {4149, 4149}, {4150, 4149}, {9000, 4149}};
    for (const Case& c : cases) {
        fs::remove(log_path());
        host.console.clear();
        std::string message(c.length, 'm');
        message[0] = 'A';
        qv::ConsolePrint(&host.ctx, 0, "%s", message.c_str());
        ASSERT_EQ(host.console.size(), 1u);
        EXPECT_EQ(host.console[0], message.substr(0, c.shown)) << c.length;
        const auto lines = log_lines();
        ASSERT_EQ(lines.size(), 1u) << c.length;
        EXPECT_EQ(lines[0].substr(kStampLength), message.substr(0, c.shown)) << c.length;
    }
}

TEST_F(Console, LogLineCarriesTheLocalTimeAndOneCrLf) {
    start();
    qv::settings_mut().log_to_file = 1;
    const std::time_t before = std::time(nullptr);
    qv::ConsolePrint(&host.ctx, 0, "Game Version [%s]", "1.0");
    qv::ConsolePrint(&host.ctx, 0, "two\nparts");
    const std::time_t after = std::time(nullptr);

    const std::string text = log();
    ASSERT_EQ(text.size(), 2 * kStampLength + std::string("Game Version [1.0]\r\ntwo\nparts\r\n").size());
    EXPECT_EQ(text.substr(kStampLength, 20), "Game Version [1.0]\r\n");
    EXPECT_EQ(text.substr(text.size() - 11), "two\nparts\r\n");  // the line break is kept as it is
    for (const std::string& line : {text.substr(0), text.substr(kStampLength + 20)}) {
        const std::time_t stamp = parse_stamp(line);
        ASSERT_NE(stamp, -1) << line.substr(0, kStampLength);
        EXPECT_GE(stamp, before - 1);
        EXPECT_LE(stamp, after + 1);
    }
}

TEST_F(Console, LogToFileSwitch) {
    start();
    write_file(log_path(), "older line\r\n");
    qv::ConsolePrint(&host.ctx, 0, "not logged");
    EXPECT_EQ(log(), "older line\r\n");

    qv::settings_mut().log_to_file = 1;
    qv::ConsolePrint(&host.ctx, 0, "logged");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "older line");
    EXPECT_EQ(lines[1].substr(kStampLength), "logged");

    qv::settings_mut().log_to_file = 0;
    qv::ConsolePrint(&host.ctx, 0, "not logged either");
    EXPECT_EQ(log_lines().size(), 2u);
    EXPECT_EQ(host.console.size(), 3u);  // every line still reaches the console
}

TEST_F(Console, DeletedLogIsCreatedAnew) {
    start();
    qv::settings_mut().log_to_file = 1;
    qv::ConsolePrint(&host.ctx, 0, "first");
    ASSERT_TRUE(fs::exists(log_path()));
    fs::remove(log_path());
    qv::ConsolePrint(&host.ctx, 0, "second");
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(kStampLength), "second");
}

TEST_F(Console, LogThatCannotBeOpenedIsSkippedSilently) {
    start();
    qv::settings_mut().log_to_file = 1;
    const fs::path missing = home / "no such dir" / "qvcl.log";
    qv::AppendLog(missing.string().c_str(), "%s", "lost");
    EXPECT_FALSE(fs::exists(missing));

    // A directory in the log's place: the console line is still shown.
    fs::create_directories(log_path());
    qv::ConsolePrint(&host.ctx, 0, "shown anyway");
    ASSERT_EQ(host.console.size(), 1u);
    EXPECT_EQ(host.console[0], "shown anyway");
    EXPECT_TRUE(fs::is_directory(log_path()));
}

TEST_F(Console, AppendLogFormatsItsArguments) {
    const fs::path path = home / "other.log";
    qv::AppendLog(path.string().c_str(), "%s=%03d", "value", 7);
    qv::AppendLog(path.string().c_str(), "%s", "next");
    const std::string text = read_file(path);
    ASSERT_EQ(text.size(), 2 * kStampLength + 11 + 6);
    EXPECT_EQ(text.substr(kStampLength, 11), "value=007\r\n");
    EXPECT_EQ(text.substr(2 * kStampLength + 11), "next\r\n");
}

}  // namespace
}  // namespace qvtest

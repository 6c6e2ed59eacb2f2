// admin_commands_test.cpp -- qvserver-ref's admin command lines: what runs
// and with which arguments, and every refusal with the line the admin
// reads (a command refused here sends nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "refserver/admin_commands.h"

namespace {

using qvrefserver::AdminCommand;
using qvrefserver::AdminRead;
using qvrefserver::AdminWord;

struct Runs {
    const char* line;
    AdminWord word;
    const char* text;
    std::vector<uint32_t> numbers;
    bool client = false;
};

TEST(AdminCommands, WellFormedLinesRunWithTheirArguments) {
    const Runs cases[] = {
        {"say Hello players", AdminWord::say, "Hello players", {}},
        {"say   two leading blanks", AdminWord::say, "  two leading blanks", {}},
        {"binds +", AdminWord::binds, "+", {}},
        {"binds", AdminWord::binds, "", {}},
        {"cvars r_", AdminWord::cvars, "r_", {}},
        {"usercvars", AdminWord::usercvars, "", {}},
        {"names  ", AdminWord::names, "", {}},
        {"challenge 4660 255", AdminWord::challenge, "", {4660, 255}},
        {"challenge 4294967295 0", AdminWord::challenge, "", {4294967295u, 0}},
        {"file gamedata0.pak", AdminWord::file, "gamedata0.pak", {}},
        {"value cg_fov ", AdminWord::value, "cg_fov", {}},
        {"lvalue sensitivity", AdminWord::lvalue, "sensitivity", {}},
        {"agent 40 libc.so.6", AdminWord::agent, "libc.so.6", {40}},
        {"agent 7", AdminWord::agent, "", {7}},
        {"rekey 11 22 33 44", AdminWord::rekey, "", {11, 22, 33, 44}},
        {"require client 1057", AdminWord::require, "", {1057}, true},
        {"require agent 0", AdminWord::require, "", {0}, false},
        {"screenshot", AdminWord::screenshot, "", {}},
        {"screenshot 320 240", AdminWord::screenshot, "", {320, 240}},
        {"screenshot 320 240 0 100 2", AdminWord::screenshot, "", {320, 240, 0, 100, 2}},
        {"screenshot 10 8192 50 50 4", AdminWord::screenshot, "", {10, 8192, 50, 50, 4}},
        {"control", AdminWord::control, "", {}},
        {"rules", AdminWord::rules, "", {}},
        {"help", AdminWord::help, "", {}},
        {"quit", AdminWord::quit, "", {}},
    };
    for (const Runs& c : cases) {
        SCOPED_TRACE(c.line);
        AdminCommand out;
        char why[256];
        ASSERT_EQ(qvrefserver::read_admin_command(c.line, false, out, why, sizeof why), AdminRead::run) << why;
        EXPECT_EQ(out.word, c.word);
        EXPECT_STREQ(out.text, c.text);
        ASSERT_EQ(out.count, static_cast<int32_t>(c.numbers.size()));
        for (size_t i = 0; i < c.numbers.size(); ++i) EXPECT_EQ(out.numbers[i], c.numbers[i]);
        if (c.word == AdminWord::require) {
            EXPECT_EQ(out.client, c.client);
        }
    }
}

struct Refused {
    std::string line;
    const char* why;
};

TEST(AdminCommands, WrongArgumentsAreRefusedWithTheirReason) {
    const Refused cases[] = {
        {"say", "usage: say TEXT"},
        {"say    ", "usage: say TEXT"},
        {"say " + std::string(1100, 'x'), "say: the text is longer than 1099 characters"},
        {"file", "usage: file NAME"},
        {"file two words.pak", "usage: file NAME"},
        {"value", "usage: value NAME"},
        {"lvalue ", "usage: lvalue NAME"},
        {"value " + std::string(256, 'n'), "value NAME: the client reads at most 255 characters of it"},
        {"binds " + std::string(256, 'b'), "binds [TEXT]: the client reads at most 255 characters of it"},
        {"challenge", "usage: challenge X Y"},
        {"challenge 1", "usage: challenge X Y"},
        {"challenge 1 2 3", "usage: challenge X Y"},
        {"challenge 1 x", "usage: challenge X Y"},
        {"challenge -1 2", "usage: challenge X Y"},
        {"challenge 4294967296 2", "usage: challenge X Y"},
        {"rekey 1 2 3", "usage: rekey K1 K2 K3 K4"},
        {"rekey 1 2 3 4 5", "usage: rekey K1 K2 K3 K4"},
        {"agent", "usage: agent CODE [TEXT]"},
        {"agent x", "usage: agent CODE [TEXT]"},
        {"agent 2147483648", "usage: agent CODE [TEXT]"},
        {"agent 40 \"libc\"", "agent: the text cannot hold a double quote"},
        {"agent 40 " + std::string(1087, 'a'), "agent: the text is longer than 1086 characters"},
        {"require", "usage: require client|agent N"},
        {"require server 3", "usage: require client|agent N"},
        {"require client", "usage: require client|agent N"},
        {"require client 3 4", "usage: require client|agent N"},
        {"require clientx 3", "usage: require client|agent N"},
        {"screenshot 99999 1 1 1 7", "screenshot: W is 99999; it must be from 10 to 8192 pixels"},
        {"screenshot 640 9", "screenshot: H is 9; it must be from 10 to 8192 pixels"},
        {"screenshot 640 480 101", "screenshot: X is 101; it must be from 0 to 100 (percent)"},
        {"screenshot 640 480 50 200", "screenshot: Y is 200; it must be from 0 to 100 (percent)"},
        {"screenshot 640 480 50 50 3", "screenshot: STEP is 3; it must be 1, 2 or 4"},
        {"screenshot 640 480 50 50 7", "screenshot: STEP is 7; it must be 1, 2 or 4"},
        {"screenshot 640 480 50 50 0", "screenshot: STEP is 0; it must be 1, 2 or 4"},
        {"screenshot 640 480 50 50 1 1", "usage: screenshot [W H X Y STEP]"},
        {"screenshot 640 -480", "usage: screenshot [W H X Y STEP]"},
        {"screenshot 640x480", "usage: screenshot [W H X Y STEP]"},
        {"names all", "usage: names"},
        {"usercvars x", "usage: usercvars"},
        {"changedcvars x", "usage: changedcvars"},
        {"control now", "usage: control"},
        {"rules again", "usage: rules"},
        {"quit now", "usage: quit"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        AdminCommand out;
        char why[256];
        EXPECT_EQ(qvrefserver::read_admin_command(c.line.c_str(), false, out, why, sizeof why), AdminRead::refused);
        EXPECT_STREQ(why, c.why);
    }
}

TEST(AdminCommands, UnknownWordsAndForgeOutsideAHostileServer) {
    AdminCommand out;
    char why[256];
    EXPECT_EQ(qvrefserver::read_admin_command("", false, out, why, sizeof why), AdminRead::empty);
    EXPECT_EQ(qvrefserver::read_admin_command("   ", false, out, why, sizeof why), AdminRead::empty);
    EXPECT_EQ(qvrefserver::read_admin_command("frob 1 2", false, out, why, sizeof why), AdminRead::unknown);
    EXPECT_STREQ(why, "unknown command frob");
    // A word that only begins like a command is another word.
    EXPECT_EQ(qvrefserver::read_admin_command("sayhello", false, out, why, sizeof why), AdminRead::unknown);
    EXPECT_STREQ(why, "unknown command sayhello");
    EXPECT_EQ(qvrefserver::read_admin_command("forge db x.txt", false, out, why, sizeof why), AdminRead::unknown);
    ASSERT_EQ(qvrefserver::read_admin_command("forge db x.txt", true, out, why, sizeof why), AdminRead::run);
    EXPECT_EQ(out.word, AdminWord::forge);
    EXPECT_STREQ(out.text, "db x.txt");
}

TEST(AdminCommands, TheHelpLineNamesEveryCommand) {
    char list[512];
    qvrefserver::admin_command_list(false, list, sizeof list);
    EXPECT_STREQ(list,
                 "say TEXT | binds [TEXT] | cvars [TEXT] | usercvars | changedcvars | names | challenge X Y | "
                 "file NAME | value NAME | lvalue NAME | agent CODE [TEXT] | control | rekey K1 K2 K3 K4 | "
                 "require client|agent N | rules | screenshot [W H X Y STEP] | quit");
    qvrefserver::admin_command_list(true, list, sizeof list);
    EXPECT_NE(std::string(list).find(" | quit | forge db|update FILE | forge file FILE NAME"), std::string::npos)
        << list;
}

}  // namespace

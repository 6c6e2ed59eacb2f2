// tests/unit/host_kit_test.cpp -- the host kit's query answers, console
// capture and send records, exercised through the context's own callback
// pointers as the client would call them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hostkit/host_kit.h"

namespace {

using qvhost::FakeHost;

// A query buffer as the client hands it over: 256 bytes, input written first.
struct QueryBuffer {
    char bytes[QV_QUERY_BUFFER_SIZE + 16];
    explicit QueryBuffer(const char* input = "") {
        std::memset(bytes, '#', sizeof bytes);  // guard bytes past the 256
        std::snprintf(bytes, QV_QUERY_BUFFER_SIZE, "%s", input);
    }
    bool guard_intact() const {
        for (size_t i = QV_QUERY_BUFFER_SIZE; i < sizeof bytes; ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
};

class HostKitTest : public ::testing::Test {
protected:
    FakeHost host;
    void SetUp() override { qvhost::init_host(host, "/game/base", "/game/home", "/game/qv\\"); }
    void TearDown() override { qvhost::set_current_host(nullptr); }

    int32_t query(int32_t code, QueryBuffer& buf) { return host.ctx.query(code, buf.bytes); }

    void add_sample_keys() {
        qvhost::add_key(host, 9, "TAB", "+scores");
        qvhost::add_key(host, 178, "MOUSE1", "+attack");
        qvhost::add_key(host, 145, "F1", "vote yes");
        qvhost::add_key(host, 146, "F2", "Vote No");
        qvhost::add_key(host, 150, "F6", "");  // unbound
        qvhost::add_key(host, 200, "KP_ENTER", "+attack; say go");
    }
};

// ---- context set-up -------------------------------------------------------------

TEST_F(HostKitTest, InitFillsContextAndExtension) {
    EXPECT_EQ(host.ctx.interface_magic, QV_INTERFACE_MAGIC);
    EXPECT_STREQ(host.ctx.base_path, "/game/base");
    EXPECT_STREQ(host.ctx.home_path, "/game/home");
    EXPECT_STREQ(host.ctx.client_dir, "/game/qv\\");
    ASSERT_EQ(host.ctx.host_extension, &host.ext);
    EXPECT_EQ(host.ext.magic, QV_EXTENSION_MAGIC);
    EXPECT_EQ(host.ctx.seeded_md5_hex, nullptr);  // the client fills it
    EXPECT_EQ(qvhost::current_host(), &host);

    FakeHost bare;
    std::string long_path(400, 'p');
    qvhost::init_host(bare, long_path.c_str(), nullptr, nullptr, false);
    EXPECT_EQ(bare.ctx.host_extension, nullptr);
    EXPECT_EQ(std::strlen(bare.ctx.base_path), sizeof bare.ctx.base_path - 1);
    EXPECT_STREQ(bare.ctx.home_path, "");
    EXPECT_EQ(qvhost::current_host(), &bare);
}

// ---- 103 and 105 ----------------------------------------------------------------

TEST_F(HostKitTest, CvarQueryAnswersByNameWithoutCase) {
    qvhost::add_cvar(host, "sensitivity", "7");
    qvhost::add_cvar(host, "r_gamma", "1.2");
    qvhost::add_cvar(host, "R_GAMMA", "1.5");  // replaces, does not add
    qvhost::add_cvar(host, "long", std::string(300, 'v').c_str());
    ASSERT_EQ(host.cvars.size(), 3u);

    struct Case {
        const char* name;
        int32_t result;
        std::string buffer;
    } cases[] = {
        {"sensitivity", 0, "7"},
        {"SENSITIVITY", 0, "7"},
        {"r_Gamma", 0, "1.5"},
        {"sensitivit", 1, "sensitivit"},  // unknown: the name stays
        {"", 1, ""},
        {"long", 0, std::string(255, 'v')},
    };
    for (const Case& c : cases) {
        QueryBuffer buf(c.name);
        EXPECT_EQ(query(QV_QUERY_CVAR, buf), c.result) << c.name;
        EXPECT_EQ(std::string(buf.bytes), c.buffer) << c.name;
        EXPECT_TRUE(buf.guard_intact()) << c.name;
    }
}

TEST_F(HostKitTest, ServerAddressIsOfflineUntilSet) {
    QueryBuffer buf;
    EXPECT_STREQ(qvhost::result_text(query(QV_QUERY_SERVER_ADDRESS, buf)), QV_ADDRESS_NOT_CONNECTED);
    host.server_address = "192.168.0.10:27960";
    EXPECT_STREQ(qvhost::result_text(query(QV_QUERY_SERVER_ADDRESS, buf)), "192.168.0.10:27960");
    qvhost::reset_tables(host);
    EXPECT_STREQ(qvhost::result_text(query(QV_QUERY_SERVER_ADDRESS, buf)), QV_ADDRESS_NOT_CONNECTED);
}

// ---- key bindings -----------------------------------------------------------------

TEST_F(HostKitTest, BindSearchFindsFirstBindingAtOrAfterIndex) {
    add_sample_keys();
    struct Case {
        const char* input;
        int32_t result;
        const char* buffer;  // checked only when found
    } cases[] = {
        {"0 +attack", 0, "178"},
        {"178 +attack", 0, "178"},  // the index itself counts
        {"179 +attack", 0, "200"},  // contained, not only equal
        {"201 +attack", 1, nullptr},
        {"0 vote", 0, "145"},
        {"146 VOTE", 0, "146"},     // without regard to case
        {"147 vote", 1, nullptr},
        {"10 ", 0, "145"},          // empty text: next bound key
        {"146 ", 0, "146"},
        {"147 ", 0, "178"},         // the unbound F6 is skipped
        {"0 nothing", 1, nullptr},
    };
    for (const Case& c : cases) {
        QueryBuffer buf(c.input);
        EXPECT_EQ(query(QV_QUERY_BIND_SEARCH, buf), c.result) << c.input;
        if (c.buffer) {
            EXPECT_STREQ(buf.bytes, c.buffer) << c.input;
        }
    }
}

TEST_F(HostKitTest, BindCommandAndKeyNameByIndex) {
    add_sample_keys();
    struct Case {
        const char* index;
        int32_t result;
        const char* command;
        const char* key_name;
    } cases[] = {
        {"178", 0, "+attack", "MOUSE1"},
        {"146", 0, "Vote No", "F2"},
        {"150", 0, "", "F6"},
        {"151", 1, "", ""},
        {"x", 1, "", ""},
    };
    for (const Case& c : cases) {
        QueryBuffer command(c.index);
        QueryBuffer name(c.index);
        EXPECT_EQ(query(QV_QUERY_BIND_COMMAND, command), c.result) << c.index;
        EXPECT_EQ(query(QV_QUERY_KEY_NAME, name), c.result) << c.index;
        EXPECT_STREQ(command.bytes, c.command) << c.index;
        EXPECT_STREQ(name.bytes, c.key_name) << c.index;
    }
}

// ---- walks: 109, 110, 111 ---------------------------------------------------------

// Runs query 109 with text until it reports the end; returns the names.
std::vector<std::string> search_all(FakeHost& host, const char* text) {
    std::vector<std::string> names;
    for (int guard = 0; guard < 100; ++guard) {
        QueryBuffer buf(text);
        int32_t r = host.ctx.query(QV_QUERY_CVAR_SEARCH, buf.bytes);
        if (r != 0) {
            EXPECT_STREQ(buf.bytes, "");
            return names;
        }
        names.emplace_back(buf.bytes);
    }
    ADD_FAILURE() << "search never ended";
    return names;
}

TEST_F(HostKitTest, CvarSearchContinuesWithSameTextAndRestartsOtherwise) {
    for (const char* name : {"r_gamma", "name", "R_Picmip", "sensitivity", "cl_maxfps"})
        qvhost::add_cvar(host, name, "1");

    using Names = std::vector<std::string>;
    EXPECT_EQ(search_all(host, "r_"), (Names{"r_gamma", "R_Picmip"}));
    EXPECT_EQ(search_all(host, "r_"), (Names{"r_gamma", "R_Picmip"}));  // the end rewinds
    EXPECT_EQ(search_all(host, "AM"), (Names{"r_gamma", "name"}));
    EXPECT_EQ(search_all(host, "zz"), Names{});
    EXPECT_EQ(search_all(host, ""), (Names{"r_gamma", "name", "R_Picmip", "sensitivity", "cl_maxfps"}));

    // A different text in the middle of a search starts over.
    QueryBuffer first("i");
    ASSERT_EQ(query(QV_QUERY_CVAR_SEARCH, first), 0);
    EXPECT_STREQ(first.bytes, "R_Picmip");
    EXPECT_EQ(search_all(host, "a"), (Names{"r_gamma", "name", "cl_maxfps"}));
}

struct WalkItem {
    std::string name;
    std::string buffer;
};

std::vector<WalkItem> walk_all(FakeHost& host, int32_t code) {
    std::vector<WalkItem> items;
    for (int guard = 0; guard < 100; ++guard) {
        QueryBuffer buf;
        const char* name = qvhost::result_text(host.ctx.query(code, buf.bytes));
        if (!name) return items;
        items.push_back(WalkItem{name, buf.bytes});
    }
    ADD_FAILURE() << "walk never ended";
    return items;
}

TEST_F(HostKitTest, UserAndChangedCvarWalksRunToTheEndAndRewind) {
    struct Row {
        const char* name;
        const char* value;
        int32_t flags;
        bool user;
        bool changed;
    } rows[] = {
        {"name", "Player", 3, false, false},
        {"my_colour", "3", 128, true, true},
        {"sensitivity", "7", 1, false, true},
        {"my_bind_set", "", 0, true, false},
        {"r_gamma", "1.2", 1, false, true},
    };
    for (const Row& r : rows) qvhost::add_cvar(host, r.name, r.value, r.flags, r.user, r.changed);

    for (int pass = 0; pass < 2; ++pass) {
        std::vector<WalkItem> user = walk_all(host, QV_QUERY_USER_CVAR);
        ASSERT_EQ(user.size(), 2u) << pass;
        EXPECT_EQ(user[0].name, "my_colour");
        EXPECT_EQ(user[0].buffer, "128");
        EXPECT_EQ(user[1].name, "my_bind_set");
        EXPECT_EQ(user[1].buffer, "0");

        std::vector<WalkItem> changed = walk_all(host, QV_QUERY_CHANGED_CVAR);
        ASSERT_EQ(changed.size(), 3u) << pass;
        EXPECT_EQ(changed[0].name, "my_colour");
        EXPECT_EQ(changed[0].buffer, "3");
        EXPECT_EQ(changed[1].name, "sensitivity");
        EXPECT_EQ(changed[1].buffer, "7");
        EXPECT_EQ(changed[2].name, "r_gamma");
        EXPECT_EQ(changed[2].buffer, "1.2");
    }
}

// ---- answer table -----------------------------------------------------------------

TEST_F(HostKitTest, AnswerTablePrefersExactInputThenDefault) {
    qvhost::add_answer(host, QV_QUERY_HOST_112, "alpha", 0x1F, "first");
    qvhost::add_default_answer(host, QV_QUERY_HOST_112, 7, "other");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "3", 0, "a b \"c d\"");
    qvhost::add_answer(host, QV_QUERY_VALUE, "gl_vendor", 0, std::string(400, 'g').c_str());

    struct Case {
        int32_t code;
        const char* input;
        int32_t result;
        std::string buffer;
    } cases[] = {
        {QV_QUERY_HOST_112, "alpha", 0x1F, "first"},
        {QV_QUERY_HOST_112, "ALPHA", 0x1F, "first"},
        {QV_QUERY_HOST_112, "beta", 7, "other"},
        {QV_QUERY_HOST_113, "alpha", 1, "alpha"},  // no entry: input untouched
        {QV_QUERY_TOKENS, "3", 0, "a b \"c d\""},
        {QV_QUERY_TOKENS, "4", 1, "4"},
        {QV_QUERY_VALUE, "gl_vendor", 0, std::string(255, 'g')},
    };
    for (const Case& c : cases) {
        QueryBuffer buf(c.input);
        EXPECT_EQ(query(c.code, buf), c.result) << c.code << " " << c.input;
        EXPECT_EQ(std::string(buf.bytes), c.buffer) << c.code << " " << c.input;
        EXPECT_TRUE(buf.guard_intact());
    }
    ASSERT_EQ(host.queries.size(), std::size(cases));
    EXPECT_EQ(host.queries[2].code, QV_QUERY_HOST_112);
    EXPECT_EQ(host.queries[2].input, "beta");
}

// ---- records ----------------------------------------------------------------------

struct PrintSeen {
    std::vector<std::string> lines;
};

void remember_print(void* user, const char* prefix, const char* text) {
    static_cast<PrintSeen*>(user)->lines.push_back(std::string(prefix) + "|" + text);
}

TEST_F(HostKitTest, PrintIsCapturedAndEchoedWithPrefix) {
    PrintSeen seen;
    host.hooks.on_print = &remember_print;
    host.hooks.user = &seen;
    std::strcpy(host.ctx.message_prefix, "Quorvane Client");

    host.ctx.print("first line", 1);
    host.ctx.print("second\n", 1);
    host.ctx.print(nullptr, 1);
    host.ctx.print("odd flag", 0);

    EXPECT_EQ(host.console, (std::vector<std::string>{"first line", "second\n", "", "odd flag"}));
    EXPECT_EQ(host.print_flag_mismatches, 1);
    ASSERT_EQ(seen.lines.size(), 4u);
    EXPECT_EQ(seen.lines[0], "Quorvane Client|first line");

    qvhost::reset_records(host);
    EXPECT_TRUE(host.console.empty());
    EXPECT_EQ(host.print_flag_mismatches, 0);
}

TEST_F(HostKitTest, SendsDatagramsAndNotesAreRecordedByteExact) {
    const char packet[] = {'B', 'x', '\0', 'y', '\xFF'};
    EXPECT_EQ(host.ctx.send(5, packet), 5);
    EXPECT_EQ(host.ctx.send(0, nullptr), 0);
    EXPECT_EQ(host.ctx.send(4, nullptr), -1);  // recorded, refused
    EXPECT_EQ(host.ctx.send(-2, packet), -1);

    EXPECT_EQ(host.ctx.send_to("10.0.0.5", 27950, 3, "abc"), 3);
    EXPECT_EQ(host.ctx.send_to(nullptr, 1, 1, "z"), 1);

    host.notify_result = 42;
    EXPECT_EQ(host.ctx.notify(QV_NOTIFY_STARTUP), 42);
    host.ctx.host_call("master", nullptr);
    host.ext.ext_command("report", "line one");

    ASSERT_EQ(host.packets.size(), 4u);
    EXPECT_EQ(host.packets[0], std::string(packet, 5));
    EXPECT_EQ(host.packets[1], "");
    EXPECT_EQ(host.packets[2], "");
    ASSERT_EQ(host.datagrams.size(), 2u);
    EXPECT_EQ(host.datagrams[0].address, "10.0.0.5");
    EXPECT_EQ(host.datagrams[0].port, 27950);
    EXPECT_EQ(host.datagrams[0].bytes, "abc");
    EXPECT_EQ(host.datagrams[1].address, "");
    EXPECT_EQ(host.notifies, std::vector<int32_t>{QV_NOTIFY_STARTUP});
    EXPECT_EQ(host.host_calls, std::vector<std::string>{"master"});
    ASSERT_EQ(host.ext_commands.size(), 1u);
    EXPECT_EQ(host.ext_commands[0].name, "report");
    EXPECT_EQ(host.ext_commands[0].text, "line one");
}

TEST_F(HostKitTest, WithoutCurrentHostCallbacksDoNothing) {
    qvhost::add_cvar(host, "name", "Player");
    qvhost::set_current_host(nullptr);
    QueryBuffer buf("name");
    EXPECT_NE(query(QV_QUERY_CVAR, buf), 0);
    EXPECT_STREQ(buf.bytes, "name");
    host.ctx.print("lost", 1);
    host.ctx.send(1, "x");
    EXPECT_TRUE(host.console.empty());
    EXPECT_TRUE(host.packets.empty());
    EXPECT_TRUE(host.queries.empty());
}

TEST(HostKitLoader, MissingLibraryLeavesNothingLoaded) {
    qvhost::LoadedClient c = qvhost::load_client("/nonexistent/dir/libqvcl.so");
    EXPECT_FALSE(qvhost::is_loaded(c));
    EXPECT_EQ(c.cb, nullptr);
    EXPECT_EQ(c.ca, nullptr);
    EXPECT_NE(c.error[0], '\0');
    qvhost::unload_client(c);  // harmless on a failed load
    EXPECT_FALSE(qvhost::is_loaded(c));
}

}  // namespace

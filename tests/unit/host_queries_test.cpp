// Tests of the host walks at their two edges, through both of their users
// (the console commands and the server's listings): a key binding at the
// last index, and a host that fills a query buffer without terminating it.
#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/host_queries.h"
#include "features/commands/cvar_bind_queries.h"
#include "top/dispatcher.h"
#include "client_packets.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

// The kit answers; a guard refuses every query after the 40th, so that a
// walk that starts over ends all the same, and one query code can be made
// to fill the whole buffer without a terminator.
int g_queries = 0;
int32_t g_flooded_code = 0;

int32_t QV_CDECL guarded_query(int32_t code, char* buffer) {
    if (++g_queries > 40) return 1;
    const int32_t result = qvhost::qvhost_query(code, buffer);
    if (code == g_flooded_code) std::memset(buffer, 'W', QV_QUERY_BUFFER_SIZE);
    return result;
}

class HostWalks : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        start();
        g_queries = 0;
        g_flooded_code = 0;
        host.ctx.query = &guarded_query;
    }

    Lines console_of(void (*command)(QvGameContext*, const char*), const char* text) {
        host.console.clear();
        command(&host.ctx, text);
        return host.console;
    }

    // The one reply of a server message.
    std::string reply_to(const std::string& message) {
        host.packets.clear();
        std::vector<char> held(message.begin(), message.end());
        held.push_back('\0');
        qv::DispatchServerMessage(&host.ctx, static_cast<int32_t>(message.size()), held.data());
        const Lines replies = sent_messages(host.packets);
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? std::string() : replies[0];
    }

    Lines bind_searches() const {
        Lines in;
        for (const auto& q : host.queries)
            if (q.code == QV_QUERY_BIND_SEARCH) in.push_back(q.input);
        return in;
    }
};

// The binding at INT32_MAX is the last one: no index follows it, so the
// search ends there instead of starting over from the lowest index.
TEST_F(HostWalks, BindingAtTheLastIndexEndsTheSearch) {
    qvhost::add_key(host, 3, "A", "say t1");
    qvhost::add_key(host, INT32_MAX, "Z", "say t2");

    EXPECT_EQ(console_of(qv::BindSearch, "t"), (Lines{"A = say t1", "Z = say t2", "\"t\" found in 2 key bindings"}));
    EXPECT_EQ(bind_searches(), (Lines{"0 t", "4 t"}));

    host.queries.clear();
    g_queries = 0;
    EXPECT_EQ(reply_to("BEt"), "A[A = say t1] [Z = say t2] [2 key binding matches found]");
    EXPECT_EQ(bind_searches(), (Lines{"0 t", "4 t"}));
}

// A host that writes all 256 bytes of a buffer: the client reads 255 of
// them, whichever query it was and whoever asked.
struct FloodCase {
    const char* name;
    int32_t code;
    bool listing;         // the server's listing rather than the console command
    std::string expected; // the console line or the reply
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodedBuffer : public HostWalks, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(FloodedBuffer, HostTextIsCutAtTheBufferEnd) {
    const FloodCase& c = GetParam();
    qvhost::add_key(host, 7, "K", "say hi");
    qvhost::add_cvar(host, "sv_hi", "2", 0x80, true, true);
    g_flooded_code = c.code;
    const std::string w(255, 'W');
    std::string got;
    if (c.listing) {
        const char* message = c.code == QV_QUERY_CVAR_SEARCH ? "BFhi" : "BEhi";
        got = reply_to(message);
    } else {
        host.console.clear();
        if (c.code == QV_QUERY_CVAR_SEARCH)
            qv::CvarSearch(&host.ctx, "hi");
        else if (c.code == QV_QUERY_CHANGED_CVAR)
            qv::CvarChanged(&host.ctx);
        else
            qv::BindSearch(&host.ctx, "hi");
        ASSERT_FALSE(host.console.empty());
        got = host.console.front();
    }
    std::string expected = c.expected;
    for (size_t at; (at = expected.find('*')) != std::string::npos;) expected.replace(at, 1, w);
    EXPECT_EQ(got, expected);
}

// '*' stands for the 255 characters the client keeps.  A flooded 109 answer
// never comes back empty, so those walks end at the guard.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloodedBuffer,
    ::testing::Values(FloodCase{"KeyName", QV_QUERY_KEY_NAME, false, "* = say hi"},
                      FloodCase{"BoundCommand", QV_QUERY_BIND_COMMAND, false, "K = *"},
                      FloodCase{"CvarLine", QV_QUERY_CVAR_SEARCH, false, "*"},
                      FloodCase{"ChangedValue", QV_QUERY_CHANGED_CVAR, false, "sv_hi *"},
                      FloodCase{"ListedKeyName", QV_QUERY_KEY_NAME, true,
                                "A[* = say hi] [1 key binding match found]"},
                      FloodCase{"ListedCommand", QV_QUERY_BIND_COMMAND, true,
                                "A[K = *] [1 key binding match found]"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest

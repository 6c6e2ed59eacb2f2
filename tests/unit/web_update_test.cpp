// web_update_test.cpp -- the web update check against a real (test) HTTP
// server on a loopback address: pages merged, every kind of bad answer a
// single printed line, the guard, unresolved names, the frame pass going on
// while the server stalls, and the worker's time bound on the workers' clock,
// which the tests move.
#include <algorithm>
#include <chrono>
#include <thread>

#include "base/game_vars.h"
#include "fake_http.h"
#include "features/modules/module_db.h"
#include "features/modules/resolver.h"
#include "features/modules/web_update.h"
#include "release_keys.h"
#include "unit_client.h"
#include "worker_clock.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

constexpr char kAddress[] = "127.0.0.2";
const std::string kDigestA = "0123456789ABCDEF0123456789ABCDEF";
const std::string kDigestB = "FEDCBA9876543210FEDCBA9876543210";
const std::string kPage = "<p> S 2 master.quorvane.net 1716 0\r\n<p> F A W 41 200 " + kDigestA + " " + kDigestB + "\r\n";

std::string ok_response(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" + body; }

const char* const kOutcomes[] = {"QV Web Update complete", "QV Web Update failed:", "Web Update Error:",
                                 "Web Update Failed: Timeout", "Web Update cannot continue;", "ERROR: Corrupted Data Buffer"};

// The worker's time bound on the whole answer, from the request on.
constexpr uint32_t kReceiveBound = 4000;

class WebUpdate : public UnitClient {
  protected:
    WorkerClock& clock = WorkerClock::get();

    void SetUp() override {
        UnitClient::SetUp();
        clock.use();
        fake_name("web.test", kAddress);
        fake_name("loop.test", "127.0.0.1");
        start();
    }
    void TearDown() override {
        restore_built_in_keys();
        clock.release();
        UnitClient::TearDown();
        qv::plat::set_worker_clock(nullptr);
    }
    // Sets the server and lets the resolver make its first pass over the
    // name: a known name is resolved then, an unknown one never.
    void use_server(const std::string& server) {
        run("QV_WEBSERVER " + server);
        const std::string host = server.substr(0, server.find(':'));
        if (qv::ResolveHostName(host.c_str())) return;
        ASSERT_TRUE(clock.run_for(1, [this] { return !qv::resolver_running() || clock.asleep() > 0; }));
        qv::ResolveHostName(host.c_str());
    }
    // Starts the check; its worker has taken the time its bound counts from
    // when this returns.
    void start_check() {
        const uint64_t reads = clock.reads();
        run("QV_WEBUPDATE");
        ASSERT_TRUE(clock.wait_until([&] { return clock.reads() > reads || !qv::web_update_running(); }))
            << "the worker never read its clock";
    }
    // Waits for the worker's end (however long its connection takes), then
    // runs the periodic pass that prints the outcome; the outcome, or "".
    std::string wait_outcome() {
        EXPECT_TRUE(clock.wait_until([] { return !qv::web_update_running(); })) << "the worker did not end";
        for (int i = 0; i < 4; ++i) {
            for (const auto& line : host.console)
                for (const char* o : kOutcomes)
                    if (line.rfind(o, 0) == 0) return line;
            frame();
        }
        return "";
    }
    std::string db_text() const { return read_file(client_dir / "qvcl.db"); }
};

struct ServerCase {
    const char* what;
    HttpScript script;
    uint32_t clock_ms;    // the workers' clock moves by this before a held answer is released
    const char* outcome;  // the line the check ends with
    bool merged;          // the page's version reached qvcl.db
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.what; }

class WebUpdateAnswers : public WebUpdate, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(WebUpdateAnswers, EndAsThePageSays) {
    const ServerCase& c = GetParam();
    FakeHttp server(kAddress, c.script);
    ASSERT_NE(server.port(), 0);
    use_server("web.test:" + std::to_string(server.port()));
    start_check();
    ASSERT_FALSE(host.console.empty());
    EXPECT_EQ(host.console[0], "Attempting QV Web Update");
    clock.advance(c.clock_ms);
    server.release();
    EXPECT_EQ(wait_outcome(), c.outcome) << c.what;
    EXPECT_EQ(db_text().find(kDigestA) != std::string::npos, c.merged) << c.what;
    EXPECT_FALSE(fs::exists(client_dir / "qvsec.htm"));
    // One outcome line and nothing else.
    int outcomes = 0;
    for (const auto& line : host.console)
        for (const char* o : kOutcomes) outcomes += line.rfind(o, 0) == 0;
    EXPECT_EQ(outcomes, 1) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Servers, WebUpdateAnswers,
    ::testing::Values(
        ServerCase{"a page", HttpScript{ok_response(kPage)}, 0, "QV Web Update complete", true},
        ServerCase{"a page over many packets", HttpScript{ok_response(kPage), 7, 3}, 0, "QV Web Update complete", true},
        ServerCase{"a page just inside the bound", HttpScript{ok_response(kPage), 0, 0, true}, kReceiveBound - 1,
                   "QV Web Update complete", true},
        ServerCase{"a 404", HttpScript{"HTTP/1.0 404 Not Found\r\nServer: test\r\n\r\nnothing here"}, 0,
                   "Web Update Error:  404 Not Found", false},
        ServerCase{"an empty body", HttpScript{ok_response("")}, 0, "Web Update Failed: Timeout", false},
        ServerCase{"closed at once", HttpScript{""}, 0, "Web Update Failed: Timeout", false},
        ServerCase{"never answers", HttpScript{"", 0, 0, false, true}, kReceiveBound, "Web Update Failed: Timeout", false},
        ServerCase{"garbage without markers", HttpScript{"\x01\x02garbage\xff\r\n\r\nmore"}, 0, "QV Web Update complete",
                   false},
        ServerCase{"a zero byte in the page", HttpScript{ok_response("<p> S 2 x.example 1 0\0<p>"s)}, 0,
                   "ERROR: Corrupted Data Buffer", false}));

TEST_F(WebUpdate, RequestNamesTheServerAndTheGame) {
    FakeHttp server(kAddress, HttpScript{ok_response(kPage)});
    const std::string name = "web.test:" + std::to_string(server.port());
    use_server(name);
    run("QV_WEBUPDATE");
    wait_outcome();
    std::string game = qv::game_code();
    std::transform(game.begin(), game.end(), game.begin(), [](char ch) { return static_cast<char>(std::tolower(ch)); });
    EXPECT_EQ(server.request(), "GET http://" + name + "/downloads/" + game + "/qvsec.htm HTTP/1.0\r\nHost: " + name +
                                    "\r\n\r\n" + std::string(1, '\0'));
}

TEST_F(WebUpdate, PageThatChangesNothingLeavesTheFile) {
    FakeHttp server(kAddress, HttpScript{ok_response(kPage)});
    use_server("web.test:" + std::to_string(server.port()));
    run("QV_WEBUPDATE");
    ASSERT_EQ(wait_outcome(), "QV Web Update complete");
    const auto written = fs::last_write_time(client_dir / "qvcl.db");
    const std::string before = db_text();
    fs::last_write_time(client_dir / "qvcl.db", written - std::chrono::hours(1));
    host.console.clear();
    g_now += 61000;
    run("QV_WEBUPDATE");
    ASSERT_EQ(wait_outcome(), "QV Web Update complete");
    EXPECT_EQ(db_text(), before);
    EXPECT_EQ(fs::last_write_time(client_dir / "qvcl.db"), written - std::chrono::hours(1));
}

// An MD5-only client refuses the whole page for one conflicting record.
TEST_F(WebUpdate, ConflictingPagePrintsTheFailureAndLeavesTheFile) {
    use_keys({});
    {
        FakeHttp server(kAddress, HttpScript{ok_response(kPage)});
        use_server("web.test:" + std::to_string(server.port()));
        run("QV_WEBUPDATE");
        ASSERT_EQ(wait_outcome(), "QV Web Update complete");
    }
    const std::string before = db_text();
    FakeHttp server(kAddress, HttpScript{ok_response("<p> S 2 master.quorvane.net 1716 0\r\n<p> F A W 41 201 " + kDigestA +
                                                     " " + kDigestB + "\r\n")});
    use_server("web.test:" + std::to_string(server.port()));
    host.console.clear();
    g_now += 61000;
    run("QV_WEBUPDATE");
    EXPECT_EQ(wait_outcome(), "QV Web Update failed: the page conflicts with known module versions");
    EXPECT_EQ(db_text(), before);
}

// A signing client refuses only the conflicting record of a page, with one
// line, and merges the rest of it.
TEST_F(WebUpdate, ConflictingRecordOfAPageIsRefusedAloneAndTheRestMerges) {
    use_keys({reference_keys().pk});
    {
        FakeHttp server(kAddress, HttpScript{ok_response(kPage)});
        use_server("web.test:" + std::to_string(server.port()));
        run("QV_WEBUPDATE");
        ASSERT_EQ(wait_outcome(), "QV Web Update complete");
    }
    FakeHttp server(kAddress, HttpScript{ok_response("<p> S 2 master.quorvane.net 1716 0\r\n<p> F A W 41 201 " + kDigestA +
                                                     " " + kDigestB + "\r\n<p> F A W 42 300 " + kDigestB + " " +
                                                     kDigestA + "\r\n")});
    use_server("web.test:" + std::to_string(server.port()));
    host.console.clear();
    g_now += 61000;
    run("QV_WEBUPDATE");
    EXPECT_EQ(wait_outcome(), "QV Web Update complete");
    EXPECT_TRUE(console_has("Module database update: 1 of its records refused: they conflict with known module versions"));
    EXPECT_NE(db_text().find("<p> F A W 41 200 "), std::string::npos);
    EXPECT_EQ(db_text().find("<p> F A W 41 201 "), std::string::npos);
    EXPECT_NE(db_text().find("<p> F A W 42 300 "), std::string::npos);
}

TEST_F(WebUpdate, SecondRequestWithinAMinuteIsIgnored) {
    FakeHttp server(kAddress, HttpScript{ok_response(kPage)});
    use_server("web.test:" + std::to_string(server.port()));
    run("QV_WEBUPDATE");
    // While the first still runs, and after it, within the minute.
    EXPECT_EQ(run("QV_WEBUPDATE"),
              std::vector<std::string>{"Web Update Request Ignored ... Less than 60 seconds have passed since the prior attempt"});
    wait_outcome();
    g_now += 30000;
    EXPECT_EQ(run("QV_WEBUPDATE"),
              std::vector<std::string>{"Web Update Request Ignored ... Less than 60 seconds have passed since the prior attempt"});
    qv::WebUpdateCheck(&host.ctx, false);  // the distress report's: silent
    g_now += 31000;
    EXPECT_EQ(run("QV_WEBUPDATE")[0], "Attempting QV Web Update");
    wait_outcome();
    EXPECT_EQ(server.connections(), 2);
}

TEST_F(WebUpdate, NamesThatHaveNotResolvedStopAtOnce) {
    const struct {
        const char* server;
        const char* line;
    } cases[] = {
        {"unknown.test:8080", "Web Update cannot continue; unknown.test has not yet resolved"},
        {"loop.test", "Web Update cannot continue; loop.test has not yet resolved"},  // 127.0.0.1 counts as unresolved
        {"127.0.0.1:81", "Web Update cannot continue; 127.0.0.1 has not yet resolved"},
    };
    for (const auto& c : cases) {
        use_server(c.server);
        g_now += 61000;
        EXPECT_EQ(run("QV_WEBUPDATE"), (std::vector<std::string>{"Attempting QV Web Update", c.line})) << c.server;
        EXPECT_FALSE(qv::web_update_running());
    }
}

TEST_F(WebUpdate, RefusedConnectionIsOneLine) {
    int port = 0;
    {
        FakeHttp gone(kAddress, HttpScript{""});
        port = gone.port();
    }
    use_server("web.test:" + std::to_string(port));
    run("QV_WEBUPDATE");
    const std::string line = wait_outcome();
    EXPECT_EQ(line.rfind("Web Update cannot continue; Failed Connection to 127.0.0.2 (", 0), 0u) << line;
}

// The host's frames go on while the server never answers: the worker can
// end only when the workers' clock reaches its bound, which stands still
// here, so every frame below returned while the worker still waited.  The
// frames' own clock runs a minute meanwhile: the bound does not follow it.
// (What the frames cost meanwhile is a figure of bench/update_bench.cpp.)
TEST_F(WebUpdate, FramesGoOnWhileTheServerStalls) {
    FakeHttp server(kAddress, HttpScript{"", 0, 0, false, true});
    use_server("web.test:" + std::to_string(server.port()));
    start_check();
    const uint32_t passes = qv::periodic_state().pass_counter;
    for (int i = 0; i < 600; ++i) frame();
    EXPECT_TRUE(qv::web_update_running());
    EXPECT_GT(qv::periodic_state().pass_counter, passes + 10) << "the periodic work stopped";
    clock.advance(kReceiveBound - 1);
    for (int i = 0; i < 10; ++i) frame();
    EXPECT_TRUE(qv::web_update_running());
    clock.advance(1);
    EXPECT_EQ(wait_outcome(), "Web Update Failed: Timeout");
}

// A server that sends a byte every 30 ms (never quiet long enough for a
// receive to time out) keeps the worker receiving until its bound, and no
// longer: the answer below would take about fifteen seconds.
TEST_F(WebUpdate, TricklingServerIsCutAtTheTimeBound) {
    FakeHttp server(kAddress, HttpScript{ok_response(kPage + std::string(300, ' ')), 1, 30});
    use_server("web.test:" + std::to_string(server.port()));
    start_check();
    clock.advance(kReceiveBound - 1);
    const size_t sent = server.sent();
    const uint64_t reads = clock.reads();
    // Two more bytes taken and the clock looked at again: still receiving.
    ASSERT_TRUE(clock.wait_until([&] { return server.sent() >= sent + 2 && clock.reads() > reads + 1; }));
    EXPECT_TRUE(qv::web_update_running());
    clock.advance(1);
    EXPECT_NE(wait_outcome(), "");
    EXPECT_LT(server.sent(), ok_response(kPage).size()) << "the whole page cannot have arrived";
    EXPECT_EQ(db_text().find(kDigestA), std::string::npos);
}

TEST(WebResponse, StatusLinesAndHeaderEnds) {
    const struct {
        std::string response;
        int status_error;
        const char* error;
        const char* body;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\n\r\nbody", 0, "", "body"},
        {"HTTP/1.0 200 OK\n\nbody", 0, "", "body"},
        {"HTTP/1.0 200 OK\n\r\n\rbody", 0, "", "body"},
        // Blank lines in the body do not end the header.
        {"HTTP/1.0 200 OK\r\nX: y\r\n\r\n<p> S 2 a.b 1 0\n\n<p> S 3 c.d 1 0\n", 0, "",
         "<p> S 2 a.b 1 0\n\n<p> S 3 c.d 1 0\n"},
        {"HTTP/1.0 200 OK\n\nline\r\n\r\nline", 0, "", "line\r\n\r\nline"},
        {"HTTP/1.1   500 Internal Error\r\nX: y\r\n\r\n", 1, "500 Internal Error", nullptr},
        {"HTTP/1.0 301\n", 1, "301", nullptr},
        {"nospace", 0, "", "nospace"},
        {"HTTP/1.0 200 OK\r\nno end of header", 0, "", "HTTP/1.0 200 OK\r\nno end of header"},
    };
    for (const auto& c : cases) {
        const qv::WebPage page = qv::read_web_response(c.response.data(), c.response.size());
        EXPECT_EQ(page.status_error, c.status_error) << c.response;
        EXPECT_STREQ(page.error, c.error) << c.response;
        if (c.body) {
            EXPECT_EQ(std::string(page.body, page.body_length), c.body) << c.response;
        }
    }
}

}  // namespace
}  // namespace qvtest

// distress_test.cpp -- distress reports: the rate limit, the escalation to
// the web update check and the server, local-network mode, and which
// masters hear of a report.
#include "features/modules/distress.h"
#include "features/modules/module_db.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using namespace std::string_literals;

class Distress : public UnitClient {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        // Masters 0 and 1 are never contacted; 7 is numeric, 8 has not
        // resolved (no datagram until it has).
        start();
        // Four masters of the client's own in place of the built-in ones.
        std::string text =
            "<p> S 0 zero.example 1 0\r\n<p> S 1 one.example 2 0\r\n<p> S 7 127.0.0.5 27961 0\r\n"
            "<p> S 8 far.example 27962 0\r\n";
        ASSERT_EQ(qv::ReadModuleDatabase(text.data(), text.size() + 1, qv::module_database_mut()), nullptr);
        host.datagrams.clear();
    }
    // One report, 31 s after the previous one.
    void report(const char* text = "Error loading qvag") {
        g_now += 31000;
        qv::ReportDistress(&host.ctx, text);
    }
    size_t server_reports() const {
        size_t n = 0;
        for (const auto& m : sent_messages(host.packets)) n += m == "PError loading qvag";
        return n;
    }
    bool web_update_ran() const { return console_has("Attempting QV Web Update"); }
};

TEST_F(Distress, EscalatesToTheWebUpdateAtTheThirdAndTheServerAtTheFifth) {
    const struct {
        size_t server;  // reports sent to the server so far
        bool web;       // the web update check has run
    } after[] = {{0, false}, {0, false}, {0, true}, {0, true}, {1, true}, {2, true}};
    for (const auto& a : after) {
        report();
        EXPECT_EQ(server_reports(), a.server) << "report " << qv::distress_counter();
        EXPECT_EQ(web_update_ran(), a.web) << "report " << qv::distress_counter();
    }
    // The check runs without its notice for ignored requests.
    EXPECT_FALSE(console_has("Web Update Request Ignored ... Less than 60 seconds have passed since the prior attempt"));
}

TEST_F(Distress, ReportsWithinThirtySecondsAreDropped) {
    report();
    const uint32_t first = qv::last_distress_time();
    const size_t datagrams = host.datagrams.size();
    g_now += 10000;
    qv::ReportDistress(&host.ctx, "again");
    EXPECT_EQ(qv::distress_counter(), 1);
    EXPECT_EQ(qv::last_distress_time(), first);
    EXPECT_EQ(host.datagrams.size(), datagrams);
    g_now += 20000;
    qv::ReportDistress(&host.ctx, "again");
    EXPECT_EQ(qv::distress_counter(), 2);
}

TEST_F(Distress, MastersZeroAndOneNeverHearOfIt) {
    report();
    ASSERT_EQ(host.datagrams.size(), 1u);
    const std::string request = "QV_MQ C "s + qv::client_state().request_key + '\0';
    EXPECT_EQ(host.datagrams[0].address, "127.0.0.5");
    EXPECT_EQ(host.datagrams[0].port, 27961);
    EXPECT_EQ(host.datagrams[0].bytes, request);
}

// The host's send_to is promised a numeric address: a master whose name has
// not resolved gets no datagram (and none is counted as sent) until it has.
TEST_F(Distress, UnresolvedMasterGetsNoDatagramUntilItsNameResolves) {
    const uint32_t sent_before = qv::frame_state().bytes_sent;
    report();
    uint32_t handed_over = 0;
    for (const auto& d : host.datagrams) {
        EXPECT_FALSE(d.address.empty()) << "port " << d.port;
        handed_over += static_cast<uint32_t>(d.bytes.size());
    }
    EXPECT_EQ(qv::frame_state().bytes_sent - sent_before, handed_over);
}

TEST_F(Distress, LocalNetworkModeTellsOnlyTheServer) {
    run("QV_LAN 1");
    host.console.clear();
    for (int i = 0; i < 5; ++i) report();
    EXPECT_TRUE(host.datagrams.empty());
    EXPECT_FALSE(web_update_ran());
    EXPECT_EQ(server_reports(), 1u);
}

TEST_F(Distress, LongTextIsCutToAThousandCharacters) {
    const std::string text(1500, 'x');
    for (int i = 0; i < 5; ++i) report(text.c_str());
    const auto messages = sent_messages(host.packets);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "P" + std::string(1000, 'x'));
}

}  // namespace
}  // namespace qvtest

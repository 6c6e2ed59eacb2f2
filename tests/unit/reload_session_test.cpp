// A second load in the same process behaves as the first: one session played
// through the host's calls, unloaded, and played again in a fresh client
// directory gives the same console lines, packets and queries.  State that
// no registered reset puts back carries over into the second session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit_client.h"

namespace qvtest {
namespace {

struct Observed {
    std::vector<std::string> console;
    std::vector<std::string> packets;
    std::vector<std::string> queries;
    std::vector<int32_t> notifies;
};

class ReloadSession : public UnitClient {
  protected:
    // The session: start, a server that sends the control message and a
    // rule, console commands that show and change a setting, a minute of
    // frames with the periodic passes in it, the control message again.
    // Ends with an unload.
    Observed play() {
        fs::remove_all(client_dir);
        fs::create_directories(client_dir);
        qvhost::reset_records(host);
        host.console.clear();
        host.packets.clear();
        host.queries.clear();
        host.notifies.clear();
        qvhost::add_cvar(host, "rate", "25000");
        host.server_address = "10.0.0.7:27960";
        g_now = 1000;
        start(false);
        deliver("Cx 1060 " + kOwn + " 0 11 22 33 44 guid");
        deliver("K0 rate in 1000 30000\n");
        for (const char* line : {"qv_ver", "qv_Security", "qv_Security 0"}) {  // shows a setting, then changes it
            queue_command(line);
            frame();
        }
        for (int i = 0; i < 600; ++i) frame();
        deliver("Cx 1060 " + kOwn + " 0 11 22 33 44 guid");
        Observed seen{host.console, host.packets, {}, host.notifies};
        for (const qvhost::QueryCall& q : host.queries) seen.queries.push_back(std::to_string(q.code) + " " + q.input);
        qv::unload_client();
        return seen;
    }
};

TEST_F(ReloadSession, SecondLoadRepeatsTheFirst) {
    const Observed first = play();
    ASSERT_FALSE(first.console.empty());
    ASSERT_FALSE(first.packets.empty());
    const Observed second = play();
    EXPECT_EQ(second.console, first.console);
    EXPECT_EQ(second.packets, first.packets);
    EXPECT_EQ(second.queries, first.queries);
    EXPECT_EQ(second.notifies, first.notifies);
}

}  // namespace
}  // namespace qvtest

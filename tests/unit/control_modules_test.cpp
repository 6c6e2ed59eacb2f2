// control_modules_test.cpp -- the control message when the server requires
// other module versions: the wait for a message transfer in progress, the
// removal of an agent of another version, installs from what is on disk,
// the 'E' and 'F' requests, and the distress lines and reports of installs
// that fail, also of an agent whose record the signature check refuses, and
// a required client older than this one, which is never installed.
// The records are signed with a test release key in force.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/client_state.h"
#include "base/settings.h"
#include "base/util/fault_injection.h"
#include "base/util/memory.h"
#include "features/modules/distress.h"
#include "features/modules/transfer.h"
#include "features/serverlink/channel.h"
#include "features/serverlink/control.h"
#include "client_packets.h"
#include "module_files.h"
#include "transfer_pieces.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

class ControlModules : public UnitClient, protected ModuleFiles {
  protected:
    // Starts the client with qvcl.db holding these F lines.
    void start_with(const std::string& lines) {
        write_file(client_dir / "qvcl.db", database_with(lines, release.keys));
        start();
        qvhost::reset_records(host);
    }
    // The signed record of a module of a kind and version.
    std::string line(char kind, int32_t version, const std::string& module) const {
        return signed_database_line(kind, version, module, release.keys);
    }
    // One control message requiring these versions, on the 'P' channel;
    // what the client sent in answer.
    Lines control(const std::string& client, const std::string& agent_version, const std::string& first_key = "11") {
        host.packets.clear();
        deliver("Cx 1060 " + client + " " + agent_version + " " + first_key + " 22 33 44 g");
        return sent_messages(host.packets);
    }
    bool distress_line(const std::string& which) const {
        return console_has("QV Client in Distress - Cannot Authenticate with QV Server (" + which + ")");
    }
};

// ---- a message transfer in progress ------------------------------------------------

// Until 'G' is dispatched, the test opens the transfer as 'G' leaves it.
void open_transfer(uint32_t last_activity) {
    auto& t = const_cast<qv::MessageTransfer&>(qv::message_transfer());
    t.buffer = static_cast<uint8_t*>(qv::mem_alloc(16));
    t.size = 16;
    t.last_activity = last_activity;
}

TEST_F(ControlModules, TransferActiveWithinTwentySecondsIsWaitedFor) {
    const struct {
        const char* what;
        int32_t silent;  // ms since the transfer's last activity (negative: the clock stepped back)
        bool waits;
    } cases[] = {
        {"just now", 0, true},
        {"a moment short of 20 s", 19999, true},
        {"20 s", 20000, false},
        {"a minute", 60000, false},
        {"a small step back", -3000, true},
    };
    start_with(line('A', kAgentVersion, agent));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_now += 100000;
        open_transfer(g_now - static_cast<uint32_t>(c.silent) + 200);  // delivery takes two frames
        const Lines sent = control(kOwn, std::to_string(kAgentVersion), std::to_string(c.silent + 100000));
        if (c.waits) {
            EXPECT_EQ(sent, Lines{});
            EXPECT_TRUE(qv::message_transfer_open());
            EXPECT_NE(qv::control_state().last_first_key, 0u);  // the mismatch paths did not run
            qv::AbandonMessageTransfer();
        } else {
            EXPECT_EQ(sent, (Lines{"Ew " + std::to_string(kAgentVersion) + " 0"}));
            EXPECT_FALSE(qv::message_transfer_open());
            EXPECT_EQ(qv::control_state().last_first_key, 0u);
        }
    }
}

// ---- the agent ----------------------------------------------------------------------

TEST_F(ControlModules, MissingAgentIsAskedForAndTheClientVersionIsNotLookedAt) {
    // The database lists the agent (its package is not on disk) and a newer
    // client whose package is there: only the agent is asked for.
    const int32_t c = kFixtureClientVersion;
    start_with(line('A', kAgentVersion, agent) + line('C', c, fixture));
    write_file(client_dir / "htm" / client_package_name(c), package_of(fixture));
    EXPECT_EQ(control(std::to_string(c), std::to_string(kAgentVersion)),
              (Lines{"Ew " + std::to_string(kAgentVersion) + " 0"}));
    EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
    EXPECT_FALSE(fs::exists(client_dir / "dll" / client_unpacked_name(c)));
    EXPECT_EQ(host.ctx.client_update_ready, 0);
    EXPECT_EQ(qv::distress_counter(), 0);
}

TEST_F(ControlModules, AgentOfAnotherVersionIsRemovedThenTheRequiredOneAskedFor) {
    write_file(client_dir / "qvag.dll", agent);
    fs::permissions(client_dir / "qvag.dll", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const int32_t wanted = kAgentVersion + 1;
    start_with(line('A', kAgentVersion, agent) + line('A', wanted, agent));
    ASSERT_EQ(qv::loaded_agent_version(), kAgentVersion);
    EXPECT_EQ(control(kOwn, std::to_string(wanted)), (Lines{"Ew " + std::to_string(wanted) + " 0"}));
    EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
    EXPECT_EQ(host.ctx.agent_module, 0u);
    EXPECT_EQ(qv::loaded_agent_version(), 0);
    EXPECT_FALSE(console_has("ERROR: Cannot remove qvag.dll after unloading"));
}

TEST_F(ControlModules, AgentFileThatSurvivesItsDeletionIsReported) {
    write_file(client_dir / "qvag.dll", agent);
    const int32_t wanted = kAgentVersion + 1;
    start_with(line('A', kAgentVersion, agent) + line('A', wanted, agent));
    ASSERT_EQ(qv::loaded_agent_version(), kAgentVersion);
    qv::fault::Plan plan;
    plan.ops = qv::fault::bit(qv::fault::kDelete);
    plan.fail_at = 1;
    qv::fault::arm(plan);
    const Lines sent = control(kOwn, std::to_string(wanted));
    qv::fault::disarm();
    EXPECT_EQ(sent, (Lines{"Ew " + std::to_string(wanted) + " 0"}));
    EXPECT_TRUE(fs::exists(client_dir / "qvag.dll"));
    EXPECT_EQ(qv::loaded_agent_version(), 0);
    EXPECT_TRUE(console_has("ERROR: Cannot remove qvag.dll after unloading"));
}

TEST_F(ControlModules, AgentPackageOnDiskIsInstalledAndTheNextMessageAcknowledged) {
    start_with(line('A', kAgentVersion, agent));
    write_file(client_dir / "htm" / agent_package_name(kAgentVersion), package_of(agent));
    EXPECT_EQ(control(kOwn, std::to_string(kAgentVersion)), Lines{});
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);
    EXPECT_NE(host.ctx.agent_module, 0u);
    EXPECT_TRUE(read_file(client_dir / "qvag.dll") == agent);
    EXPECT_EQ(control(kOwn, std::to_string(kAgentVersion)), (Lines{"Dw ready"}));
}

// A package that arrived whole by message transfer but is still being
// written is not installed from: the control message waits for it, also
// past the silent-transfer timeout, and the first one after the write
// installs it.
TEST_F(ControlModules, ControlMessageWaitsForTheTransferBeingWritten) {
    start_with(line('A', kAgentVersion, agent));
    host.server_address = "192.0.2.50:27960";
    qv::set_jobs_inline(false);
    qv::transfer_jobs_hold(true);
    const std::string package = package_of(agent);
    deliver("G" + std::to_string(package.size()) + " " + hex(md5_bytes(package)) + " " +
            agent_package_name(kAgentVersion));
    for (size_t b = 0; b * 1024 < package.size(); ++b) {
        const std::string number{static_cast<char>(b >> 8), static_cast<char>(b & 0xFF)};
        deliver("H" + number + package.substr(b * 1024, 1024));
    }
    ASSERT_TRUE(qv::message_transfer_writing());
    for (uint32_t later : {0u, 30000u}) {
        SCOPED_TRACE(later);
        g_now += later;
        // The periodic report of the passes in between may go out; no
        // request for the agent does.
        const Lines sent = control(kOwn, std::to_string(kAgentVersion));
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "Ew " + std::to_string(kAgentVersion) + " 0"), 0);
        EXPECT_NE(qv::control_state().last_first_key, 0u) << "the mismatch paths did not run";
        EXPECT_EQ(qv::loaded_agent_version(), 0);
    }
    qv::transfer_jobs_hold(false);
    ASSERT_TRUE(qv::transfer_jobs_wait(60000));
    // The install that follows runs within the control message.
    qv::set_jobs_inline(true);
    EXPECT_EQ(control(kOwn, std::to_string(kAgentVersion)), Lines{});
    EXPECT_FALSE(qv::message_transfer_open());
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);
    EXPECT_EQ(control(kOwn, std::to_string(kAgentVersion)), (Lines{"Dw ready"}));
}

// ---- installs that fail ---------------------------------------------------------------

struct FailingInstall {
    const char* name;
    bool agent;  // the agent is required, else a client version
    int32_t security;
    int32_t lan;
    bool reported;
};

class ControlInstallFailure : public ControlModules, public ::testing::WithParamInterface<FailingInstall> {};

// Nothing in the database: the install fails.  The distress line comes
// only once reports have begun, and never within 30 s of the last report.
TEST_P(ControlInstallFailure, MakesDistressReportsWithTheirLine) {
    const FailingInstall& f = GetParam();
    start_with("");
    qv::settings_mut().security = f.security;
    qv::settings_mut().lan = f.lan;
    const std::string client = f.agent ? kOwn : std::to_string(kClientVersion + 1);
    const std::string wanted_agent = f.agent ? "5" : "0";
    const std::string line = f.agent ? "A5" : "C" + client;

    EXPECT_EQ(control(client, wanted_agent), Lines{});
    EXPECT_EQ(qv::distress_counter(), f.reported ? 1 : 0);
    EXPECT_FALSE(distress_line(line));  // the counter was 0

    g_now += 10000;
    EXPECT_EQ(control(client, wanted_agent), Lines{});
    EXPECT_FALSE(distress_line(line));
    EXPECT_EQ(qv::distress_counter(), f.reported ? 1 : 0);

    g_now += 21000;
    host.console.clear();
    EXPECT_EQ(control(client, wanted_agent), Lines{});
    EXPECT_EQ(distress_line(line), f.reported);
    EXPECT_EQ(qv::distress_counter(), f.reported ? 2 : 0);

    // The fifth report reaches the server with the install's text.
    for (int i = 0; i < 3; ++i) {
        g_now += 31000;
        host.console.clear();
        const Lines sent = control(client, wanted_agent);
        EXPECT_EQ(sent.size(), f.reported && i == 2 ? 1u : 0u);
        if (f.reported && i == 2 && !sent.empty()) {
            EXPECT_EQ(sent[0], f.agent ? "PError loading qvag" : "PError loading qvcl");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Control, ControlInstallFailure,
                         ::testing::Values(FailingInstall{"Agent", true, 1, 0, true},
                                           FailingInstall{"AgentWithoutSecurity", true, 0, 0, false},
                                           FailingInstall{"AgentOnALan", true, 1, 1, false},
                                           FailingInstall{"Client", false, 1, 0, true},
                                           FailingInstall{"ClientWithoutSecurity", false, 0, 0, false},
                                           FailingInstall{"ClientOnALan", false, 1, 1, false}),
                         [](const ::testing::TestParamInfo<FailingInstall>& info) { return std::string(info.param.name); });

// The record of the required agent does not pass the signature check: every
// control message refuses the module (a record whose signature verifies over
// a strong digest of other bytes: the package unpacks against its MD5
// digests, the module is refused) or finds no record it may unpack against
// (one that does not verify), leaves no module file, and with security on
// and no LAN makes a distress report that reaches the server from the fifth.
TEST_F(ControlModules, RefusedAgentMakesDistressReports) {
    const std::string v = std::to_string(kAgentVersion);
    const fs::path unpacked = client_dir / "dll" / agent_unpacked_name(kAgentVersion);
    for (const RefusedRecord& r : refused_records('A', kAgentVersion, agent, release.keys)) {
        SCOPED_TRACE(r.what);
        qv::unload_client();
        start_with(r.line);
        qv::settings_mut().security = 1;
        qv::settings_mut().lan = 0;
        write_file(client_dir / "htm" / agent_package_name(kAgentVersion), package_of(agent));
        for (int report = 1; report <= 5; ++report) {
            g_now += 31000;
            host.console.clear();
            const Lines sent = control(kOwn, v);
            // A record that does not verify is no record to unpack against.
            const std::string line =
                record_verifies(r)
                    ? refusal_line(client_style(client_dir) + "dll\\" + unpacked.filename().string(), r)
                    : unverified_line(client_style(client_dir) + "htm\\" + agent_package_name(kAgentVersion),
                                      kAgentVersion);
            EXPECT_TRUE(console_has(line)) << report << ": " << (host.console.empty() ? "" : host.console.back());
            EXPECT_EQ(distress_line("A" + v), report > 1) << report;
            EXPECT_EQ(qv::distress_counter(), report);
            EXPECT_EQ(sent, report == 5 ? Lines{"PError loading qvag"} : Lines{}) << report;
            EXPECT_FALSE(fs::exists(unpacked));
            EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
            EXPECT_EQ(host.ctx.agent_module, 0u);
        }
    }
}

// ---- the client -----------------------------------------------------------------------

// A client library whose record does not pass the signature check fails
// its install like any other: no 'F' request for the same package again,
// a distress report, nothing staged.
TEST_F(ControlModules, RefusedClientLibraryMakesDistressReportsInsteadOfRequests) {
    const int32_t c = kFixtureClientVersion;
    const std::string wanted = std::to_string(c);
    for (const RefusedRecord& r : refused_records('C', c, fixture, release.keys)) {
        SCOPED_TRACE(r.what);
        qv::unload_client();
        start_with(r.line);
        qv::settings_mut().security = 1;
        qv::settings_mut().lan = 0;
        write_file(client_dir / "htm" / client_package_name(c), package_of(fixture));
        for (int report = 1; report <= 2; ++report) {
            g_now += 31000;
            host.console.clear();
            EXPECT_EQ(control(wanted, "0"), Lines{}) << report;
            EXPECT_EQ(distress_line("C" + wanted), report > 1) << report;
            EXPECT_EQ(qv::distress_counter(), report);
            EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
            EXPECT_EQ(host.ctx.client_update_ready, 0);
        }
    }
}


std::string older_client_line(int32_t required) {
    return "QV Server requires client v" + dotted_version(required) + ", older than this one (v" + dotted_version(kClientVersion) +
           "): not installed";
}
size_t lines_equal(const std::vector<std::string>& console, const std::string& line) {
    return static_cast<size_t>(std::count(console.begin(), console.end(), line));
}

// A server that requires an older client would roll the player back to a
// library whose faults this one fixed.  However that version stands on disk
// and in the database (a signed record, its package, its unpacked library,
// or nothing), nothing is staged, asked for or reported: the old-version
// warning and one line saying why, once per server and required version.
TEST_F(ControlModules, OlderClientIsNeverInstalled) {
    const int32_t old = kOlderFixtureClientVersion;
    ASSERT_LT(old, kClientVersion);
    const std::string older = older_fixture_library_bytes();
    const std::string wanted = std::to_string(old);
    const std::string warning = "  Quorvane Reports QV Server Running Old Version C" + dotted_version(old) + " ";
    const struct {
        const char* what;
        bool listed;
        bool package;
        bool unpacked;
    } cases[] = {
        {"listed, its package on disk", true, true, false},
        {"listed, unpacked on disk", true, false, true},
        {"listed, nothing on disk", true, false, false},
        {"not listed", false, false, false},
    };
    const fs::path package = client_dir / "htm" / client_package_name(old);
    const fs::path unpacked = client_dir / "dll" / client_unpacked_name(old);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qv::unload_client();
        host.server_address = QV_ADDRESS_NOT_CONNECTED;
        fs::remove(package);
        fs::remove(unpacked);
        start_with(c.listed ? line('C', old, older) : "");
        qv::settings_mut().security = 1;
        qv::settings_mut().lan = 0;
        if (c.package) write_file(package, package_of(older));
        if (c.unpacked) write_file(unpacked, older);

        std::vector<std::string> console;
        for (int message = 0; message < 4; ++message) {
            g_now += 31000;  // past the distress interval every time
            host.console.clear();
            EXPECT_EQ(control(wanted, "0", std::to_string(100 + message)), Lines{}) << message;
            EXPECT_EQ(lines_equal(host.console, "QV:" + warning), 1u) << "the old-version warning stays";
            console.insert(console.end(), host.console.begin(), host.console.end());
        }
        EXPECT_EQ(lines_equal(console, older_client_line(old)), 1u);
        EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
        EXPECT_EQ(host.ctx.client_update_ready, 0);
        EXPECT_EQ(qv::distress_counter(), 0);
        EXPECT_EQ(fs::exists(package), c.package) << "the files of that version are left alone";
        EXPECT_EQ(fs::exists(unpacked), c.unpacked);
        EXPECT_STREQ(qv::channel_key(), "") << "versions still differ: no acknowledgement";

        // Another required version, and then another server, say it again.
        host.console.clear();
        EXPECT_EQ(control(std::to_string(old - 1), "0"), Lines{});
        control(std::to_string(old - 1), "0", "12");
        EXPECT_EQ(lines_equal(host.console, older_client_line(old - 1)), 1u);
        // The frame pass sees another server.
        host.server_address = "192.0.2." + std::to_string(60 + (&c - cases)) + ":27960";
        frame();
        host.console.clear();
        EXPECT_EQ(control(std::to_string(old - 1), "0"), Lines{});
        EXPECT_EQ(lines_equal(host.console, older_client_line(old - 1)), 1u);
        EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
    }
}

TEST_F(ControlModules, ClientIsAskedForUntilItIsStaged) {
    const int32_t c = kFixtureClientVersion;
    const std::string wanted = std::to_string(c);
    start_with(line('C', c, fixture));
    EXPECT_EQ(control(wanted, "0"), (Lines{"Fw " + wanted + " " + kOwn}));

    write_file(client_dir / "htm" / client_package_name(c), package_of(fixture));
    EXPECT_EQ(control(wanted, "0"), Lines{});
    EXPECT_EQ(host.ctx.client_update_ready, 1);
    EXPECT_TRUE(read_file(client_dir / "qvclnew.dll") == fixture);

    // Staged: the server is not asked again, also once the package is gone.
    fs::remove(client_dir / "htm" / client_package_name(c));
    EXPECT_EQ(control(wanted, "0"), Lines{});
    EXPECT_EQ(qv::distress_counter(), 0);
}

}  // namespace
}  // namespace qvtest

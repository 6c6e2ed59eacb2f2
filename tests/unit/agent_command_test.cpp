// agent_command_test.cpp -- the agent module as the client drives it: the
// start-up load and the version line, the server's 'N' commands reaching the
// real sample agent, the unload code 78 before and after a load, and the
// failures (no qvag.dll, a qvag.dll without its entry, an error answer) with
// their console lines and rate-limited distress reports, the agent whose
// record the signature check refuses, and an MD5-only client.  The master's
// records are signed with a test release key in force.
#include <cstdio>
#include <string>
#include <vector>

#include "base/client_state.h"
#include "features/modules/agent.h"
#include "features/modules/distress.h"
#include "features/modules/module_notice.h"
#include "module_files.h"
#include "unit_client.h"

namespace qvtest {
namespace {

class AgentCommand : public UnitClient {
  protected:
    ScopedReleaseKey release;

    void SetUp() override {
        UnitClient::SetUp();
        // One master with a numeric address hears of every distress report;
        // it lists the sample agent and, as an agent too, the fixture
        // library (a module without the entry `a`).
        hold_records(signed_database_line('A', kAgentVersion, sample_agent_bytes(), release.keys) +
                     signed_database_line('A', kAgentVersion + 1, fixture_library_bytes(), release.keys));
    }
    // Datagrams to the master of qvcl.db (the built-in masters hear of a
    // distress report too).
    size_t local_master_datagrams() const {
        size_t n = 0;
        for (const auto& d : host.datagrams) n += d.address == "127.0.0.5";
        return n;
    }
    void hold_records(const std::string& lines) { write_file(client_dir / "qvcl.db", database_with(lines, release.keys)); }
    std::string agent_path() const { return client_style(client_dir) + "qvag.dll"; }
    void put_agent(const std::string& bytes) { write_file(client_dir / "qvag.dll", bytes); }
    // The console lines one 'N' message printed.
    std::vector<std::string> command(const std::string& message) {
        host.console.clear();
        deliver(message);
        return host.console;
    }
    size_t server_messages(const std::string& m) {
        size_t n = 0;
        for (const std::string& s : sent_messages(host.packets)) n += s == m;
        return n;
    }
};

using Lines = std::vector<std::string>;

TEST_F(AgentCommand, StartUpLoadsTheAgentAndTheVersionLineShowsIt) {
    put_agent(sample_agent_bytes());
    start(false);
    EXPECT_TRUE(console_has(version_line(kAgentVersion)));
    EXPECT_NE(host.ctx.agent_module, 0u);
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);
    EXPECT_FALSE(qv::agent_initialised());  // no 'N' command yet
}

TEST_F(AgentCommand, StartUpWithoutAnAgentShowsVersionZero) {
    start(false);
    EXPECT_TRUE(console_has(version_line(0)));
    EXPECT_EQ(host.ctx.agent_module, 0u);
    EXPECT_EQ(qv::loaded_agent_version(), 0);
}

TEST_F(AgentCommand, AnAgentTheHostLoadedIsUsedAsItIs) {
    put_agent(sample_agent_bytes());
    const std::string path = client_style(client_dir) + "qvag.dll";
    qv::plat::LibraryHandle lib = qv::plat::library_open(path.c_str());
    ASSERT_NE(lib, nullptr);
    host.ctx.agent_module = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lib));
    start(false);
    EXPECT_EQ(host.ctx.agent_module, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(lib)));
    EXPECT_TRUE(console_has(version_line(kAgentVersion)));
    qv::UnloadAgentModule(&host.ctx);  // the client frees whatever agent_module holds
    EXPECT_EQ(host.ctx.agent_module, 0u);
}

TEST_F(AgentCommand, CommandsReachTheAgentAndErrorTextsArePrinted) {
    put_agent(sample_agent_bytes());
    start();
    const struct {
        const char* message;
        Lines lines;
    } cases[] = {
        {"N40 qvag.dll", {"ERROR: Library qvag.dll is loaded in the game process"}},
        {"N40 qv-nobody-loads-this.dll", {}},
        {"N40 \"dir\\qvag.dll\" more words", {"ERROR: Library check needs a bare file name"}},
        {"N40", {"ERROR: Library check without a library name"}},
        {"N5 x", {"ERROR: Unknown agent code 5"}},
        {"N-12 x", {"ERROR: Unknown agent code 12"}},  // the number reader skips minus signs
        {"N", {"ERROR: Unknown agent code 0"}},
        {"N 40 %s%n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(command(c.message), c.lines) << c.message;
    EXPECT_TRUE(qv::agent_initialised());
}

TEST_F(AgentCommand, UnloadCodeLoadsTheAgentFirstWhenNoneIsLoaded) {
    start();  // no qvag.dll yet: nothing is loaded
    EXPECT_EQ(command("N78"), (Lines{"ERROR loading qvag.dll (A)"}));
    put_agent(sample_agent_bytes());
    EXPECT_EQ(command("N78"), Lines{});
    EXPECT_EQ(host.ctx.agent_module, 0u);
    EXPECT_EQ(qv::loaded_agent_version(), 0);  // never asked
}

TEST_F(AgentCommand, UnloadCodeKeepsTheVersionAndTheNextCommandLoadsAgain) {
    put_agent(sample_agent_bytes());
    start();
    EXPECT_EQ(command("N40 qv-nobody-loads-this.dll"), Lines{});
    ASSERT_TRUE(qv::agent_initialised());

    EXPECT_EQ(command("N78"), Lines{});
    EXPECT_EQ(host.ctx.agent_module, 0u);
    EXPECT_FALSE(qv::agent_initialised());
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);

    // Matching versions: acknowledged, and the agent is not loaded again.
    host.packets.clear();
    deliver("Cx 1060 " + std::to_string(kClientVersion) + " " + std::to_string(kAgentVersion) + " 1 2 3 4 g");
    EXPECT_EQ(sent_messages(host.packets), (Lines{"Dw ready"}));
    EXPECT_EQ(host.ctx.agent_module, 0u);

    EXPECT_EQ(command("N40 qvag.dll"), (Lines{"ERROR: Library qvag.dll is loaded in the game process"}));
    EXPECT_NE(host.ctx.agent_module, 0u);
    EXPECT_TRUE(qv::agent_initialised());
}

// Code 78 and the unload of the client really free the library.
TEST_F(AgentCommand, UnloadsFreeTheLibrary) {
    put_agent(sample_agent_bytes());
    const fs::path file = client_dir / "qvag.dll";
    start();
    EXPECT_TRUE(library_mapped(file));
    deliver("N78");
    EXPECT_FALSE(library_mapped(file));
    deliver("N40 x");
    EXPECT_TRUE(library_mapped(file));
    qv::unload_client();
    EXPECT_FALSE(library_mapped(file));
}

// An agent whose record the check refuses is not loaded at start-up nor for
// an 'N' command, and its file goes each time.
TEST_F(AgentCommand, RefusedAgentIsNeitherLoadedNorKept) {
    const std::string agent = sample_agent_bytes();
    for (const RefusedRecord& r : refused_records('A', kAgentVersion, agent, release.keys)) {
        SCOPED_TRACE(r.what);
        qv::unload_client();
        host.console.clear();
        host.datagrams.clear();
        hold_records(r.line);
        put_agent(agent);
        start(false);
        EXPECT_TRUE(console_has(version_line(0)));
        EXPECT_TRUE(console_has(refusal_line(agent_path(), r)));
        EXPECT_EQ(host.ctx.agent_module, 0u);
        EXPECT_EQ(qv::loaded_agent_version(), 0);
        EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
        EXPECT_FALSE(library_mapped(client_dir / "qvag.dll"));

        // Refused again at once: the reason was given less than 30 s ago.
        put_agent(agent);
        EXPECT_EQ(command("N40 x"), (Lines{"ERROR loading qvag.dll (A)"}));
        EXPECT_EQ(qv::distress_counter(), 1);
        EXPECT_EQ(local_master_datagrams(), 1u);  // the master heard of it
        EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
        EXPECT_EQ(host.ctx.agent_module, 0u);
        EXPECT_FALSE(qv::agent_initialised());
        // 30 s on, the reason is given again.
        g_now += qv::kModuleNoticeInterval;
        put_agent(agent);
        EXPECT_EQ(command("N40 x"), (Lines{refusal_line(agent_path(), r), "ERROR loading qvag.dll (A)"}));
        EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
        EXPECT_EQ(host.ctx.agent_module, 0u);
    }
}

// A client built without release keys checks MD5 digests only: the agent of
// an unsigned record loads and answers as before.
TEST_F(AgentCommand, Md5OnlyClientLoadsTheAgentOfAnUnsignedRecord) {
    qv::release_keys_replace(nullptr, 0);
    hold_records(database_line('A', kAgentVersion, sample_agent_bytes()));
    put_agent(sample_agent_bytes());
    start(false);
    EXPECT_TRUE(console_has(version_line(kAgentVersion)));
    for (const std::string& line : host.console) EXPECT_EQ(line.find("Module refused"), std::string::npos) << line;
    EXPECT_NE(host.ctx.agent_module, 0u);
    EXPECT_EQ(command("N40 qvag.dll"), (Lines{"ERROR: Library qvag.dll is loaded in the game process"}));
    EXPECT_TRUE(fs::exists(client_dir / "qvag.dll"));
}

// Every failure prints its line each time; distress reports follow the
// 30-second rule and reach the server from the fifth on, with the text.
struct Failure {
    const char* name;
    int agent;  // 0 no qvag.dll, 1 the fixture library (no `a`), 2 the sample agent
    const char* message;
    const char* line;
    const char* report;
};

class AgentFailure : public AgentCommand, public ::testing::WithParamInterface<Failure> {};

TEST_P(AgentFailure, PrintsEveryTimeAndReportsOncePerThirtySeconds) {
    const Failure& f = GetParam();
    if (f.agent == 1) put_agent(fixture_library_bytes());
    if (f.agent == 2) put_agent(sample_agent_bytes());
    start();
    host.datagrams.clear();

    EXPECT_EQ(command(f.message), Lines{f.line});
    EXPECT_EQ(qv::distress_counter(), 1);
    EXPECT_EQ(local_master_datagrams(), 1u);  // the master heard of it
    g_now += 10000;
    EXPECT_EQ(command(f.message), Lines{f.line});
    EXPECT_EQ(qv::distress_counter(), 1);
    EXPECT_EQ(local_master_datagrams(), 1u);

    for (int report = 2; report <= 5; ++report) {
        g_now += 31000;
        // From the third report on the web update check adds its own lines.
        const Lines lines = command(f.message);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], f.line);
        EXPECT_EQ(qv::distress_counter(), report);
        EXPECT_EQ(server_messages(std::string("P") + f.report), report == 5 ? 1u : 0u) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Agent, AgentFailure,
    ::testing::Values(Failure{"NoAgentFile", 0, "N40 x", "ERROR loading qvag.dll (A)", "Cannot load qvag"},
                      Failure{"AgentWithoutEntry", 1, "N40 x", "ERROR loading qvag.dll (B)", "Corrupt qvag"},
                      Failure{"ErrorAnswer", 2, "N5 x", "ERROR: Unknown agent code 5", "Unknown agent code 5"}),
    [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest

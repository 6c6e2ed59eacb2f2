// install_test.cpp -- installing the agent module and staging the client
// library from the client directory, with real packages made by the
// packaging tool's code and the module database's record of each version:
// the unpacked agent installed without unpacking, the unpack path, versions
// no master lists, records that do not match the package, the staging of a
// second library that answers the version query, copies that fail, and
// modules whose records the signature check refuses.  The records are signed
// with a test release key in force unless a test says otherwise.
#include <cstdio>
#include <string>
#include <vector>

#include "base/client_state.h"
#include "base/util/fault_injection.h"
#include "features/modules/agent.h"
#include "features/modules/install.h"
#include "features/modules/module_db.h"
#include "features/modules/module_notice.h"
#include "base/settings.h"
#include "module_files.h"
#include "unit_client.h"

namespace qvtest {
namespace {

class Install : public UnitClient, protected ModuleFiles {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        ASSERT_FALSE(agent.empty());
        ASSERT_FALSE(fixture.empty());
    }
    void TearDown() override {
        qv::fault::disarm();
        UnitClient::TearDown();
    }
    // Starts the client with qvcl.db holding these F lines.
    void start_with(const std::string& lines) {
        write_file(client_dir / "qvcl.db", database_with(lines, release.keys));
        start();
    }
    // The signed record of a module of a kind and version.
    std::string line(char kind, int32_t version, const std::string& module, char platform = 'W') const {
        return signed_database_line(kind, version, module, release.keys, platform);
    }
    fs::path htm(const std::string& name) const { return client_dir / "htm" / name; }
    fs::path dll(const std::string& name) const { return client_dir / "dll" / name; }
    // An empty client directory and a client not yet started.
    void fresh_client() {
        qv::unload_client();
        fs::remove_all(client_dir);
        fs::create_directories(client_dir);
        qvhost::init_host(host, "", client_style(home).c_str(), client_style(client_dir).c_str());
    }
    qv::Outcome install_agent(int32_t v) { return qv::InstallAgentVersion(&host.ctx, v, false); }
    qv::Outcome install_client(int32_t v) { return qv::InstallClientVersion(&host.ctx, v, false); }
};

// ---- the agent ----------------------------------------------------------------

TEST_F(Install, UnpackedAgentOnDiskIsInstalledAndLoadedWithoutUnpacking) {
    start_with(line('A', kAgentVersion, agent));  // no package: nothing is unpacked
    write_file(dll(agent_unpacked_name(kAgentVersion)), agent);
    EXPECT_EQ(install_agent(kAgentVersion), qv::Outcome::done);
    EXPECT_TRUE(read_file(client_dir / "qvag.dll") == agent);
    EXPECT_NE(host.ctx.agent_module, 0u);
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);
    EXPECT_TRUE(fs::exists(dll(agent_unpacked_name(kAgentVersion))));  // the unpacked file stays
    EXPECT_TRUE(host.console.empty());
    // The loaded version is installed already.
    EXPECT_EQ(install_agent(kAgentVersion), qv::Outcome::nothing_to_do);
}

TEST_F(Install, AgentPackageIsUnpackedCheckedInstalledAndLoaded) {
    start_with(line('A', kAgentVersion, agent));
    write_file(htm(agent_package_name(kAgentVersion)), package_of(agent));
    EXPECT_EQ(install_agent(kAgentVersion), qv::Outcome::done);
    EXPECT_TRUE(read_file(dll(agent_unpacked_name(kAgentVersion))) == agent);
    EXPECT_TRUE(read_file(client_dir / "qvag.dll") == agent);
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);
    ASSERT_NE(qv::agent_entry(&host.ctx), nullptr);
    EXPECT_EQ(qv::agent_entry(&host.ctx)(&host.ctx, QV_AGENT_VERSION, 0, nullptr), kAgentVersion);
    EXPECT_TRUE(host.console.empty());
}

TEST_F(Install, AgentOfAnotherVersionIsUnloadedBeforeTheInstall) {
    write_file(client_dir / "qvag.dll", agent);
    start_with(line('A', kAgentVersion, agent) + line('A', kAgentVersion + 1, agent));
    ASSERT_EQ(qv::loaded_agent_version(), kAgentVersion);
    // The package unpacks, but the module answers another version: failed.
    write_file(htm(agent_package_name(kAgentVersion + 1)), package_of(agent));
    EXPECT_EQ(install_agent(kAgentVersion + 1), qv::Outcome::failed);
    EXPECT_EQ(host.ctx.agent_module, 0u);
    EXPECT_FALSE(library_mapped(client_dir / "qvag.dll"));
    EXPECT_FALSE(library_mapped(dll(agent_unpacked_name(kAgentVersion + 1))));  // the probe's load
    EXPECT_FALSE(qv::agent_initialised());
}

// Without a record of the version in a master's A/W or C/W list, neither
// install reads the package: not listed, and nothing is written.
TEST_F(Install, VersionsNoMasterListsAreNotInstalled) {
    const int32_t a = kAgentVersion;
    const int32_t c = kFixtureClientVersion;
    const struct {
        const char* what;
        std::string lines;
    } cases[] = {
        {"no file lines", ""},
        {"another version", line('A', a + 1, agent) + line('C', c + 1, fixture)},
        {"another platform's list", line('A', a, agent, 'L') + line('C', c, fixture, 'M')},
        {"the other kind's list", line('C', a, agent) + line('A', c, fixture)},
        {"a record whose digest is not 32 digits",
         "<p> F A W " + std::to_string(a) + " 10 0123 4567\r\n<p> F C W " + std::to_string(c) + " 10 0123 4567\r\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_client();
        start_with(k.lines);
        const std::string agent_package = package_of(agent);
        const std::string client_package = package_of(fixture);
        write_file(htm(agent_package_name(a)), agent_package);
        write_file(htm(client_package_name(c)), client_package);
        qv::settings_mut().security = 0;  // whatever the settings say
        qv::settings_mut().lan = 1;
        EXPECT_EQ(install_agent(a), qv::Outcome::not_listed);
        EXPECT_EQ(install_client(c), qv::Outcome::not_listed);
        EXPECT_TRUE(read_file(htm(agent_package_name(a))) == agent_package);
        EXPECT_TRUE(read_file(htm(client_package_name(c))) == client_package);
        EXPECT_FALSE(fs::exists(dll(agent_unpacked_name(a))));
        EXPECT_FALSE(fs::exists(dll(client_unpacked_name(c))));
        EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
        EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
        EXPECT_EQ(host.ctx.client_update_ready, 0);
    }
}

// A version with no record is not asked for either; the console says why,
// once per load and version, whatever the server repeats.
TEST_F(Install, VersionNoMasterListsSaysSoOncePerLoadAndVersion) {
    const int32_t a = kAgentVersion;
    const int32_t c = kFixtureClientVersion;
    const auto agent_line = [](int32_t v) {
        return "Agent version " + std::to_string(v) + " not asked for: no master has listed it in the module database";
    };
    const auto client_line = [](int32_t v) {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%d.%03d", static_cast<int>(v / 1000), static_cast<int>(v % 1000));
        return "Client version " + std::string(shown) + " not asked for: no master has listed it in the module database";
    };
    start_with(line('A', a + 1, agent));
    EXPECT_EQ(install_agent(a), qv::Outcome::not_listed);
    EXPECT_EQ(install_client(c), qv::Outcome::not_listed);
    EXPECT_EQ(host.console, (std::vector<std::string>{agent_line(a), client_line(c)}));
    host.console.clear();
    g_now += 10 * qv::kModuleNoticeInterval;
    EXPECT_EQ(install_agent(a), qv::Outcome::not_listed);
    EXPECT_EQ(install_client(c), qv::Outcome::not_listed);
    EXPECT_TRUE(host.console.empty()) << host.console.front();
    // Another version has its own line; the listed one none.
    EXPECT_EQ(install_agent(a + 2), qv::Outcome::not_listed);
    EXPECT_EQ(install_client(c + 2), qv::Outcome::not_listed);
    EXPECT_EQ(install_agent(a + 1), qv::Outcome::missing);  // listed, no package: the server is asked
    EXPECT_EQ(host.console, (std::vector<std::string>{agent_line(a + 2), client_line(c + 2)}));
    // The library loaded again says it again.
    host.console.clear();
    qv::unload_client();
    start_with(line('A', a + 1, agent));
    host.console.clear();
    EXPECT_EQ(install_agent(a), qv::Outcome::not_listed);
    EXPECT_EQ(host.console, (std::vector<std::string>{agent_line(a)}));
}

// A listed version whose package is missing or does not match the record:
// missing (the server is asked for the file), and no module reaches the disk.
TEST_F(Install, PackagesThatDoNotMatchTheRecordInstallNothing) {
    const std::string other = agent + "x";
    const struct {
        const char* what;
        std::string record_of;  // the module the database describes
        std::string package;    // "" for no package on disk
    } cases[] = {
        {"no package", agent, ""},
        {"another module's package", other, package_of(agent)},
        {"a package that does not unpack", agent, "<p> S 10 20 " + std::string(32, 'A') + " " + std::string(32, 'B')},
    };
    start_with("");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::string db = database_with(line('A', kAgentVersion, k.record_of), release.keys);
        std::vector<char> text(db.begin(), db.end());
        text.push_back('\0');
        qv::module_database_mut() = qv::ModuleDatabase{};
        ASSERT_EQ(qv::ReadModuleDatabase(text.data(), text.size(), qv::module_database_mut()), nullptr);
        fs::remove(htm(agent_package_name(kAgentVersion)));
        if (!k.package.empty()) write_file(htm(agent_package_name(kAgentVersion)), k.package);
        EXPECT_EQ(install_agent(kAgentVersion), qv::Outcome::missing);
        EXPECT_FALSE(fs::exists(dll(agent_unpacked_name(kAgentVersion))));
        EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
        EXPECT_EQ(host.ctx.agent_module, 0u);
    }
}

// Anyone may put an unsigned record of a version, with other digests, ahead
// of the signed one (under a built-in master, which comes first): the
// install takes its expectations from the signed record only, and the
// genuine packages install.  Unsigned records of a version alone are no
// record: not listed, nothing read, one line.
TEST_F(Install, ExpectationsComeFromTheSignedRecordOnly) {
    const int32_t a = kAgentVersion;
    const int32_t c = kFixtureClientVersion;
    const std::string other = agent + "x";
    const std::string squatted = "<p> S 2 master.quorvane.net 1716 0\r\n" + database_line('A', a, other) +
                                 database_line('C', c, other);
    write_file(client_dir / "qvcl.db", squatted + database_with(line('A', a, agent) + line('C', c, fixture), release.keys));
    start();
    ASSERT_EQ(qv::module_database().count, 4);
    ASSERT_EQ(qv::module_database().entries[0].id, 2);
    ASSERT_EQ(qv::module_database().entries[0].lists[6].count, 1);
    write_file(htm(agent_package_name(a)), package_of(agent));
    write_file(htm(client_package_name(c)), package_of(fixture));
    EXPECT_EQ(install_agent(a), qv::Outcome::done);
    EXPECT_TRUE(read_file(client_dir / "qvag.dll") == agent);
    EXPECT_EQ(qv::loaded_agent_version(), a);
    EXPECT_EQ(install_client(c), qv::Outcome::done);
    EXPECT_EQ(host.ctx.client_update_ready, 1);
    EXPECT_TRUE(read_file(client_dir / "qvclnew.dll") == fixture);
    EXPECT_TRUE(host.console.empty()) << host.console.front();

    fresh_client();
    write_file(client_dir / "qvcl.db", squatted);
    start();
    const std::string agent_package = package_of(agent);
    write_file(htm(agent_package_name(a)), agent_package);
    EXPECT_EQ(install_agent(a), qv::Outcome::not_listed);
    EXPECT_EQ(install_client(c), qv::Outcome::not_listed);
    const std::string dir = client_style(client_dir);
    EXPECT_EQ(host.console, (std::vector<std::string>{unverified_line(dir + "htm\\" + agent_package_name(a), a),
                                                      unverified_line(dir + "htm\\" + client_package_name(c), c)}));
    EXPECT_TRUE(read_file(htm(agent_package_name(a))) == agent_package);
    EXPECT_FALSE(fs::exists(dll(agent_unpacked_name(a))));
    EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
    // In a client built without keys the first record of the version
    // counts, as the database format has it: its digests turn the package away.
    use_keys({});
    EXPECT_EQ(install_agent(a), qv::Outcome::missing);
    EXPECT_FALSE(fs::exists(dll(agent_unpacked_name(a))));
}

// A module that passed its checks but is not the version asked for is not
// installed, and the console says why: once per module and cause in 30 s.
TEST_F(Install, ModuleOfAnotherVersionSaysWhyOncePerHalfMinute) {
    const int32_t a = kAgentVersion + 1;   // the sample agent answers kAgentVersion
    const int32_t c = kFixtureClientVersion + 1;
    start_with(line('A', a, agent) + line('C', c, fixture) + line('C', c + 1, agent));
    const std::string dir = client_style(client_dir);
    const std::string unpacked_agent = dir + "dll\\" + agent_unpacked_name(a);
    const std::string staged = dir + "qvclnew.dll";
    const std::string agent_line = "Module not installed: " + unpacked_agent + " (it answers version " +
                                   std::to_string(kAgentVersion) + ", not " + std::to_string(a) + ")";
    const std::string client_line = "Module not installed: " + staged + " (it answers version " +
                                    std::to_string(kFixtureClientVersion) + ", not " + std::to_string(c) + ")";
    write_file(htm(agent_package_name(a)), package_of(agent));
    write_file(htm(client_package_name(c)), package_of(fixture));
    EXPECT_EQ(install_agent(a), qv::Outcome::failed);
    EXPECT_EQ(install_client(c), qv::Outcome::missing);
    EXPECT_EQ(host.console, (std::vector<std::string>{agent_line, client_line}));
    // The server sends the packages again: no new line within 30 s...
    host.console.clear();
    g_now += qv::kModuleNoticeInterval - 1;
    EXPECT_EQ(install_agent(a), qv::Outcome::failed);
    EXPECT_EQ(install_client(c), qv::Outcome::missing);
    EXPECT_TRUE(host.console.empty()) << host.console.front();
    // ...another cause of the same module has its own line...
    write_file(dll(client_unpacked_name(c + 1)), agent);  // no `cb`
    EXPECT_EQ(install_client(c + 1), qv::Outcome::missing);
    EXPECT_EQ(host.console, (std::vector<std::string>{"Module not installed: " + staged + " (it has no entry cb)"}));
    // ...and 30 s after the first, the first lines come again.
    host.console.clear();
    g_now += 1;
    EXPECT_EQ(install_agent(a), qv::Outcome::failed);
    EXPECT_EQ(install_client(c), qv::Outcome::missing);
    EXPECT_EQ(host.console, (std::vector<std::string>{agent_line, client_line}));
    EXPECT_EQ(host.ctx.client_update_ready, 0);
    EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
}

TEST_F(Install, InvalidAgentVersionsAreRefused) {
    start_with("");
    for (int32_t v : {0, -3}) {
        host.console.clear();
        EXPECT_EQ(install_agent(v), qv::Outcome::failed);
        EXPECT_EQ(host.console, (std::vector<std::string>{"Invalid Agent Version Requested: " + std::to_string(v)}));
    }
}

// A copy that cannot be completed leaves the old qvag.dll as it was.
TEST_F(Install, FailedCopyLeavesTheOldAgentFileWhole) {
    const std::string old_agent = "an older agent file";
    start_with(line('A', kAgentVersion, agent));
    // Written after start-up, which would have refused and deleted it.
    write_file(client_dir / "qvag.dll", old_agent);
    write_file(dll(agent_unpacked_name(kAgentVersion)), agent);
    host.console.clear();
    qv::fault::Plan plan;
    plan.ops = qv::fault::bit(qv::fault::kWrite);
    plan.fail_at = 1;
    qv::fault::arm(plan);
    EXPECT_EQ(install_agent(kAgentVersion), qv::Outcome::missing);  // then no package to unpack: the server is asked
    qv::fault::disarm();
    EXPECT_TRUE(read_file(client_dir / "qvag.dll") == old_agent);
    const std::string unpacked = client_style(client_dir) + "dll\\" + agent_unpacked_name(kAgentVersion);
    EXPECT_EQ(host.console, (std::vector<std::string>{"ERROR Copying " + unpacked + " to qvag.dll"}));
    EXPECT_EQ(host.ctx.agent_module, 0u);
}

// ---- the client library ----------------------------------------------------------

TEST_F(Install, OwnVersionNeedsNothing) {
    start_with("");
    EXPECT_EQ(install_client(kClientVersion), qv::Outcome::nothing_to_do);
    EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
    EXPECT_EQ(host.ctx.client_update_ready, 0);
}

TEST_F(Install, SecondClientLibraryIsStagedFromItsPackage) {
    const int32_t v = kFixtureClientVersion;
    write_file(client_dir / "qvag.dll", agent);
    start_with(line('A', kAgentVersion, agent) + line('C', v, fixture));
    ASSERT_NE(host.ctx.agent_module, 0u);
    write_file(htm(client_package_name(v)), package_of(fixture));
    // Staged from its package: the install says so, and the library is ready.
    EXPECT_EQ(install_client(v), qv::Outcome::done);
    EXPECT_EQ(host.ctx.client_update_ready, 1);
    EXPECT_TRUE(read_file(client_dir / "qvclnew.dll") == fixture);
    EXPECT_FALSE(fs::exists(dll(client_unpacked_name(v))));  // deleted after staging
    EXPECT_EQ(host.ctx.agent_module, 0u);                    // the agent goes with the old client
    EXPECT_FALSE(library_mapped(client_dir / "qvag.dll"));
    EXPECT_FALSE(library_mapped(client_dir / "qvclnew.dll"));  // only the host loads it
    EXPECT_TRUE(host.console.empty());
}

TEST_F(Install, UnpackedClientLibraryIsStagedDirectly) {
    const int32_t v = kFixtureClientVersion;
    start_with(line('C', v, fixture));
    write_file(dll(client_unpacked_name(v)), fixture);
    EXPECT_EQ(install_client(v), qv::Outcome::done);
    EXPECT_EQ(host.ctx.client_update_ready, 1);
    EXPECT_TRUE(read_file(client_dir / "qvclnew.dll") == fixture);
    EXPECT_FALSE(fs::exists(dll(client_unpacked_name(v))));
}

// A library that answers another version is not staged; both copies go.
TEST_F(Install, LibraryOfAnotherVersionIsNotStaged) {
    const int32_t v = kFixtureClientVersion + 1;
    // Both are listed as client libraries: the probe, not the check, turns
    // them away.
    start_with(line('C', v, fixture) + line('C', v + 1, agent));
    write_file(htm(client_package_name(v)), package_of(fixture));
    EXPECT_EQ(install_client(v), qv::Outcome::missing);
    EXPECT_EQ(host.ctx.client_update_ready, 0);
    EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
    EXPECT_FALSE(fs::exists(dll(client_unpacked_name(v))));
    EXPECT_FALSE(library_mapped(client_dir / "qvclnew.dll"));
    // The sample agent has no `cb`: as a client library it answers nothing.
    write_file(dll(client_unpacked_name(v)), agent);
    EXPECT_EQ(install_client(v), qv::Outcome::missing);
    EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
    EXPECT_EQ(host.ctx.client_update_ready, 0);
}

// ---- modules the signature check refuses ------------------------------------------

// The records fail the check: the agent install is refused (not listed when
// no record verifies), the client is not staged, and no file of either module stays.  A record whose signature
// verifies over a strong digest of other bytes is unpacked against and its
// module refused; a record that does not verify is not unpacked against at
// all, and the line says so.
TEST_F(Install, ModulesOfRefusedRecordsAreNeitherInstalledNorStaged) {
    const int32_t a = kAgentVersion;
    const int32_t c = kFixtureClientVersion;
    const std::vector<RefusedRecord> agents = refused_records('A', a, agent, release.keys);
    const std::vector<RefusedRecord> clients = refused_records('C', c, fixture, release.keys);
    ASSERT_EQ(agents.size(), clients.size());
    for (size_t i = 0; i < agents.size(); ++i) {
        SCOPED_TRACE(agents[i].what);
        fresh_client();
        start_with(agents[i].line + clients[i].line);
        write_file(htm(agent_package_name(a)), package_of(agent));
        write_file(htm(client_package_name(c)), package_of(fixture));

        const std::string dir = client_style(client_dir);
        EXPECT_EQ(install_agent(a), record_verifies(agents[i]) ? qv::Outcome::refused : qv::Outcome::not_listed);
        EXPECT_TRUE(console_has(record_verifies(agents[i])
                                    ? refusal_line(dir + "dll\\" + agent_unpacked_name(a), agents[i])
                                    : unverified_line(dir + "htm\\" + agent_package_name(a), a)))
            << (host.console.empty() ? "" : host.console.back());
        EXPECT_FALSE(fs::exists(dll(agent_unpacked_name(a))));
        EXPECT_FALSE(fs::exists(client_dir / "qvag.dll"));
        EXPECT_EQ(host.ctx.agent_module, 0u);
        EXPECT_EQ(qv::loaded_agent_version(), 0);
        EXPECT_FALSE(library_mapped(dll(agent_unpacked_name(a))));

        // A refused library fails the install: the server is not asked for
        // the same package again.
        host.console.clear();
        EXPECT_EQ(install_client(c), record_verifies(clients[i]) ? qv::Outcome::refused : qv::Outcome::not_listed);
        EXPECT_TRUE(console_has(record_verifies(clients[i])
                                    ? refusal_line(dir + "dll\\" + client_unpacked_name(c), clients[i])
                                    : unverified_line(dir + "htm\\" + client_package_name(c), c)))
            << (host.console.empty() ? "" : host.console.back());
        EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
        EXPECT_FALSE(fs::exists(dll(client_unpacked_name(c))));
        EXPECT_EQ(host.ctx.client_update_ready, 0);
        EXPECT_FALSE(library_mapped(client_dir / "qvclnew.dll"));
    }
}

// The host takes qvclnew.dll at its next start whether or not the client
// set client_update_ready: a refused library must never be copied there,
// also when its file cannot be deleted afterwards.
TEST_F(Install, RefusedClientLibraryNeverReachesTheStagedName) {
    const int32_t c = kFixtureClientVersion;
    start_with(database_line('C', c, fixture));  // unsigned
    write_file(htm(client_package_name(c)), package_of(fixture));
    qv::fault::Plan plan;
    plan.ops = qv::fault::bit(qv::fault::kDelete);
    plan.fail_at = 1;
    plan.persistent = true;
    qv::fault::arm(plan);
    EXPECT_EQ(install_client(c), qv::Outcome::not_listed);
    qv::fault::disarm();
    EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));
    EXPECT_EQ(host.ctx.client_update_ready, 0);
    EXPECT_FALSE(library_mapped(client_dir / "qvclnew.dll"));
}

}  // namespace
}  // namespace qvtest

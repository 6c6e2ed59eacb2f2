// install_jobs_test.cpp -- module installs whose file work runs on a real
// worker thread, held back at a gate: the control messages that arrive
// meanwhile send nothing and start nothing, the periodic passes carry the
// install on once the work is done, and the next control message acts on
// its outcome as the message that began it would have.  Also the library
// staged for the required version, which later messages leave alone, and
// an unload while a job runs.  The records are signed with a test release
// key in force.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/client_state.h"
#include "base/settings.h"
#include "features/modules/agent.h"
#include "features/modules/distress.h"
#include "features/modules/install.h"
#include "features/serverlink/control.h"
#include "module_files.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

std::atomic<bool> g_gate_open{false};
std::atomic<int> g_jobs_entered{0};

void gate() {
    ++g_jobs_entered;
    while (!g_gate_open.load()) std::this_thread::yield();
}

// Loads of qvclnew.dll, counted by the platform's load hook.
int g_staged_loads = 0;
void count_staged_load(const char* path) {
    const std::string p = path;
    if (p.size() >= 11 && p.compare(p.size() - 11, 11, "qvclnew.dll") == 0) ++g_staged_loads;
}

// A bound on what a test waits for a worker, so that a fault fails the test
// instead of hanging it; no outcome depends on how long anything takes.
constexpr auto kWorkerBound = std::chrono::seconds(20);

class InstallJobs : public UnitClient, protected ModuleFiles {
  protected:
    void SetUp() override {
        UnitClient::SetUp();
        g_gate_open = false;
        g_jobs_entered = 0;
        g_staged_loads = 0;
    }
    void TearDown() override {
        g_gate_open = true;
        UnitClient::TearDown();  // the unload waits for a job still running
        qv::set_install_job_hook(nullptr);
        qv::plat::set_library_load_hook(nullptr);
    }
    // Jobs run on worker threads and wait at the gate until it opens.
    void held_jobs() {
        qv::set_jobs_inline(false);
        qv::set_install_job_hook(gate);
    }
    // An empty client directory and a client not yet started, with jobs
    // run inline again, without the gate.
    void fresh_client() {
        qv::unload_client();
        qv::set_jobs_inline(true);
        qv::set_install_job_hook(nullptr);
        g_gate_open = false;
        g_jobs_entered = 0;
        fs::remove_all(client_dir);
        fs::create_directories(client_dir);
        qvhost::init_host(host, "", client_style(home).c_str(), client_style(client_dir).c_str());
    }
    void start_with(const std::string& lines) {
        write_file(client_dir / "qvcl.db", database_with(lines, release.keys));
        start();
        qvhost::reset_records(host);
    }
    std::string line(char kind, int32_t version, const std::string& module) const {
        return signed_database_line(kind, version, module, release.keys);
    }
    Lines control(const std::string& client, const std::string& agent_version) {
        host.packets.clear();
        deliver("Cx 1060 " + client + " " + agent_version + " 11 22 33 44 g");
        return sent_messages(host.packets);
    }
    void wait_entered(int jobs) {
        const auto until = std::chrono::steady_clock::now() + kWorkerBound;
        while (g_jobs_entered.load() < jobs && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        ASSERT_GE(g_jobs_entered.load(), jobs);
    }
    // Opens the gate and runs frame passes until the install is no longer
    // under way: the periodic passes take its steps.
    void open_gate_and_finish() {
        g_gate_open = true;
        const auto until = std::chrono::steady_clock::now() + kWorkerBound;
        while (qv::install_pending() && std::chrono::steady_clock::now() < until) {
            frame();
            std::this_thread::yield();
        }
        ASSERT_FALSE(qv::install_pending());
    }
    fs::path htm(const std::string& name) const { return client_dir / "htm" / name; }
    fs::path dll(const std::string& name) const { return client_dir / "dll" / name; }
};

// The agent's package is unpacked on the worker while two control messages
// arrive: neither sends anything, asks for anything or removes anything
// again, and the key number stays (the mismatch paths do not run).  Once
// the work is done, the next message acts on the outcome as the first
// message would have: the installed agent is acknowledged, a package that
// does not match the record is asked for again, a refused module makes a
// distress report.
TEST_F(InstallJobs, ControlMessagesWaitForAnAgentInstallAndActOnItsOutcome) {
    const std::string v = std::to_string(kAgentVersion);
    std::vector<RefusedRecord> refused = refused_records('A', kAgentVersion, agent, release.keys);
    const RefusedRecord* unpacks_then_refused = nullptr;
    for (const RefusedRecord& r : refused)
        if (record_verifies(r)) unpacks_then_refused = &r;
    ASSERT_NE(unpacks_then_refused, nullptr);
    const struct {
        const char* what;
        std::string record;
        Lines next;        // what the message after the install sends
        bool installed;
        int32_t distress;  // the distress counter after it
    } cases[] = {
        {"the package installs", line('A', kAgentVersion, agent), Lines{"Dw ready"}, true, 0},
        {"the package is another module's", line('A', kAgentVersion, agent + "x"), Lines{"Ew " + v + " 0"}, false, 0},
        {"the module is refused", unpacks_then_refused->line, Lines{}, false, 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_client();
        start_with(k.record);
        qv::settings_mut().security = 1;
        qv::settings_mut().lan = 0;
        write_file(htm(agent_package_name(kAgentVersion)), package_of(agent));
        held_jobs();

        EXPECT_EQ(control(kOwn, v), Lines{});
        wait_entered(1);
        EXPECT_TRUE(qv::install_pending());
        EXPECT_EQ(control(kOwn, v), Lines{});
        EXPECT_TRUE(qv::install_pending());
        EXPECT_EQ(g_jobs_entered.load(), 1) << "no second install began";
        EXPECT_NE(qv::control_state().last_first_key, 0u);
        EXPECT_EQ(qv::distress_counter(), 0);

        open_gate_and_finish();
        EXPECT_EQ(qv::loaded_agent_version(), k.installed ? kAgentVersion : 0);
        EXPECT_EQ(fs::exists(client_dir / "qvag.dll"), k.installed);
        EXPECT_EQ(control(kOwn, v), k.next);
        EXPECT_EQ(qv::distress_counter(), k.distress);
    }
}

// The client library is unpacked, checked and staged through two jobs; the
// messages meanwhile send nothing (no 'F' request), and afterwards none is
// sent either: the library is staged.  A refused one makes a distress
// report at the message after its install instead.
TEST_F(InstallJobs, ControlMessagesWaitForAClientInstallAndActOnItsOutcome) {
    const int32_t c = kFixtureClientVersion;
    const std::string wanted = std::to_string(c);
    const RefusedRecord* unpacks_then_refused = nullptr;
    std::vector<RefusedRecord> refused = refused_records('C', c, fixture, release.keys);
    for (const RefusedRecord& r : refused)
        if (record_verifies(r)) unpacks_then_refused = &r;
    ASSERT_NE(unpacks_then_refused, nullptr);
    const struct {
        const char* what;
        std::string record;
        bool staged;
    } cases[] = {
        {"the library is staged", line('C', c, fixture), true},
        {"the library is refused", unpacks_then_refused->line, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fresh_client();
        start_with(k.record);
        qv::settings_mut().security = 1;
        qv::settings_mut().lan = 0;
        write_file(htm(client_package_name(c)), package_of(fixture));
        held_jobs();

        EXPECT_EQ(control(wanted, "0"), Lines{});
        wait_entered(1);
        EXPECT_EQ(control(wanted, "0"), Lines{});
        EXPECT_TRUE(qv::install_pending());
        EXPECT_EQ(host.ctx.client_update_ready, 0);
        EXPECT_FALSE(fs::exists(client_dir / "qvclnew.dll"));

        open_gate_and_finish();
        EXPECT_EQ(host.ctx.client_update_ready, k.staged ? 1 : 0);
        EXPECT_EQ(fs::exists(client_dir / "qvclnew.dll"), k.staged);
        EXPECT_FALSE(fs::exists(dll(client_unpacked_name(c))));
        EXPECT_EQ(qv::distress_counter(), 0);
        EXPECT_EQ(control(wanted, "0"), Lines{});
        EXPECT_EQ(qv::distress_counter(), k.staged ? 0 : 1);
        EXPECT_FALSE(qv::install_pending()) << "the outcome was taken, nothing else began";
    }
}

// Once a library passed for the required version and waits for the
// restart, the control messages that follow leave it alone: no unpack, no
// check, no load of qvclnew.dll.  Gone from the disk, it is staged again.
TEST_F(InstallJobs, StagedLibraryIsNotStagedAgainForEveryMessage) {
    const int32_t c = kFixtureClientVersion;
    const std::string wanted = std::to_string(c);
    start_with(line('C', c, fixture));
    write_file(htm(client_package_name(c)), package_of(fixture));
    qv::plat::set_library_load_hook(count_staged_load);

    EXPECT_EQ(control(wanted, "0"), Lines{});
    ASSERT_EQ(host.ctx.client_update_ready, 1);
    EXPECT_EQ(g_staged_loads, 1);
    host.console.clear();
    const auto staged_at = fs::last_write_time(client_dir / "qvclnew.dll");
    for (int i = 0; i < 3; ++i) {
        g_now += 5000;
        EXPECT_EQ(control(wanted, "0"), Lines{});
    }
    EXPECT_EQ(g_staged_loads, 1);
    EXPECT_EQ(fs::last_write_time(client_dir / "qvclnew.dll"), staged_at);
    EXPECT_FALSE(fs::exists(dll(client_unpacked_name(c))));
    EXPECT_TRUE(host.console.empty()) << host.console.front();

    fs::remove(client_dir / "qvclnew.dll");
    EXPECT_EQ(control(wanted, "0"), Lines{});
    EXPECT_EQ(g_staged_loads, 2);
    EXPECT_TRUE(read_file(client_dir / "qvclnew.dll") == fixture);
    EXPECT_EQ(host.ctx.client_update_ready, 1);
}

// Unload while the worker unpacks: the unload waits for the job, nothing of
// it is left running or held, and a client started again installs from the
// start.
TEST_F(InstallJobs, UnloadWhileAJobRunsWaitsForIt) {
    const std::string v = std::to_string(kAgentVersion);
    start_with(line('A', kAgentVersion, agent));
    write_file(htm(agent_package_name(kAgentVersion)), package_of(agent));
    held_jobs();
    EXPECT_EQ(control(kOwn, v), Lines{});
    wait_entered(1);

    std::atomic<bool> unloading{false};
    std::thread opener([&] {
        while (!unloading.load()) std::this_thread::yield();
        g_gate_open = true;
    });
    unloading = true;
    qv::unload_client();
    opener.join();
    EXPECT_FALSE(qv::install_pending());
    EXPECT_EQ(qv::loaded_agent_version(), 0);
    EXPECT_FALSE(library_mapped(client_dir / "qvag.dll"));

    fresh_client();
    start_with(line('A', kAgentVersion, agent));
    write_file(htm(agent_package_name(kAgentVersion)), package_of(agent));
    EXPECT_EQ(control(kOwn, v), Lines{});
    EXPECT_EQ(qv::loaded_agent_version(), kAgentVersion);
    EXPECT_EQ(control(kOwn, v), Lines{"Dw ready"});
}

}  // namespace
}  // namespace qvtest

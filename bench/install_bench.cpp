// install_bench.cpp -- what module installs cost the host's thread, on the
// real clock: the agent installed from its package, the second client build
// unpacked, checked and staged from its package, and the control messages
// that arrive while the staged library waits for the restart.  Each phase
// is one control message and then frame passes until its install is done;
// the figure is the worst single call (the control message or one `ca`).
// Records are signed with a test release key, as a client built with keys
// requires.  Run by hand: build/linux/bin/qv_install_bench [rounds].
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/client_state.h"
#include "base/platform/platform.h"
#include "fake_names.h"
#include "fake_screen.h"
#include "hostkit/host_kit.h"
#include "module_files.h"
#include "quorvane/host.h"
#include "top/dispatcher.h"
#include "top/startup.h"

extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Phase {
    const char* name;
    double worst = 0;
    int over_1ms = 0;
    void add(double ms) {
        if (ms > worst) worst = ms;
        if (ms > 1.0) ++over_1ms;
    }
};

struct Bench {
    qvhost::FakeHost host;
    fs::path home;
    fs::path dir;
};

void control(Bench& b, Phase& p, const std::string& client, const std::string& agent) {
    std::string text = "x 1060 " + client + " " + agent + " 11 22 33 44 g";
    const auto start = Clock::now();
    qv::HandleControlMessage(&b.host.ctx, static_cast<int32_t>(text.size()), text.data());
    p.add(ms_since(start));
}

// Frame passes until done() or a bound of real time.
template <typename Done>
bool frames_until(Bench& b, Phase& p, Done done) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!done() && Clock::now() < until) {
        // The host kit keeps a record of every call the client makes of it;
        // its growth is the kit's cost, not the client's.
        qvhost::reset_records(b.host);
        const auto start = Clock::now();
        ca(&b.host.ctx, 0);
        p.add(ms_since(start));
    }
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::string agent = qvtest::sample_agent_bytes();
    const std::string next = qvtest::read_file(QV_BENCH_NEXT_LIBRARY);
    const int32_t next_version = QV_BENCH_NEXT_VERSION;
    if (agent.empty() || next.empty()) {
        std::fprintf(stderr, "install_bench: the agent or the next client library is missing\n");
        return 1;
    }
    Phase idle_phase{"frames before the first control message"};
    Phase agent_phase{"agent received and installed"};
    Phase client_phase{"client library checked and staged"};
    Phase waiting_phase{"control messages while the staged library waits"};
    bool complete = true;
    // No game window and no name service: the start-up capture and the
    // master queries cost nothing here, so the figures are the installs'.
    qvtest::FakeScreen no_screen;
    no_screen.has_window = false;
    qvtest::install_fake_screen(&no_screen);
    qvtest::fake_names_clear();
    qv::plat::set_name_lookup(qvtest::fake_lookup);
    for (int round = 0; round < rounds; ++round) {
        qvtest::ScopedReleaseKey release;
        Bench b;
        qv::unload_client();
        b.home = fs::temp_directory_path() / ("qvinstallbench-" + qvtest::unique_suffix());
        b.dir = b.home / "qv";
        fs::create_directories(b.dir / "htm");
        qvhost::init_host(b.host, "", qvtest::client_style(b.home).c_str(), qvtest::client_style(b.dir).c_str());
        qvtest::write_file(b.dir / "qvclgame.cfg", "cl_quorvane 1\r\n");
        qvtest::write_file(b.dir / "qvcl.db",
                           qvtest::database_with(qvtest::signed_database_line('A', qvtest::kAgentVersion, agent, release.keys) +
                                                     qvtest::signed_database_line('C', next_version, next, release.keys),
                                                 release.keys));
        ca(&b.host.ctx, 0);  // start-up
        qvtest::write_file(b.dir / "htm" / qvtest::agent_package_name(qvtest::kAgentVersion), qvtest::package_of(agent));
        qvtest::write_file(b.dir / "htm" / qvtest::client_package_name(next_version), qvtest::package_of(next));

        int idle_calls = 0;
        frames_until(b, idle_phase, [&idle_calls] { return ++idle_calls > 2000; });
        const std::string own = std::to_string(QV_CLIENT_VERSION);
        const std::string agent_version = std::to_string(qvtest::kAgentVersion);
        control(b, agent_phase, own, agent_version);
        complete = frames_until(b, agent_phase, [] { return qv::loaded_agent_version() == qvtest::kAgentVersion; }) &&
                   complete;
        control(b, agent_phase, own, agent_version);  // the message that acts on it

        const std::string client = std::to_string(next_version);
        control(b, client_phase, client, agent_version);
        complete = frames_until(b, client_phase, [&b] { return b.host.ctx.client_update_ready != 0; }) && complete;
        for (int i = 0; i < 5; ++i) control(b, waiting_phase, client, agent_version);

        qv::unload_client();
        qvhost::set_current_host(nullptr);
        std::error_code ec;
        fs::remove_all(b.home, ec);
    }
    std::printf("%-52s %14s %12s\n", "phase", "worst call ms", "calls > 1ms");
    for (const Phase* p : {&idle_phase, &agent_phase, &client_phase, &waiting_phase})
        std::printf("%-52s %14.3f %12d\n", p->name, p->worst, p->over_1ms);
    if (!complete) std::printf("an install did not complete\n");
    return complete ? 0 : 1;
}

// idle_calls.cpp -- qv_idle_calls: the calls of a game frame in which the
// client has nothing to do, each kind through a function of its own so that
// callgrind can count the instructions of one kind alone:
//
//   valgrind --tool=callgrind --toggle-collect=qv_bench_idle_ca build/linux/bin/qv_idle_calls connected
//   (qv_bench_queue_ca: passes over the empty queue; qv_bench_periodic_ca:
//   periodic passes; qv_bench_start_ca: the start-up call)
//
// The host kit's game context with a fresh client directory, the client
// linked in, a game clock stepped 8 ms per call; "connected" gives the host
// a server address, so the periodic work of a game on a server runs.  It
// prints the start-up call's time and how many calls of each kind it made.
// Only the host kit and `ca` are used, so the same file builds against
// older trees for a comparison.  The test runs run it once.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/client_state.h"
#include "base/platform/platform.h"
#include "base/settings.h"
#include "hostkit/host_kit.h"
#include "top/startup.h"

extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

namespace {
uint32_t g_now = 1000;
uint32_t bench_ticks() { return g_now; }
qvhost::FakeHost g_host;
}  // namespace

extern "C" __attribute__((noinline)) void qv_bench_start_ca() { ca(&g_host.ctx, 8); }
extern "C" __attribute__((noinline)) void qv_bench_idle_ca() { ca(&g_host.ctx, 8); }
extern "C" __attribute__((noinline)) void qv_bench_queue_ca() { ca(&g_host.ctx, 8); }
extern "C" __attribute__((noinline)) void qv_bench_periodic_ca() { ca(&g_host.ctx, 8); }

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const bool connected = argc > 1 && std::strcmp(argv[1], "connected") == 0;
    const fs::path dir = fs::temp_directory_path() / ("qv_idle_calls-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "qv");
    std::ofstream(dir / "qv" / "qvclgame.cfg") << "cl_quorvane 1\r\n";
    std::string home = dir.string(), client = (dir / "qv").string();
    for (std::string* s : {&home, &client}) {
        for (char& c : *s)
            if (c == '/') c = '\\';
        *s += "\\";
    }
    qv::plat::set_tick_source(bench_ticks);
    qvhost::init_host(g_host, "", home.c_str(), client.c_str());
    qvhost::add_cvar(g_host, "name", "Player");
    qvhost::add_cvar(g_host, "version", "Idle Calls 1.0");
    if (connected) g_host.server_address = "127.0.0.1:27960";
    g_host.queries.reserve(1 << 20);  // the kit's log of queries grows on the host's side

    const auto t0 = std::chrono::steady_clock::now();
    qv_bench_start_ca();
    const double start_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < 3000; ++i) {  // start-up settles: the warm-up, the first passes
        g_now += 8;
        ca(&g_host.ctx, 8);
    }
    int calls[3] = {};
    g_host.queries.clear();
    for (int i = 0; i < 3000; ++i) {
        g_now += 8;
        // The kind of call as the frame pass will take it: no pass due yet,
        // or a pass of the queue (parity 1) or of the periodic work (0).
        const qv::FrameState& f = qv::frame_state();
        const bool due = f.last_pass == 0 || static_cast<int32_t>(g_now - f.last_pass) >= qv::settings().sleep_ms;
        if (!due) {
            qv_bench_idle_ca();
            ++calls[0];
        } else if ((f.parity + 1) % 2 == 1) {
            qv_bench_queue_ca();
            ++calls[1];
        } else {
            qv_bench_periodic_ca();
            ++calls[2];
        }
    }
    std::printf("qv_idle_calls%s: start-up call %.3f ms; %d idle calls, %d queue passes, %d periodic passes\n",
                connected ? " connected" : "", start_ms, calls[0], calls[1], calls[2]);
    qv::unload_client();
    qv::plat::set_tick_source(nullptr);
    qvhost::set_current_host(nullptr);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

// database_update_bench.cpp -- what module database updates cost the host's
// thread: one update of signed records replacing unsigned ones (the update
// of a 'C' transfer or the update file), the same records as a master's '1'
// packets, and an update of 5000 records, most of which the reader drops.
// "worker": the reading and signature checks run on a worker and the host's
// thread merges; "inline": all of it runs inside the call, as a client
// without workers would.  The time is the host's thread's, summed over the
// calls of one update; worst_call_ms is the longest single call (a call
// here stands for a `ca`: the frames between the calls are not counted).
// Run by hand (build/linux/bin/qv_bench); not part of the test runs.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/background.h"
#include "base/game_vars.h"
#include "features/modules/module_db.h"
#include "features/modules/signature.h"
#include "hostkit/host_kit.h"
#include "protocol/module_signature.h"
#include "test_files.h"
#include "top/startup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hex(const uint8_t* b, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string{kHex[b[i] >> 4], kHex[b[i] & 15]};
    return s;
}

std::string random_hex(size_t bytes) {
    std::vector<uint8_t> b(bytes);
    randombytes_buf(b.data(), b.size());
    return hex(b.data(), b.size());
}

struct Keys {
    uint8_t pk[32];
    uint8_t sk[64];
};

// An F line of made-up digests, signed by keys or not.
std::string f_line(char kind, char platform, int32_t version, const Keys* keys) {
    const uint32_t size = 100000u + static_cast<uint32_t>(version);
    const std::string a = random_hex(16), b = random_hex(16);
    std::string line = "<p> F " + std::string(1, kind) + " " + std::string(1, platform) + " " + std::to_string(version) +
                       " " + std::to_string(size) + " " + a + " " + b;
    if (!keys) return line + "\r\n";
    char size_hex[16];
    std::snprintf(size_hex, sizeof size_hex, "%X", size);
    line = "<p> F " + std::string(1, kind) + " " + std::string(1, platform) + " " + std::to_string(version) + " " +
           size_hex + " " + a + " " + b;
    const std::string strong = random_hex(32);
    char text[qv::proto::kSigningTextSize];
    const size_t n =
        qv::proto::module_signing_text(text, sizeof text, kind, platform, version, size, a.c_str(), b.c_str(), strong.c_str());
    uint8_t sig[64];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text), n, keys->sk);
    return line + " " + strong + " " + hex(sig, 64) + "\r\n";
}

constexpr int32_t kMasters[] = {2, 3, 5};
const char* const kHosts[] = {"master.quorvane.net", "qvmaster1.quorvane.net", "qvmaster2.quorvane.net"};
constexpr char kKinds[] = "CSA";
constexpr char kPlatforms[] = "WLM";

// The update's lines by master: records up to count over the built-in
// masters' lists, each master's lines after its S line.  versions: the
// versions per list (above 8 the reader drops the rest).
std::vector<std::string> update_lines(int count, int versions, const Keys* keys) {
    std::vector<std::string> lines;
    int made = 0;
    for (int m = 0; m < 3 && made < count; ++m) {
        lines.push_back("<p> S " + std::to_string(kMasters[m]) + " " + kHosts[m] + " 1716 0\r\n");
        for (int li = 0; li < 9 && made < count; ++li)
            for (int v = 1; v <= versions && made < count; ++v, ++made)
                lines.push_back(f_line(kKinds[li / 3], kPlatforms[li % 3], v, keys));
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
}

// The lines cut into '1' packet texts: at most 1400 bytes, each starting
// with the S line of its master.
std::vector<std::string> packet_texts(const std::vector<std::string>& lines) {
    std::vector<std::string> packets;
    std::string s_line, current;
    for (const std::string& l : lines) {
        if (l.compare(0, 5, "<p> S") == 0) {
            if (current.size() > 0 && current != s_line) packets.push_back(current);
            s_line = current = l;
            continue;
        }
        if (current.size() + l.size() > 1400) {
            packets.push_back(current);
            current = s_line;
        }
        current += l;
    }
    if (current != s_line) packets.push_back(current);
    return packets;
}

struct BenchClient {
    qvhost::FakeHost host;
    fs::path home;
    Keys keys{};
    BenchClient() {
        qv::unload_client();
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(keys.pk, keys.sk);
        qv::release_keys_replace(&keys.pk, 1);
        home = fs::temp_directory_path() / ("qvbench-" + qvtest::unique_suffix());
        fs::create_directories(home / "qv");
        qvhost::init_host(host, "", qvtest::client_style(home).c_str(), qvtest::client_style(home / "qv").c_str());
        qv::fix_client_directory(&host.ctx);
    }
    ~BenchClient() {
        qv::set_jobs_inline(false);
        qv::unload_client();
        qv::release_keys_replace(nullptr, -1);
        qvhost::set_current_host(nullptr);
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    // The defaults, and the unsigned records the update replaces.
    void fresh_database(const std::string& unsigned_text) {
        qv::set_jobs_inline(true);
        qv::module_db_reset();
        qv::LoadModuleDatabase(&host.ctx);
        std::string text = unsigned_text;
        qv::ApplyDatabaseUpdate(&host.ctx, text.data(), text.size() + 1, qv::NoticeRule::Always, "qvcl.db");
    }
};

// Runs the texts as updates, one call each, then polls (as the periodic
// passes do) until every update is merged and written; the host's time of
// all calls, and the longest one.
struct Cost {
    double total_ms;
    double worst_ms;
};
Cost run_updates(BenchClient& c, std::vector<std::string> texts, bool worker) {
    qv::set_jobs_inline(!worker);
    Cost cost{0, 0};
    const auto timed = [&](auto&& call) {
        const auto t0 = Clock::now();
        call();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        cost.total_ms += ms;
        if (ms > cost.worst_ms) cost.worst_ms = ms;
    };
    for (std::string& t : texts)
        timed([&] { qv::ApplyDatabaseUpdate(&c.host.ctx, t.data(), t.size() + 1, qv::NoticeRule::OncePer10s, "qvcl.db"); });
    for (int i = 0; i < 100000; ++i) {
        timed([&] { qv::poll_database_update(&c.host.ctx); });
        if (!qv::database_update_pending()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    // The last write: waited for off the clock, then taken.
    qv::module_db_reset();
    return cost;
}

void report(benchmark::State& state, double worst) {
    state.counters["worst_call_ms"] = benchmark::Counter(worst);
}

// One update of count signed records in place of unsigned ones.
void BM_SignedUpdate(benchmark::State& state) {
    BenchClient c;
    const int count = static_cast<int>(state.range(0));
    const bool worker = state.range(1) != 0;
    const std::string unsigned_text = joined(update_lines(count, 8, nullptr));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        c.fresh_database(unsigned_text);
        const std::string text = joined(update_lines(count, 8, &c.keys));
        state.ResumeTiming();
        const Cost cost = run_updates(c, {text}, worker);
        state.SetIterationTime(cost.total_ms / 1000);
        if (cost.worst_ms > worst) worst = cost.worst_ms;
    }
    report(state, worst);
    state.SetLabel(worker ? "worker" : "inline");
}
BENCHMARK(BM_SignedUpdate)->Args({224, 0})->Args({224, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same records as '1' packets, all arriving before the first is merged.
void BM_SignedPackets(benchmark::State& state) {
    BenchClient c;
    const int count = static_cast<int>(state.range(0));
    const bool worker = state.range(1) != 0;
    const std::string unsigned_text = joined(update_lines(count, 8, nullptr));
    double worst = 0;
    size_t packets = 0;
    for (auto _ : state) {
        state.PauseTiming();
        c.fresh_database(unsigned_text);
        const std::vector<std::string> texts = packet_texts(update_lines(count, 8, &c.keys));
        packets = texts.size();
        state.ResumeTiming();
        const Cost cost = run_updates(c, texts, worker);
        state.SetIterationTime(cost.total_ms / 1000);
        if (cost.worst_ms > worst) worst = cost.worst_ms;
    }
    report(state, worst);
    state.counters["packets"] = static_cast<double>(packets);
    state.SetLabel(worker ? "worker" : "inline");
}
BENCHMARK(BM_SignedPackets)->Args({224, 0})->Args({224, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// An update of 5000 signed records over the built-in masters' lists (the
// reader keeps eight versions per list).
void BM_LargeUpdate(benchmark::State& state) {
    BenchClient c;
    const bool worker = state.range(0) != 0;
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        c.fresh_database("");
        const std::string text = joined(update_lines(5000, 186, &c.keys));
        state.ResumeTiming();
        const Cost cost = run_updates(c, {text}, worker);
        state.SetIterationTime(cost.total_ms / 1000);
        if (cost.worst_ms > worst) worst = cost.worst_ms;
    }
    report(state, worst);
    state.SetLabel(worker ? "worker" : "inline");
}
BENCHMARK(BM_LargeUpdate)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

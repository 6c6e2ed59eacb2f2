// cvar_bench.cpp -- what a server's rule batches cost one frame: a batch
// message of rule lines as the list fills up to its bound and beyond it,
// and one step of the check report over a full list.  Run by hand
// (build/linux/bin/qv_bench); the test runs run it once, briefly.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "features/cvarchecks/cvar_checks.h"
#include "hostkit/host_kit.h"
#include "top/startup.h"

namespace {

// A host whose console keeps nothing, with the variables the rules name.
struct BenchHost {
    qvhost::FakeHost host;
    BenchHost() {
        qv::unload_client();
        qvhost::init_host(host, "", "", "");
        qvhost::add_cvar(host, "rate", "25000");
        qvhost::add_cvar(host, "name", "Player");
    }
    ~BenchHost() {
        qv::unload_client();
        qvhost::set_current_host(nullptr);
    }
};

// One 'K' message body of n rule lines without a count: the batch goes on.
std::string rule_message(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::to_string(i) + (i % 2 ? " rate in 0 30000\n" : " name include PL\n");
    text.pop_back();
    return text;
}

void handle(qvhost::FakeHost& host, const std::string& body) {
    std::vector<char> copy(body.begin(), body.end());
    copy.push_back('\0');
    qv::HandleCheckBatch(&host.ctx, copy.data());
    host.console.clear();
}

// Messages of 99 rules from an empty list up to the bound and past it: the
// cost per message stays flat once the list is full.
void BM_RuleMessagesToTheBoundAndPast(benchmark::State& state) {
    BenchHost b;
    const std::string body = rule_message(99);
    const int messages = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qv::cvarchecks_on_server_change();
        for (int i = 0; i < messages; ++i) handle(b.host, body);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * messages * 99);
    state.SetLabel(std::to_string(messages * 99) + " rules sent");
}
BENCHMARK(BM_RuleMessagesToTheBoundAndPast)->Arg(41)->Arg(200)->Arg(2021)->Unit(benchmark::kMillisecond);

// One step of the report (what one pass prints) over a full list, and the
// whole report for comparison.
void BM_ReportStep(benchmark::State& state) {
    BenchHost b;
    qv::cvarchecks_on_server_change();
    for (int i = 0; i < 50; ++i) handle(b.host, rule_message(99));
    const bool whole = state.range(0) != 0;
    for (auto _ : state) {
        qv::ReportCvarChecks(&b.host.ctx);
        while (whole && qv::cvar_report_pending()) qv::ContinueCvarReport(&b.host.ctx);
        b.host.console.clear();
    }
    state.SetLabel(whole ? "whole report of 4096 rules" : "first step");
}
BENCHMARK(BM_ReportStep)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// transfer_bench.cpp -- what file transfers cost the host's thread: one 'H'
// block of a message transfer and the block that finishes one, one 'C' data
// piece and the one at the far end of the largest transfer, and the passes
// of the install job for a whole compressed 'C' transfer (the digest,
// inflation and the file written through its temporary name run on a
// worker, whose time is not counted).  Run by hand
// (build/linux/bin/qv_bench); the test runs run it once, briefly.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/game_vars.h"
#include "base/util/md5.h"
#include "features/modules/transfer.h"
#include "hostkit/host_kit.h"
#include "protocol/codec.h"
#include "client_packets.h"
#include "test_files.h"
#include "transfer_pieces.h"
#include "top/startup.h"

namespace {

namespace fs = std::filesystem;
using qvtest::data_piece;
using qvtest::header_piece;
using qvtest::md5_bytes;

// A host with a client directory of its own; no request key is drawn, so
// pieces go in unscrambled.
struct BenchHost {
    qvhost::FakeHost host;
    fs::path home;
    BenchHost() {
        qv::unload_client();
        home = fs::temp_directory_path() / ("qvbench-" + qvtest::unique_suffix());
        fs::create_directories(home / "qv" / "htm");
        qvhost::init_host(host, "", qvtest::client_style(home).c_str(), qvtest::client_style(home / "qv").c_str());
        qv::fix_client_directory(&host.ctx);
    }
    ~BenchHost() {
        qv::unload_client();
        qvhost::set_current_host(nullptr);
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

std::string data_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 4096) & 0x3F);
    return s;
}

// Data that deflates about 20 to 1 (runs of 48 equal bytes), within the
// inflation the client accepts.
std::string deflatable_data_of(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        if (i % 48 == 0) x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// The workers of the transfers finish (outside the timing).
void wait_for_jobs(benchmark::State& state) {
    state.PauseTiming();
    qv::transfer_jobs_wait(60000);
    state.ResumeTiming();
}

// Runs one call of the host's thread and keeps the slowest in worst (ms).
template <typename Call>
void timed_call(double& worst, Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    worst = std::max(worst, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void piece(qvhost::FakeHost& host, std::string payload) {
    qv::ReceiveTransferPiece(&host.ctx, static_cast<int32_t>(payload.size()), reinterpret_cast<uint8_t*>(payload.data()));
}

// One 1024-byte block of a 1 MiB message transfer.
void BM_MessageBlock(benchmark::State& state) {
    BenchHost b;
    const std::string g = "G1048576 00000000000000000000000000000000 wa000002.htm";
    std::vector<char> start(g.begin() + 1, g.end());
    start.push_back('\0');
    qv::StartMessageTransfer(&b.host.ctx, static_cast<int32_t>(start.size() - 1), start.data());
    std::string block = std::string("\0\0", 2) + data_of(1024);
    for (auto _ : state) qv::ReceiveTransferBlock(&b.host.ctx, static_cast<int32_t>(block.size()), block.data());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_MessageBlock);

// One data piece of a 1 MiB 'C' transfer (the buffer is allocated by the
// first one, outside the timing).
void BM_PacketPiece(benchmark::State& state) {
    BenchHost b;
    piece(b.host, header_piece(1, 1 << 20, 1 << 20, std::string(16, '\0'), "bench.txt"));
    const std::string p = data_piece(1, 0, data_of(1024));
    piece(b.host, p);
    for (auto _ : state) piece(b.host, p);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_PacketPiece);

// The install job for a compressed transfer of the given unpacked size.
void BM_InstallCompressed(benchmark::State& state) {
    BenchHost b;
    const std::string data = deflatable_data_of(static_cast<size_t>(state.range(0)));
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string wire(n, '\0');
    compress(reinterpret_cast<Bytef*>(wire.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
             static_cast<uLong>(data.size()));
    wire.resize(n);
    const std::string digest = md5_bytes(wire);
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::transfer_reset();  // each round writes within a disk budget of its own
        piece(b.host, header_piece(2, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(wire.size()), digest,
                                   "htm\\bench.htm"));
        for (size_t i = 0; i * 1024 < wire.size(); ++i)
            piece(b.host, data_piece(2, static_cast<uint32_t>(i), wire.substr(i * 1024, 1024)));
        state.ResumeTiming();
        timed_call(worst, [&] { qv::RunInstallJob(&b.host.ctx, 1000); });  // hands the data to the worker
        wait_for_jobs(state);
        timed_call(worst, [&] { qv::RunInstallJob(&b.host.ctx, 1000); });  // applies the outcome
        if (qv::transfer_disk_used() != data.size() || qv::packet_transfer_at(0)->id != 0) {
            state.SkipWithError("the install job wrote no file");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_InstallCompressed)->Arg(256 << 10)->Arg(4 << 20)->Arg(16 << 20)->Iterations(40)->Unit(benchmark::kMillisecond);

// The block that finishes a message transfer of the given size (a client
// library package is about 1.2 MB), and the call that applies the write.
void BM_MessageFinish(benchmark::State& state) {
    BenchHost b;
    const std::string data = data_of(static_cast<size_t>(state.range(0)));
    const std::string g = std::to_string(data.size()) + " " + qvtest::hex(md5_bytes(data)) + " wc001058.htm";
    const size_t last = (data.size() - 1) / 1024;
    auto block = [&](size_t i) {
        std::string rest = std::string{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)} + data.substr(i * 1024, 1024);
        qv::ReceiveTransferBlock(&b.host.ctx, static_cast<int32_t>(rest.size()), rest.data());
    };
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::transfer_reset();
        std::string start = g;
        qv::StartMessageTransfer(&b.host.ctx, static_cast<int32_t>(start.size()), start.data());
        for (size_t i = 0; i < last; ++i) block(i);
        state.ResumeTiming();
        timed_call(worst, [&] { block(last); });
        wait_for_jobs(state);
        timed_call(worst, [&] { qv::PollMessageTransferWrite(&b.host.ctx); });
        if (qv::message_transfer_open() || qv::transfer_disk_used() != data.size()) {
            state.SkipWithError("the message transfer wrote no file");
            break;
        }
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_MessageFinish)->Arg(1180000)->Arg(16 << 20)->Iterations(40)->Unit(benchmark::kMillisecond);

// The first data piece of a transfer of the largest size, at its far end:
// the buffer reaches the whole size at once.
void BM_FarPiece(benchmark::State& state) {
    BenchHost b;
    const uint32_t size = qv::kMaxTransferSize, last = (size - 1) / 1024;
    const std::string p = data_piece(3, last, data_of(size - last * 1024));
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::transfer_reset();
        piece(b.host, header_piece(3, size, size, std::string(16, '\0'), "far.bin"));
        state.ResumeTiming();
        timed_call(worst, [&] { piece(b.host, p); });
        state.PauseTiming();
        if (qv::transfer_bytes_held() < size) {
            state.SkipWithError("the piece was not taken");
            break;
        }
        qv::unload_client();  // the record goes with its buffer
        qv::fix_client_directory(&b.host.ctx);
        state.ResumeTiming();
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_FarPiece)->Iterations(40)->Unit(benchmark::kMillisecond);

// Every piece of a transfer of the largest size in order: the time is the
// whole transfer's, worst_ms the slowest single piece (a growth of the
// buffer).
void BM_InOrderPieces(benchmark::State& state) {
    BenchHost b;
    const uint32_t size = qv::kMaxTransferSize;
    const std::string block = data_of(1024);
    double worst = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::unload_client();
        qv::fix_client_directory(&b.host.ctx);
        piece(b.host, header_piece(4, size, size, std::string(16, '\0'), "inorder.bin"));
        state.ResumeTiming();
        for (uint32_t i = 0; i * 1024 < size; ++i) {
            const std::string p = data_piece(4, i, block);
            timed_call(worst, [&] { piece(b.host, p); });
        }
    }
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_InOrderPieces)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

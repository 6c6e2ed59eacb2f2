// signature_bench.cpp -- what signed module records cost the host's thread:
// one signature verification (a merge that meets other signed fields of its
// own master's record does one or two), the same answered from the memo, and the module check of a module's bytes (two MD5 digests,
// BLAKE2b and a verification) at the sizes of an agent and a client
// library.  Run by hand (build/linux/bin/qv_bench); the test runs run it once, briefly.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/util/md5.h"
#include "features/modules/module_db.h"
#include "features/modules/signature.h"
#include "hostkit/host_kit.h"
#include "protocol/module_signature.h"
#include "top/startup.h"

namespace {

std::string hex(const uint8_t* b, size_t n) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += std::string{kHex[b[i] >> 4], kHex[b[i] & 15]};
    return s;
}

std::string md5_of(const uint8_t* data, size_t n) {
    qv::Md5State s;
    qv::md5_init(s);
    qv::md5_update(s, data, n);
    uint8_t d[16];
    qv::md5_final(s, d);
    return hex(d, 16);
}

// A database whose one A/W record is the signed record of the module.
struct SignedModule {
    qvhost::FakeHost host;
    std::vector<uint8_t> module;
    uint8_t pk[32], sk[64];
    qv::FileRecord record{};

    explicit SignedModule(size_t size) : module(size) {
        qv::unload_client();
        qvhost::init_host(host, "", "", "");
        if (sodium_init() < 0) std::abort();
        randombytes_buf(module.data(), module.size());
        crypto_sign_keypair(pk, sk);
        qv::release_keys_replace(&pk, 1);
        record.version = 3;
        record.size = static_cast<uint32_t>(size);
        std::snprintf(record.digest_a, sizeof record.digest_a, "%s", md5_of(module.data(), size).c_str());
        std::snprintf(record.digest_b, sizeof record.digest_b, "%s", md5_of(module.data() + 1, size - 1).c_str());
        qv::strong_digest_hex(module.data(), size, record.strong);
        char text[qv::proto::kSigningTextSize];
        const size_t n = qv::proto::module_signing_text(text, sizeof text, 'A', 'W', 3, record.size, record.digest_a,
                                                        record.digest_b, record.strong);
        uint8_t sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text), n, sk);
        std::snprintf(record.signature, sizeof record.signature, "%s", hex(sig, 64).c_str());
        qv::ModuleDatabase& db = qv::module_database_mut();
        std::memset(&db, 0, sizeof db);
        db.count = 1;
        db.entries[0].id = 7;
        qv::FileList& list = db.entries[0].lists[qv::list_index('A', 'W')];
        list.count = 1;
        list.records[0] = record;
    }
    ~SignedModule() {
        qv::release_keys_replace(nullptr, -1);
        qv::unload_client();
        qvhost::set_current_host(nullptr);
    }
};

// One Ed25519 verification, as for a record not seen before.
void BM_RecordSignatureVerify(benchmark::State& state) {
    SignedModule m(1000);
    for (auto _ : state) benchmark::DoNotOptimize(qv::record_signature_valid('A', 'W', m.record, &m.pk, 1));
}
BENCHMARK(BM_RecordSignatureVerify);

// The same record again: the answer comes from the memo of recent ones.
void BM_RecordSignatureVerifyAgain(benchmark::State& state) {
    SignedModule m(1000);
    for (auto _ : state) benchmark::DoNotOptimize(qv::record_signature_verifies('A', 'W', m.record));
}
BENCHMARK(BM_RecordSignatureVerifyAgain);

void BM_ModuleCheckBytes(benchmark::State& state) {
    SignedModule m(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        if (!qv::CheckModuleBytes(&m.host.ctx, m.module.data(), m.module.size(), 'A', "bench")) state.SkipWithError("refused");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ModuleCheckBytes)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

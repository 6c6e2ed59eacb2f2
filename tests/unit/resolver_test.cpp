// resolver_test.cpp -- host-name resolution: numeric addresses, the cache,
// one resolver thread for many names, its idle end and restart, retries of
// names that never resolve, the stop at unload, and the stress run.
#include <chrono>
#include <thread>

#include "base/record_lists.h"
#include "features/modules/resolver.h"
#include "resolver_stress.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Clock = std::chrono::steady_clock;

// Asks for name until it resolves or the limit passes; the answer or "".
std::string wait_resolved(const char* name, int limit_ms = 8000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < end) {
        if (const char* a = qv::ResolveHostName(name)) return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

bool wait_stopped(int limit_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (Clock::now() < end) {
        if (!qv::resolver_running()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool cached(const std::string& name) {
    const qv::RecordList& table = qv::record_lists().host_names;
    for (int32_t i = 0; i < table.count; ++i)
        if (upper(static_cast<const qv::NameRecord*>(qv::list_at(table, i))->name) == upper(name)) return true;
    return false;
}

class Resolver : public UnitClient {};

TEST_F(Resolver, NumericAddressIsAnsweredAtOnceAndNeverCached) {
    const char* name = "127.0.0.1";
    EXPECT_EQ(qv::ResolveHostName(name), name);
    EXPECT_EQ(qv::record_lists().host_names.count, 0);
    EXPECT_FALSE(qv::resolver_running());
    EXPECT_EQ(qv::ResolveHostName(""), nullptr);
    EXPECT_EQ(qv::record_lists().host_names.count, 0);
}

TEST_F(Resolver, FirstRequestAnswersNothingThenTheAddressInAnyCase) {
    fake_name("master.example.net", "192.0.2.7");
    EXPECT_EQ(qv::ResolveHostName("master.example.net"), nullptr);
    EXPECT_EQ(qv::record_lists().host_names.growth, 64);
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_EQ(wait_resolved("MASTER.Example.NET"), "192.0.2.7");
    EXPECT_EQ(qv::record_lists().host_names.count, 1);  // one record for both spellings
}

TEST_F(Resolver, TwoNamesInOneFrameShareOneThread) {
    fake_name("a.example", "192.0.2.1");
    fake_name("b.example", "192.0.2.2");
    EXPECT_EQ(qv::ResolveHostName("a.example"), nullptr);
    EXPECT_EQ(qv::ResolveHostName("b.example"), nullptr);
    EXPECT_EQ(wait_resolved("a.example"), "192.0.2.1");
    EXPECT_EQ(wait_resolved("b.example"), "192.0.2.2");
    std::lock_guard<std::mutex> hold(fake_names().lock);
    EXPECT_EQ(fake_names().threads.size(), 1u);
}

// The thread ends about four idle seconds after its last work and starts
// again for the next new name.
TEST_F(Resolver, IdleThreadEndsAndANewNameStartsItAgain) {
    fake_name("one.example", "192.0.2.1");
    fake_name("two.example", "192.0.2.2");
    qv::ResolveHostName("one.example");
    EXPECT_EQ(wait_resolved("one.example"), "192.0.2.1");
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_TRUE(wait_stopped(8000));
    EXPECT_EQ(qv::ResolveHostName("two.example"), nullptr);
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_EQ(wait_resolved("two.example"), "192.0.2.2");
}

TEST_F(Resolver, NameThatNeverResolvesIsRetriedAboutOnceASecond) {
    EXPECT_EQ(qv::ResolveHostName("nowhere.example"), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_GE(fake_names().lookups.load(), 3);
    EXPECT_LE(fake_names().lookups.load(), 5);
    EXPECT_EQ(qv::ResolveHostName("nowhere.example"), nullptr);
}

// Unload asks the thread to stop and waits only for the lookup it is in.
TEST_F(Resolver, UnloadStopsTheThreadAfterItsCurrentLookup) {
    fake_names().delay_ms = 300;
    for (int i = 0; i < 5; ++i) qv::ResolveHostName(("slow" + std::to_string(i) + ".example").c_str());
    while (fake_names().lookups.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    qv::resolver_reset();
    EXPECT_FALSE(qv::resolver_running());
    EXPECT_EQ(fake_names().lookups.load(), 1);
    EXPECT_EQ(qv::record_lists().host_names.count, 0);
}

// A null name is the stop request: the running thread ends.
TEST_F(Resolver, NullNameStopsTheThread) {
    qv::ResolveHostName("nowhere.example");
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_EQ(qv::ResolveHostName(nullptr), nullptr);
    EXPECT_TRUE(wait_stopped(3000));
}

// Naming qv_LogAddr, with or without a value, starts its resolution unless
// the client is in local-network mode.
TEST_F(Resolver, LogAddressIsResolvedUnlessLocalNetwork) {
    start();
    run("QV_LAN 1");
    run("qv_LogAddr log.example.net");
    EXPECT_FALSE(cached("log.example.net"));
    run("QV_LAN 0");
    run("qv_LogAddr");
    EXPECT_TRUE(cached("log.example.net"));
}

TEST_F(Resolver, StressManyNamesWhileTheCacheGrows) {
    const std::string failure = run_resolver_stress(300, 3);
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qvtest

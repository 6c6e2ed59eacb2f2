// resolver_test.cpp -- host-name resolution: numeric addresses, the cache,
// one resolver thread for many names, its idle end and restart, retries of
// names that never resolve, the stop at unload, and the stress run.
#include "base/record_lists.h"
#include "features/modules/resolver.h"
#include "resolver_stress.h"
#include "unit_client.h"
#include "worker_clock.h"

namespace qvtest {
namespace {

bool cached(const std::string& name) {
    const qv::RecordList& table = qv::record_lists().host_names;
    for (int32_t i = 0; i < table.count; ++i)
        if (upper(static_cast<const qv::NameRecord*>(qv::list_at(table, i))->name) == upper(name)) return true;
    return false;
}

// The resolver thread on the workers' clock: it sees only the time a test
// gives it.
class Resolver : public UnitClient {
  protected:
    WorkerClock& clock = WorkerClock::get();

    void SetUp() override {
        UnitClient::SetUp();
        clock.use();
    }
    void TearDown() override {
        clock.release();
        UnitClient::TearDown();
        qv::plat::set_worker_clock(nullptr);
    }
    // The thread has done what its time allowed: it pauses again, or it
    // has ended.
    bool settled() { return !qv::resolver_running() || clock.asleep() > 0; }
    void run_for(uint32_t ms) { ASSERT_TRUE(clock.run_for(ms, [this] { return settled(); })) << "the resolver did not settle"; }
    int lookups() { return fake_names().lookups.load(); }
};

TEST_F(Resolver, NumericAddressIsAnsweredAtOnceAndNeverCached) {
    const char* name = "127.0.0.1";
    EXPECT_EQ(qv::ResolveHostName(name), name);
    EXPECT_EQ(qv::record_lists().host_names.count, 0);
    EXPECT_FALSE(qv::resolver_running());
    EXPECT_EQ(qv::ResolveHostName(""), nullptr);
    EXPECT_EQ(qv::record_lists().host_names.count, 0);
}

// The thread's first pass comes a millisecond after the request.
TEST_F(Resolver, FirstRequestAnswersNothingThenTheAddressInAnyCase) {
    fake_name("master.example.net", "192.0.2.7");
    EXPECT_EQ(qv::ResolveHostName("master.example.net"), nullptr);
    EXPECT_EQ(qv::record_lists().host_names.growth, 64);
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_EQ(lookups(), 0);
    run_for(1);
    EXPECT_EQ(lookups(), 1);
    const char* address = qv::ResolveHostName("MASTER.Example.NET");
    ASSERT_NE(address, nullptr);
    EXPECT_STREQ(address, "192.0.2.7");
    EXPECT_EQ(qv::record_lists().host_names.count, 1);  // one record for both spellings
}

TEST_F(Resolver, TwoNamesInOneFrameShareOneThread) {
    fake_name("a.example", "192.0.2.1");
    fake_name("b.example", "192.0.2.2");
    EXPECT_EQ(qv::ResolveHostName("a.example"), nullptr);
    EXPECT_EQ(qv::ResolveHostName("b.example"), nullptr);
    run_for(1);  // one pass looks both up
    EXPECT_EQ(lookups(), 2);
    EXPECT_STREQ(qv::ResolveHostName("a.example"), "192.0.2.1");
    EXPECT_STREQ(qv::ResolveHostName("b.example"), "192.0.2.2");
    std::lock_guard<std::mutex> hold(fake_names().lock);
    EXPECT_EQ(fake_names().threads.size(), 1u);
}

// Passes come 1001 ms apart; the thread ends a millisecond after the rest
// that follows its fourth pass in a row without work: 5005 ms after the pass
// that did its last work.  The next new name starts it again.
TEST_F(Resolver, IdleThreadEndsAndANewNameStartsItAgain) {
    fake_name("one.example", "192.0.2.1");
    fake_name("two.example", "192.0.2.2");
    qv::ResolveHostName("one.example");
    run_for(1);
    EXPECT_STREQ(qv::ResolveHostName("one.example"), "192.0.2.1");
    run_for(5004);
    EXPECT_TRUE(qv::resolver_running());
    run_for(1);
    EXPECT_TRUE(clock.wait_until([] { return !qv::resolver_running(); }));
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(qv::ResolveHostName("two.example"), nullptr);
    EXPECT_TRUE(qv::resolver_running());
    run_for(1);
    EXPECT_STREQ(qv::ResolveHostName("two.example"), "192.0.2.2");
}

// A name that never resolves keeps the thread working: it is looked up
// again every 1001 ms (the pass's rest and the millisecond before the next).
TEST_F(Resolver, NameThatNeverResolvesIsRetriedAboutOnceASecond) {
    EXPECT_EQ(qv::ResolveHostName("nowhere.example"), nullptr);
    const struct {
        uint32_t ms;  // the clock moves by this
        int lookups;  // lookups made by then
    } steps[] = {{0, 0}, {1, 1}, {1000, 1}, {1, 2}, {1000, 2}, {1, 3}, {1001, 4}, {5005, 9}};
    uint32_t at = 0;
    for (const auto& step : steps) {
        run_for(step.ms);
        at += step.ms;
        EXPECT_EQ(lookups(), step.lookups) << "at " << at << " ms";
    }
    EXPECT_TRUE(qv::resolver_running());
    EXPECT_EQ(qv::ResolveHostName("nowhere.example"), nullptr);
}

// Unload asks the thread to stop and waits only for the lookup it is in.
TEST_F(Resolver, UnloadStopsTheThreadAfterItsCurrentLookup) {
    fake_names().delay_ms = 300;
    for (int i = 0; i < 5; ++i) qv::ResolveHostName(("slow" + std::to_string(i) + ".example").c_str());
    run_for(0);  // the thread pauses before its first pass
    clock.advance(1);
    ASSERT_TRUE(clock.wait_until([this] { return lookups() > 0; }));
    qv::resolver_reset();
    EXPECT_FALSE(qv::resolver_running());
    EXPECT_EQ(fake_names().lookups.load(), 1);
    EXPECT_EQ(qv::record_lists().host_names.count, 0);
}

// A null name is the stop request: the running thread ends within the
// slice of its pause (10 ms), long before the pause's end.
TEST_F(Resolver, NullNameStopsTheThread) {
    qv::ResolveHostName("nowhere.example");
    run_for(1);
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(qv::ResolveHostName(nullptr), nullptr);
    EXPECT_TRUE(qv::resolver_running());  // asleep until its slice ends
    run_for(10);
    EXPECT_TRUE(clock.wait_until([] { return !qv::resolver_running(); }));
    EXPECT_EQ(lookups(), 1);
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

// The stress run is about the two threads at full speed: on the system's
// clock.
TEST_F(Resolver, StressManyNamesWhileTheCacheGrows) {
    qv::plat::set_worker_clock(nullptr);
    const std::string failure = run_resolver_stress(300, 3);
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qvtest

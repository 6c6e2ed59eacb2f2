// exception_guard_test.cpp -- the frame pass's exception guard in the built
// test library: a console event that faults on purpose (through the probe's
// fault hook) ends its pass with "O/S Exception Notice", is dropped, and the
// host and the client go on with the next events and frames.  On Windows the
// faults are structured exceptions raised by the processor or by software;
// everywhere, a C++ exception.
#include <string>
#include <vector>

#include "client_fixture.h"

namespace qvtest {
namespace {

using SetTicks = void(QV_CDECL*)(uint32_t);
using ProbeFault = void(QV_CDECL*)(int32_t op, int32_t kind);

constexpr int32_t kOpOpen = 0;  // fault::kOpen

struct FaultKind {
    int32_t kind;
    const char* name;
};

const std::vector<FaultKind>& fault_kinds() {
    static const std::vector<FaultKind> kinds = {
#if defined(_WIN32)
        {1, "access violation"},
        {2, "illegal instruction"},
        {3, "integer division by zero"},
        {4, "software exception"},
#endif
        {5, "C++ exception"},
    };
    return kinds;
}

class ExceptionGuard : public ClientTest {
  protected:
    SetTicks set_ticks = nullptr;
    ProbeFault fault = nullptr;
    uint32_t now = 1000;

    void SetUp() override {
        load(QV_TEST_PROBE_LIBRARY);
        set_ticks = reinterpret_cast<SetTicks>(qvhost::client_symbol(client, "qv_probe_set_ticks"));
        fault = reinterpret_cast<ProbeFault>(qvhost::client_symbol(client, "qv_probe_fault"));
        ASSERT_NE(set_ticks, nullptr);
        ASSERT_NE(fault, nullptr);
        set_ticks(now);
        ASSERT_EQ(ca(), 0);
        ASSERT_TRUE(console_has(version_line()));
        host.console.clear();
    }
    void TearDown() override {
        if (fault) fault(-1, 0);
        ClientTest::TearDown();
    }
    // Frames well apart, enough for queue and periodic passes to alternate.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            now += 100;
            set_ticks(now);
            ASSERT_EQ(ca(), 0);
        }
    }
    int count(const std::string& line) const {
        int n = 0;
        for (const auto& l : host.console) n += l == line;
        return n;
    }
};

TEST_F(ExceptionGuard, FaultingEventEndsItsPassAndTheClientGoesOn) {
    for (const FaultKind& k : fault_kinds()) {
        SCOPED_TRACE(k.name);
        host.console.clear();
        command("before_line");
        command("qv_Load probe.cfg");  // its open raises the fault
        command("after_line");
        fault(kOpOpen, k.kind);
        ASSERT_EQ(ca(), 0);
        EXPECT_EQ(host.console, (std::vector<std::string>{"Unknown Command/Setting: before_line", "O/S Exception Notice"}));
        frames(4);
        // The event that raised is gone, the one after it runs in a later pass.
        EXPECT_EQ(count("Unknown Command/Setting: after_line"), 1);
        EXPECT_EQ(count("O/S Exception Notice"), 1);
        EXPECT_EQ(count("File Not Found: probe.cfg"), 0);
        EXPECT_EQ(count("Unknown Command/Setting: before_line"), 1);
    }
    // The plan fired and is gone: the same command now runs to its end, and
    // the client still answers the host and runs its frames.
    host.console.clear();
    command("qv_Load probe.cfg");
    frames(2);
    EXPECT_EQ(host.console, std::vector<std::string>{"File Not Found: probe.cfg"});
    EXPECT_EQ(cb(QV_CALL_IS_ENABLED), 1);
    command("qv_Ver");
    frames(2);
    EXPECT_TRUE(console_has(version_line()));
}

TEST_F(ExceptionGuard, IgnoreSettingSilencesTheNotice) {
    command("QV_IGNORE 1");
    frames(2);
    for (const FaultKind& k : fault_kinds()) {
        SCOPED_TRACE(k.name);
        host.console.clear();
        command("qv_Load probe.cfg");
        fault(kOpOpen, k.kind);
        ca();
        frames(2);
        EXPECT_TRUE(host.console.empty()) << host.console.front();
        command("after_line");
        frames(2);
        EXPECT_EQ(host.console, std::vector<std::string>{"Unknown Command/Setting: after_line"});
    }
}

// A fault in the newest event taken out with a negative budget is caught
// the same way.
TEST_F(ExceptionGuard, PoppedEventIsGuardedToo) {
    for (const FaultKind& k : fault_kinds()) {
        SCOPED_TRACE(k.name);
        host.console.clear();
        command("older_line");
        command("qv_Load probe.cfg");
        fault(kOpOpen, k.kind);
        EXPECT_EQ(ca(-1), 0);
        EXPECT_EQ(host.console, std::vector<std::string>{"O/S Exception Notice"});
        EXPECT_EQ(ca(-1), 0);
        EXPECT_EQ(host.console.back(), "Unknown Command/Setting: older_line");
    }
}

// A fault in the periodic work (here at the screenshot job's first
// allocation) ends that pass the same way; the frames after it run, and the
// job, whose stage did not advance, goes on to its end in later passes.
TEST_F(ExceptionGuard, FaultInPeriodicWorkEndsThePass) {
    constexpr int32_t kOpAlloc = 5;  // fault::kAlloc
    const FaultKind& k = fault_kinds().front();
    SCOPED_TRACE(k.name);
    frames(10);  // the warm-up capture after start-up, which also reaches the screen
    command("qv_GetSs");
    fault(kOpAlloc, k.kind);
    ASSERT_EQ(ca(), 0);  // queue and periodic work: the capture stage faults
    EXPECT_EQ(host.console, std::vector<std::string>{"O/S Exception Notice"});
    command("after_line");
    // The encode stage takes several passes; the job gets at most 400 frames.
    auto saved = [&] {
        int n = 0;
        for (const auto& l : host.console) n += l.rfind("Screenshot saved to ", 0) == 0;
        return n;
    };
    for (int i = 0; i < 40 && saved() == 0; ++i) frames(10);
    EXPECT_EQ(count("O/S Exception Notice"), 1);
    EXPECT_EQ(count("Unknown Command/Setting: after_line"), 1);
    EXPECT_EQ(saved(), 1);
}

}  // namespace
}  // namespace qvtest

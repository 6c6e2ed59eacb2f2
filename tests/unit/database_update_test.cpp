// database_update_test.cpp -- module database updates whose reading and
// signature checks run on a worker: held back, an update keeps later ones
// waiting and the control message from acting; they merge in the order
// they came; the waiting ones are bounded; the writes of qvcl.db are one at
// a time and coalesced; unload copes with a job that has not finished.
#include <string>
#include <vector>

#include "base/background.h"
#include "base/client_state.h"
#include "features/modules/module_db.h"
#include "features/serverlink/control.h"
#include "module_files.h"
#include "release_keys.h"
#include "unit_client.h"

namespace qvtest {
namespace {

using Lines = std::vector<std::string>;

const std::string kMaster2 = "<p> S 2 master.quorvane.net 1716 0\r\n";
std::string module_of(int seed) { return "module " + std::to_string(seed) + std::string(100, static_cast<char>('a' + seed % 26)); }

class DatabaseUpdates : public UnitClient {
  protected:
    ScopedReleaseKey release;

    void TearDown() override {
        qv::set_jobs_held(false);
        UnitClient::TearDown();
    }

    // From here on, jobs wait for finish_jobs.
    void hold() { qv::set_jobs_held(true); }
    // The held jobs finish, and the next periodic pass takes their outcome
    // (and may start the next jobs, held again); how many finished.
    int finish_jobs() {
        const int n = qv::run_held_jobs();
        periodic_pass();
        return n;
    }

    // A control message requiring this client and agent version `agent`,
    // with first key number first_key, and the passes that handle it; the
    // messages the client sent.
    Lines control_requiring(const std::string& agent, const std::string& first_key) {
        host.packets.clear();
        const std::string message = "Cx 1060 " + kOwn + " " + agent + " " + first_key + " 22 33 44 g";
        std::string packet = "QV_P" + le32(qv::client_token()) + message + std::string(1, '\0');
        EXPECT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
        for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
        return sent_messages(host.packets);
    }

    std::string f_line(char kind, int version, int seed) const {
        return signed_database_line(kind, version, module_of(seed), release.keys);
    }
    // A '1' packet as a master sends it, and the passes that handle it.
    void deliver_database(const std::string& text) {
        ASSERT_LE(text.size(), 1400u);
        const std::string key = qv::client_state().request_key;
        std::string packet = "QV_1";
        for (size_t i = 0; i < text.size(); ++i) packet += static_cast<char>(text[i] ^ key[i % key.size()]);
        ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
        for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
        ASSERT_EQ(qv::event_queue().count, 0);
    }
    // The digest A of the record of a version in master 2's list, or "".
    std::string held_digest(char kind, int version) const {
        const qv::ModuleDatabase& db = qv::module_database();
        for (int m = 0; m < db.count; ++m) {
            if (db.entries[m].id != 2) continue;
            const qv::FileList& l = db.entries[m].lists[qv::list_index(kind, 'W')];
            for (int i = 0; i < l.count; ++i)
                if (l.records[i].version == version) return l.records[i].digest_a;
        }
        return "";
    }
    std::string digest_of(char kind, int version, int seed) const {
        return qvpack::describe_module(kind, 'W', version, module_of(seed)).digest_a;
    }
    std::string db_text() const { return read_file(client_dir / "qvcl.db"); }
    // Index of the first console line containing part, or -1.
    int console_index(const std::string& part) const {
        for (size_t i = 0; i < host.console.size(); ++i)
            if (host.console[i].find(part) != std::string::npos) return static_cast<int>(i);
        return -1;
    }
    int console_count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : host.console) n += l.find(part) != std::string::npos;
        return n;
    }
    // Lets every job finish, pass by pass, until no update is pending.
    void finish_all() {
        for (int i = 0; i < 400; ++i) {
            const int ran = qv::run_held_jobs();
            if (ran == 0 && !qv::database_update_pending()) break;
            periodic_pass();
        }
        ASSERT_FALSE(qv::database_update_pending());
    }
};

// Later updates wait for the one in the worker and are merged after it, in
// the order they came: the second update's record of version 5 conflicts
// with the first's, which is already merged by then.
TEST_F(DatabaseUpdates, UpdatesWaitAndMergeInTheOrderTheyCame) {
    start();
    const std::string before = db_text();
    hold();
    deliver_database(kMaster2 + f_line('A', 5, 1));
    deliver_database(kMaster2 + f_line('A', 5, 2) + f_line('A', 6, 3));
    deliver_database(kMaster2 + f_line('A', 7, 4));
    EXPECT_TRUE(qv::database_update_pending());
    EXPECT_EQ(held_digest('A', 5), "") << "merged before its job was done";
    EXPECT_EQ(console_index("Module database updated"), -1);
    EXPECT_EQ(db_text(), before);

    // The first job done: its update merged, its write in flight, the
    // second update in the worker.
    EXPECT_EQ(finish_jobs(), 1);
    EXPECT_EQ(held_digest('A', 5), digest_of('A', 5, 1));
    EXPECT_EQ(held_digest('A', 6), "");
    EXPECT_TRUE(console_index("Module database updated") >= 0);
    EXPECT_EQ(db_text(), before) << "the write is still in flight";
    EXPECT_TRUE(qv::database_update_pending());

    finish_all();
    EXPECT_EQ(held_digest('A', 5), digest_of('A', 5, 1));
    EXPECT_EQ(held_digest('A', 6), digest_of('A', 6, 3));
    EXPECT_EQ(held_digest('A', 7), digest_of('A', 7, 4));
    const int updated = console_index("Module database updated");
    const int refused = console_index("1 of its records refused");
    EXPECT_GE(updated, 0);
    EXPECT_GT(refused, updated) << "the conflict is the second update's, found after the first merged";
    EXPECT_EQ(console_count("refused"), 1);
    const std::string text = db_text();
    EXPECT_NE(text.find(f_line('A', 5, 1)), std::string::npos);
    EXPECT_NE(text.find(f_line('A', 7, 4)), std::string::npos);
    EXPECT_EQ(text.find(f_line('A', 5, 2)), std::string::npos);
}

// The control message waits while an update is pending, as it waits for a
// message transfer: it sends nothing and leaves the key number, and the
// next one after the merge acts.
TEST_F(DatabaseUpdates, ControlMessageWaitsWhileAnUpdateIsPending) {
    start();
    const std::string wanted = std::to_string(kAgentVersion + 1);
    const auto control = [&](const std::string& first_key) { return control_requiring(wanted, first_key); };
    hold();
    deliver_database(kMaster2 + f_line('A', kAgentVersion + 1, 9));
    EXPECT_EQ(control("11"), Lines{});
    EXPECT_NE(qv::control_state().last_first_key, 0u) << "the module steps ran";
    finish_all();
    EXPECT_FALSE(qv::database_update_pending());
    EXPECT_EQ(control("12"), (Lines{"Ew " + wanted + " 0"}));
    EXPECT_EQ(qv::control_state().last_first_key, 0u);
}

// Updates that keep coming hold the module steps back for 20 s at most:
// after that a control message goes on although an update is pending.
TEST_F(DatabaseUpdates, EndlessUpdatesHoldTheModulesBackTwentySecondsAtMost) {
    start();
    const std::string wanted = std::to_string(kAgentVersion + 1);
    const auto control = [&](const std::string& first_key) { return control_requiring(wanted, first_key); };
    deliver_database(kMaster2 + f_line('A', kAgentVersion + 1, 9));
    ASSERT_FALSE(qv::database_update_pending());
    hold();
    deliver_database(kMaster2 + f_line('S', 1, 1));
    EXPECT_EQ(control("11"), Lines{});
    g_now += 19000;
    EXPECT_EQ(control("12"), Lines{});
    g_now += 1500;
    ASSERT_TRUE(qv::database_update_pending());
    EXPECT_EQ(control("13"), (Lines{"Ew " + wanted + " 0"}));
    finish_all();
    EXPECT_FALSE(qv::database_update_pending());
    // The wait starts afresh with the next pending update.
    hold();
    deliver_database(kMaster2 + f_line('S', 2, 2));
    EXPECT_EQ(control("14"), Lines{});
    finish_all();
}

// At most 256 updates wait (and 8 MiB of text); one more is refused with
// one line, and every one that waited is merged, in order.
TEST_F(DatabaseUpdates, WaitingUpdatesAreBoundedAndARefusalPrintsOneLine) {
    start();
    hold();
    // One in the worker, 256 waiting, the 258th refused: versions 1 to 257
    // go in, and the list keeps the eight highest of them.
    for (int v = 1; v <= 258; ++v) {
        std::string text = kMaster2 + f_line('S', v, v);
        qv::ApplyDatabaseUpdate(&host.ctx, text.data(), text.size() + 1, qv::NoticeRule::Always, "qvcl.db");
    }
    EXPECT_EQ(console_count("Module database update refused: 256 updates are already waiting"), 1);
    EXPECT_EQ(host.console.size(), 1u);
    finish_all();
    EXPECT_EQ(console_count("Module database updated"), 257);
    for (int v = 250; v <= 257; ++v) EXPECT_EQ(held_digest('S', v), digest_of('S', v, v)) << v;
    EXPECT_EQ(held_digest('S', 258), "");
    EXPECT_EQ(held_digest('S', 249), "");

    // The bytes: two texts of 5 MiB cannot wait together.
    host.console.clear();
    std::string big = kMaster2 + f_line('S', 70, 70) + std::string(5u << 20, ' ');
    for (int i = 0; i < 3; ++i)
        qv::ApplyDatabaseUpdate(&host.ctx, big.data(), big.size() + 1, qv::NoticeRule::Always, "qvcl.db");
    EXPECT_EQ(console_count("Module database update refused: 1 updates are already waiting"), 1);
    finish_all();
    EXPECT_EQ(console_count("Module database updated"), 2);
}

// One write of qvcl.db is in flight at a time; the changes made meanwhile
// are written by one more write after it, with the database as it then is.
// The file is the old one, whole, until a write is done.
TEST_F(DatabaseUpdates, WritesInFlightAreCoalesced) {
    start();
    const std::string before = db_text();
    hold();
    qv::ModuleDatabase& db = qv::module_database_mut();
    db.entries[0].query_counter = 7;
    qv::write_client_database("qvcl.db");
    for (int counter = 8; counter <= 10; ++counter) {
        db.entries[0].query_counter = counter;
        qv::write_client_database("qvcl.db");
    }
    EXPECT_EQ(db_text(), before);
    EXPECT_EQ(qv::run_held_jobs(), 1) << "one write in flight";
    EXPECT_NE(db_text().find(" 1716 7\r\n"), std::string::npos) << db_text();
    periodic_pass();
    EXPECT_EQ(qv::run_held_jobs(), 1) << "the three changes meanwhile: one write";
    EXPECT_NE(db_text().find(" 1716 10\r\n"), std::string::npos) << db_text();
    periodic_pass();
    EXPECT_EQ(qv::run_held_jobs(), 0);
    EXPECT_FALSE(fs::exists(client_dir / "qvcl.db.tmp"));
}

// Unload while a job runs: the job keeps its own buffers and may finish
// after unload; its outcome is not merged into the next start's database.
// A write that finished before unload, with a change after it, leaves the
// last change in the file.
TEST_F(DatabaseUpdates, UnloadDuringAJob) {
    start();
    hold();
    deliver_database(kMaster2 + f_line('A', 5, 1));
    ASSERT_TRUE(qv::database_update_pending());
    qv::unload_client();
    EXPECT_EQ(qv::run_held_jobs(), 1);  // it finishes after unload

    start();
    deliver_database(kMaster2 + f_line('A', 6, 2));
    EXPECT_EQ(finish_jobs(), 1);
    EXPECT_EQ(held_digest('A', 5), "") << "the job of before the unload was merged";
    EXPECT_EQ(held_digest('A', 6), digest_of('A', 6, 2));
    EXPECT_EQ(console_count("Module database updated"), 1);

    // A change while its write is in flight; the write done before unload:
    // unload writes the change.
    qv::module_database_mut().entries[0].query_counter = 42;
    qv::write_client_database("qvcl.db");
    EXPECT_EQ(qv::run_held_jobs(), 1);
    qv::unload_client();
    const std::string text = db_text();
    EXPECT_NE(text.find(" 1716 42\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(f_line('A', 6, 2)), std::string::npos);
}

}  // namespace
}  // namespace qvtest

// unit_client.h -- the client linked into the test program, hosted by the
// host kit, with a controlled clock and a fresh temporary client directory
// per test.  Every test starts from the library's load-time state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_packets.h"
#include "client_version.h"
#include "top/frame_pass.h"
#include "top/periodic.h"
#include "top/startup.h"
#include "fake_names.h"
#include "fake_screen.h"
#include "hostkit/host_kit.h"
#include "base/background.h"
#include "features/modules/outcome.h"
#include "base/platform/platform.h"
#include "quorvane/host.h"
#include "test_files.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);
extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

namespace qv {

// A failed expectation names the outcome rather than showing its byte.
inline void PrintTo(Outcome o, std::ostream* os) {
    switch (o) {
        case Outcome::done: *os << "done"; return;
        case Outcome::nothing_to_do: *os << "nothing_to_do"; return;
        case Outcome::missing: *os << "missing"; return;
        case Outcome::not_listed: *os << "not_listed"; return;
        case Outcome::refused: *os << "refused"; return;
        case Outcome::failed: *os << "failed"; return;
        case Outcome::pending: *os << "pending"; return;
    }
    *os << "outcome " << static_cast<int>(o);
}

}  // namespace qv

namespace qvtest {

namespace fs = std::filesystem;

// The test clock: the client reads it through the platform seam.
inline uint32_t g_now = 1000;
inline uint32_t test_ticks() { return g_now; }

class UnitClient : public ::testing::Test {
  protected:
    fs::path home;
    fs::path client_dir;
    qvhost::FakeHost host;
    // No game window in front unless a test installs a screen of its own:
    // the start-up capture never reaches the real display.
    FakeScreen no_screen;

    void SetUp() override {
        home = fs::temp_directory_path() / ("qvunit-" + unique_suffix());
        fs::remove_all(home);
        client_dir = home / "qv";
        fs::create_directories(client_dir);
        qv::unload_client();
        g_now = 1000;
        qv::plat::set_tick_source(test_ticks);
        // Work the client hands to a worker thread is done by the time the
        // call that started it returns: what a quiet machine does, with no
        // thread to wait for.
        qv::set_jobs_inline(true);
        // Names resolve from the test's own table, never the network.
        fake_names_clear();
        qv::plat::set_name_lookup(fake_lookup);
        no_screen.has_window = false;
        install_fake_screen(&no_screen);
        qvhost::init_host(host, "", client_style(home).c_str(), client_style(client_dir).c_str());
    }

    void TearDown() override {
        qv::unload_client();
        qv::plat::set_tick_source(nullptr);
        qv::set_jobs_inline(false);
        qv::plat::set_name_lookup(nullptr);
        install_fake_screen(nullptr);
        qvhost::set_current_host(nullptr);
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Writes qvclgame.cfg with cl_quorvane set to value.
    void game_settings(const char* value) { write_file(client_dir / "qvclgame.cfg", std::string("cl_quorvane ") + value + "\r\n"); }

    // Enables the client and runs start-up; the console is cleared after it.
    void start(bool clear_console = true) {
        game_settings("1");
        ca();
        if (clear_console) host.console.clear();
    }

    int32_t call(int32_t code, int32_t arg = 0, char* text = nullptr, int32_t retries = 0) {
        return cb(&host.ctx, code, arg, text, retries);
    }
    int32_t queue_command(const std::string& line) {
        std::string copy = line;
        return cb(&host.ctx, QV_EVENT_COMMAND, static_cast<int32_t>(copy.size()), copy.data(), 0);
    }
    int32_t ca(int32_t budget = 0) { return ::ca(&host.ctx, budget); }

    // Queues one console line, runs the pass that handles it and returns the
    // console lines it printed.
    std::vector<std::string> run(const std::string& line) {
        host.console.clear();
        queue_command(line);
        ca();
        return host.console;
    }

    // One frame pass, well after the previous one.
    void frame() {
        g_now += 100;
        ca();
    }
    // A 'P' packet for this client as the host hands it over, and the
    // passes that handle it.
    void deliver(const std::string& message) {
        std::string packet = "QV_P" + le32(qv::client_token()) + message + std::string(1, '\0');
        ASSERT_EQ(call(QV_EVENT_PACKET, static_cast<int32_t>(packet.size()), packet.data(), 0), 0);
        for (int i = 0; i < 2 && qv::event_queue().count > 0; ++i) frame();
        EXPECT_EQ(qv::event_queue().count, 0);
    }
    // Frame passes up to and including the next periodic one.
    void periodic_pass() {
        const uint32_t before = qv::periodic_state().pass_counter;
        for (int i = 0; i < 2 && qv::periodic_state().pass_counter == before; ++i) frame();
        EXPECT_EQ(qv::periodic_state().pass_counter, before + 1);
    }

    bool console_has(const std::string& line) const {
        for (const auto& l : host.console)
            if (l == line) return true;
        return false;
    }
};

}  // namespace qvtest

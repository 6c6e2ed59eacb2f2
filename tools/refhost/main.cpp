// refhost/main.cpp -- qvhost-ref, the reference host program: loads the
// client library, gives it a game context with a few sample cvars and key
// bindings, runs frames at about 100 a second and turns standard input lines
// into console commands.
//
//   qvhost-ref --lib PATH [--home DIR] [--base DIR] [--frames-after-eof N]
//
// Lines read from standard input:
//   /quit             leave at once
//   /complete TEXT    ask the client to complete TEXT and print the result
//   anything else     handed to the client as a console command
// After the end of input the host runs N more frames (default 50) so queued
// work can finish, then exits 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hostkit/host_kit.h"

namespace {

constexpr int32_t kFrameBudgetMs = 10;
constexpr auto kFrameInterval = std::chrono::milliseconds(10);
constexpr size_t kCompleteBufferSize = 1024;

struct Options {
    const char* lib = nullptr;
    std::string home;
    std::string base;
    long frames_after_eof = 50;
};

// ---- standard input -----------------------------------------------------------

// Lines from the reader thread, taken by the frame loop.  Shared ownership:
// the reader may still sit in a blocking read when main returns.
struct LineQueue {
    std::mutex lock;
    std::deque<std::string> lines;
    bool eof = false;
};

void read_lines(std::shared_ptr<LineQueue> queue) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->lines.push_back(line);
    }
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->eof = true;
}

// Moves everything queued so far into out; returns whether input has ended.
bool take_lines(LineQueue& queue, std::deque<std::string>& out) {
    std::lock_guard<std::mutex> guard(queue.lock);
    while (!queue.lines.empty()) {
        out.push_back(std::move(queue.lines.front()));
        queue.lines.pop_front();
    }
    return queue.eof;
}

// ---- console output -------------------------------------------------------------

// Each client line as "prefix: text", one line each, flushed at once so a
// pipe reader sees it while the host runs.
void echo_line(void*, const char* prefix, const char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    std::printf("%s: %.*s\n", prefix[0] ? prefix : "client", static_cast<int>(n), text);
    std::fflush(stdout);
}

void host_line(const char* label, const char* text) {
    std::printf("qvhost-ref: %s%s\n", label, text);
    std::fflush(stdout);
}

// ---- sample game ------------------------------------------------------------------

// Enough of a game for the inspection commands to have something to show.
void fill_sample_tables(qvhost::FakeHost& host) {
    qvhost::add_cvar(host, "name", "Player");
    qvhost::add_cvar(host, "version", "Quorvane Reference Host 1.0 i386");
    qvhost::add_cvar(host, "sensitivity", "7", 1, false, true);
    qvhost::add_cvar(host, "r_gamma", "1.2", 1, false, true);
    qvhost::add_cvar(host, "cg_fov", "90", 1);
    qvhost::add_cvar(host, "rate", "25000", 3);
    qvhost::add_cvar(host, "my_crosshair_colour", "3", 128, true, true);

    qvhost::add_key(host, 9, "TAB", "+scores");
    qvhost::add_key(host, 96, "`", "toggleconsole");
    qvhost::add_key(host, 97, "a", "+moveleft");
    qvhost::add_key(host, 100, "d", "+moveright");
    qvhost::add_key(host, 115, "s", "+back");
    qvhost::add_key(host, 119, "w", "+forward");
    qvhost::add_key(host, 145, "F1", "vote yes");
    qvhost::add_key(host, 146, "F2", "vote no");
    qvhost::add_key(host, 178, "MOUSE1", "+attack");
    qvhost::add_key(host, 179, "MOUSE2", "+zoom");
}

// ---- running the client -----------------------------------------------------------

void report_error(const char* where, int32_t result, int32_t& last_reported) {
    if (result == 0 || result == last_reported) return;
    last_reported = result;
    char line[320];
    std::snprintf(line, sizeof line, "%s returned \"%s\"", where, qvhost::result_text(result));
    host_line("", line);
}

// One line of input; false for /quit.
bool handle_line(const qvhost::LoadedClient& client, qvhost::FakeHost& host, const std::string& line,
                 int32_t& last_error) {
    if (line.empty()) return true;
    if (line == "/quit") return false;

    static const char kComplete[] = "/complete ";
    if (line.compare(0, sizeof kComplete - 1, kComplete) == 0) {
        char buffer[kCompleteBufferSize] = {};
        std::snprintf(buffer, sizeof buffer, "%s", line.c_str() + sizeof kComplete - 1);
        client.cb(&host.ctx, QV_CALL_COMPLETE, 0, buffer, 0);
        host_line("complete: ", buffer);
        return true;
    }

    // The client copies the text when it queues the event; it may still
    // tokenise in place, so it gets a writable copy.
    std::string text = line;
    int32_t result = client.cb(&host.ctx, QV_EVENT_COMMAND, static_cast<int32_t>(text.size()), text.data(), 0);
    report_error("cb", result, last_error);
    return true;
}

void print_usage() {
    std::fprintf(stderr, "usage: qvhost-ref --lib PATH [--home DIR] [--base DIR] [--frames-after-eof N]\n");
}

bool parse_options(int argc, char** argv, Options& opt) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return false;
        if (!value) {
            std::fprintf(stderr, "qvhost-ref: %s needs a value\n", arg);
            return false;
        }
        if (std::strcmp(arg, "--lib") == 0) {
            opt.lib = value;
        } else if (std::strcmp(arg, "--home") == 0) {
            opt.home = value;
        } else if (std::strcmp(arg, "--base") == 0) {
            opt.base = value;
        } else if (std::strcmp(arg, "--frames-after-eof") == 0) {
            char* end = nullptr;
            opt.frames_after_eof = std::strtol(value, &end, 10);
            if (end == value || *end != '\0' || opt.frames_after_eof < 0) {
                std::fprintf(stderr, "qvhost-ref: bad frame count %s\n", value);
                return false;
            }
        } else {
            std::fprintf(stderr, "qvhost-ref: unknown option %s\n", arg);
            return false;
        }
        ++i;
    }
    if (!opt.lib) {
        std::fprintf(stderr, "qvhost-ref: --lib is required\n");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (!parse_options(argc, argv, opt)) {
        print_usage();
        return 2;
    }
    std::error_code ec;
    if (opt.base.empty()) opt.base = std::filesystem::current_path(ec).string();
    if (opt.home.empty()) opt.home = opt.base;

    qvhost::LoadedClient client = qvhost::load_client(opt.lib);
    if (!qvhost::is_loaded(client)) {
        std::fprintf(stderr, "qvhost-ref: cannot load the client: %s\n", client.error);
        return 1;
    }

    // The context points into host, so host lives for the whole run.
    qvhost::FakeHost host;
    qvhost::init_host(host, opt.base.c_str(), opt.home.c_str(), nullptr);
    fill_sample_tables(host);
    host.hooks.on_print = &echo_line;

    int32_t version = client.cb(&host.ctx, QV_CALL_VERSION, 0, nullptr, 0);
    std::printf("qvhost-ref: loaded %s (client version %d.%03d)\n", opt.lib, version / 1000, version % 1000);
    std::printf("qvhost-ref: base %s, home %s\n", host.ctx.base_path, host.ctx.home_path);
    std::fflush(stdout);

    auto queue = std::make_shared<LineQueue>();
    std::thread(read_lines, queue).detach();

    std::deque<std::string> pending;
    int32_t last_error = 0;
    long frames_left = -1;  // counts down once input has ended
    bool running = true;
    while (running) {
        bool eof = take_lines(*queue, pending);
        while (running && !pending.empty()) {
            running = handle_line(client, host, pending.front(), last_error);
            pending.pop_front();
        }
        if (!running) break;
        if (eof && frames_left < 0) frames_left = opt.frames_after_eof;
        if (frames_left == 0) break;

        report_error("ca", client.ca(&host.ctx, kFrameBudgetMs), last_error);
        if (frames_left > 0) --frames_left;
        std::this_thread::sleep_for(kFrameInterval);
    }

    // No unload: the client has no shutdown call and its worker threads may
    // still be running; the process exit takes everything down together.
    std::printf("qvhost-ref: done\n");
    std::fflush(stdout);
    return 0;
}

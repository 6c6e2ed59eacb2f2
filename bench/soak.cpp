// bench/soak.cpp -- qv_soak, a long session of random valid traffic between
// the reference server's component and the client, so that a leak or a slow
// path shows as a figure.  Not a test: run by hand (the test runs run it for
// a second, so that a session that breaks fails them).
//
//   qv_soak [--seconds N] [--report S] [--seed N]
//
// The client is linked in and hosted by the host kit with a 320x240 game
// window and a controlled clock (10 ms of game time per frame, frames as
// fast as the machine runs them).  The server side is the reference
// server's session, rule batches and screenshot receiver, in the same
// process: it answers the client's token announcement with its control
// message, then sends at random texts, value queries, listings, name
// requests, challenges (whose answers it checks), file queries, screenshot
// requests (every upload reassembled, its MD5 checked and saved) and
// rule batches (answering the client's acknowledgements), and now and then
// the player moves to another server.  Every S seconds of wall time (and at
// the end) it prints frames, packets each way, screenshots saved, the
// slowest `ca` so far, the frames whose `ca` took more than 1 ms, and the
// heap in use (client, host kit and server together).
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/platform/platform.h"
#include "fake_screen.h"
#include "hostkit/host_kit.h"
#include "server/client_messages.h"
#include "server/cvar_rules.h"
#include "server/screenshot_receiver.h"
#include "server/server_messages.h"
#include "server/session.h"
#include "features/screenshots/image.h"
#include "features/screenshots/jobs.h"
#include "top/startup.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);
extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameMs = 10;     // game time per frame
constexpr int32_t kBudgetMs = 10;     // the host's budget per `ca`
constexpr double kSlowCaMs = 1.0;     // a `ca` above this is counted as slow

uint32_t g_now = 1000;
uint32_t soak_ticks() { return g_now; }

struct Figures {
    uint64_t frames = 0;
    uint64_t to_client = 0;
    uint64_t from_client = 0;
    uint64_t rejected = 0;        // client packets the server could not check
    uint64_t shots_requested = 0;
    uint64_t shots_saved = 0;
    uint64_t shots_bad_digest = 0;  // complete, but the MD5 did not match
    uint64_t shots_abandoned = 0;   // given up or not saved
    uint64_t challenges = 0;
    uint64_t wrong_answers = 0;
    uint64_t batches = 0;
    uint64_t servers = 0;
    uint64_t slow_ca = 0;
    uint64_t slow_with_shot = 0;  // slow frames in which a screenshot stage ran
    double slowest_ca_ms = 0;     // wall time
    double slowest_cpu_ms = 0;    // the thread's processor time
    uint64_t slowest_frame = 0;
};

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Soak {
    qvhost::FakeHost host;
    qvtest::FakeScreen screen;
    qvsrv::Session session{};
    qvsrv::ShotReceiver receiver{};
    qvsrv::CvarRules rules{};
    std::mt19937 rng;
    Figures f;
    fs::path home;
    int server_serial = 0;

    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }

    void deliver(const qvsrv::Message& m) {
        qvsrv::Packet p;
        qvsrv::session_frame(session, m, p);
        cb(&host.ctx, QV_EVENT_PACKET, p.length, reinterpret_cast<char*>(p.bytes), 0);
        ++f.to_client;
    }

    // A new game server: the host reports its address, the server starts a
    // session and greets the client, which answers with its token.
    void new_server() {
        ++server_serial;
        ++f.servers;
        char address[32];
        std::snprintf(address, sizeof address, "127.0.0.%d:27960", 1 + server_serial % 200);
        host.server_address = address;
        qvsrv::ControlFields c{};
        std::strcpy(c.tag, "soak");
        c.server_version = 1100;
        c.client_version = QV_CLIENT_VERSION;
        for (uint32_t& k : c.keys) k = rng();
        qvsrv::session_start(session, address, c);
        qvsrv::Message m;
        qvsrv::build_text(m, "Welcome to the soak server");
        deliver(m);
    }

    void send_rule_batch() {
        std::string text;
        const int n = 1 + static_cast<int>(pick(qvsrv::kMaxRules));
        static const char* const kNames[] = {"rate", "r_gamma", "name", "cl_maxpackets", "version", "snaps"};
        for (int i = 0; i < n; ++i) {
            const char* name = kNames[pick(6)];
            char line[128];
            switch (pick(4)) {
                case 0: std::snprintf(line, sizeof line, "%d %s in %u %u\n", i, name, pick(100), 100 + pick(50000)); break;
                case 1: std::snprintf(line, sizeof line, "%d %s out %u %u\n", i, name, pick(10), 10 + pick(10)); break;
                case 2: std::snprintf(line, sizeof line, "%d %s include %c\n", i, name, 'A' + pick(26)); break;
                default: std::snprintf(line, sizeof line, "%d %s exclude BAD%u\n", i, name, pick(9)); break;
            }
            text += line;
        }
        qvsrv::RuleFileReport report{};
        qvsrv::read_rules_text(text.data(), text.size(), rules, report);
        qvsrv::RuleSend send = qvsrv::rule_batch_begin(session.rules, rules, g_now);
        qvsrv::Message m;
        while (qvsrv::next_rule_message(rules, send, m)) deliver(m);
        ++f.batches;
    }

    void random_message() {
        static const char* const kVars[] = {"rate", "r_gamma", "name", "my var", "sv_password", "nosuchvar"};
        qvsrv::Message m;
        switch (pick(12)) {
            case 0: qvsrv::build_text(m, "A message from the server"); break;
            case 1: qvsrv::build_value_query(m, kVars[pick(6)], pick(2) == 0); break;
            case 2: qvsrv::build_bind_listing(m, pick(2) ? "move" : ""); break;
            case 3: qvsrv::build_cvar_listing(m, pick(2) ? "r_" : "a"); break;
            case 4: pick(2) ? qvsrv::build_user_cvar_listing(m) : qvsrv::build_changed_cvar_listing(m); break;
            case 5: qvsrv::build_name_request(m); break;
            case 6: {
                const uint32_t x = rng(), y = rng();
                qvsrv::build_challenge(m, x, y, "soak", pick(2) == 0);
                qvsrv::session_note_challenge(session, x, y);
                ++f.challenges;
                break;
            }
            case 7: qvsrv::build_file_query(m, pick(2) ? "qvcl.cfg" : "nosuchfile.dat"); break;
            case 8:
            case 9: {
                const uint32_t w = 16 + pick(305), h = 16 + pick(225);
                const qvsrv::ShotOptions options{5, {static_cast<int32_t>(w), static_cast<int32_t>(h),
                                                     static_cast<int32_t>(pick(101)), static_cast<int32_t>(pick(101)),
                                                     static_cast<int32_t>(1 + pick(3))}};
                qvsrv::shot_new_request(receiver, session.keyed_numbers[2], pick(3), options, g_now, m);
                ++f.shots_requested;
                break;
            }
            case 10: send_rule_batch(); return;
            default:
                if (pick(20) == 0) {
                    new_server();
                    return;
                }
                qvsrv::build_text(m, "Nothing much");
                break;
        }
        deliver(m);
    }

    void take_shot_outcome(const qvsrv::ShotOutcome& out) {
        if (out.reply) deliver(out.message);
        if (out.event == qvsrv::ShotEvent::saved) {
            ++f.shots_saved;
            std::error_code ec;
            fs::remove(out.path, ec);  // verified; the disk need not fill up
        }
        if (out.event == qvsrv::ShotEvent::bad_digest) ++f.shots_bad_digest;
        if (out.event == qvsrv::ShotEvent::not_saved || out.event == qvsrv::ShotEvent::abandoned) ++f.shots_abandoned;
    }

    // What the client sent this frame, as the server takes it.
    void server_receives() {
        for (const std::string& bytes : host.packets) {
            ++f.from_client;
            std::vector<uint8_t> exact(bytes.begin(), bytes.end());
            qvsrv::ClientPacket packet;
            if (qvsrv::session_receive(session, exact.data(), static_cast<int32_t>(exact.size()), packet) !=
                qvsrv::PacketError::ok) {
                ++f.rejected;
                continue;
            }
            const qvsrv::Message& msg = packet.message;
            if (qvsrv::is_screenshot_message(msg)) {
                qvsrv::ShotOutcome out;
                qvsrv::shot_take_message(receiver, msg, g_now, session.address, "soak", out);
                take_shot_outcome(out);
                continue;
            }
            qvsrv::ClientMessage cm;
            if (!qvsrv::decode_client_message(msg.bytes, msg.length, cm)) continue;
            if (cm.kind == qvsrv::ClientKind::announcement) {
                if (qvsrv::session_take_announcement(session, cm) || !session.control_sent) {
                    qvsrv::Message m;
                    qvsrv::session_build_control(session, m);
                    deliver(m);
                }
            } else if (cm.kind == qvsrv::ClientKind::challenge_answer) {
                uint32_t expected = 0;
                if (qvsrv::session_check_challenge(session, cm.answer, &expected) != 1) ++f.wrong_answers;
            } else if (cm.kind == qvsrv::ClientKind::rule_acknowledgement) {
                qvsrv::RuleSend send;
                if (qvsrv::rule_batch_answer(session.rules, rules, cm.counted, g_now, &send)) {
                    qvsrv::Message m;
                    while (qvsrv::next_rule_message(rules, send, m)) deliver(m);
                }
            }
        }
        host.packets.clear();
        qvsrv::ShotOutcome out;
        while (qvsrv::shot_poll(receiver, g_now, out)) take_shot_outcome(out);
    }

    void frame() {
        g_now += kFrameMs;
        int32_t stages[qv::kTaskSlots];
        for (int i = 0; i < qv::kTaskSlots; ++i) stages[i] = qv::screenshot_slot(i).stage;
        const double cpu_start = thread_cpu_ms();
        const auto start = Clock::now();
        ca(&host.ctx, kBudgetMs);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double cpu = thread_cpu_ms() - cpu_start;
        ++f.frames;
        if (ms > kSlowCaMs) {
            ++f.slow_ca;
            bool shot = false;
            for (int i = 0; i < qv::kTaskSlots; ++i) shot = shot || stages[i] != qv::screenshot_slot(i).stage;
            f.slow_with_shot += shot;
        }
        if (cpu > f.slowest_cpu_ms) f.slowest_cpu_ms = cpu;
        if (ms > f.slowest_ca_ms) {
            f.slowest_ca_ms = ms;
            f.slowest_frame = f.frames;
        }
        server_receives();
        host.console.clear();
        host.queries.clear();
        host.host_calls.clear();
        host.datagrams.clear();
        host.notifies.clear();
    }
};

// glibc's count of bytes in use; a sanitizer build has its own allocator and
// reads 0 here.
size_t heap_in_use() { return mallinfo2().uordblks; }

void report(const Soak& s, double seconds) {
    const Figures& f = s.f;
    std::printf("%7.0f s  frames %10llu  to client %8llu  from client %9llu  shots %6llu/%llu (bad MD5 %llu, abandoned %llu)  "
                "slowest ca %6.3f ms (cpu %6.3f, frame %llu)  ca > 1 ms %llu (%llu in a screenshot stage)  "
                "heap %7.1f KiB\n",
                seconds, static_cast<unsigned long long>(f.frames), static_cast<unsigned long long>(f.to_client),
                static_cast<unsigned long long>(f.from_client), static_cast<unsigned long long>(f.shots_saved),
                static_cast<unsigned long long>(f.shots_requested), static_cast<unsigned long long>(f.shots_bad_digest),
                static_cast<unsigned long long>(f.shots_abandoned),
                f.slowest_ca_ms, f.slowest_cpu_ms, static_cast<unsigned long long>(f.slowest_frame),
                static_cast<unsigned long long>(f.slow_ca), static_cast<unsigned long long>(f.slow_with_shot), static_cast<double>(heap_in_use()) / 1024.0);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 600, every = 60;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--report")) every = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seed")) seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        else {
            std::fprintf(stderr, "usage: qv_soak [--seconds N] [--report S] [--seed N]\n");
            return 2;
        }
    }

    static Soak s;  // large records: not on the stack
    s.rng.seed(seed);
    s.home = fs::temp_directory_path() / ("qvsoak-" + std::to_string(seed) + "-" + std::to_string(std::time(nullptr)));
    const fs::path dir = s.home / "qv";
    fs::create_directories(dir);
    {
        std::FILE* game = std::fopen((dir / "qvclgame.cfg").string().c_str(), "wb");
        if (!game) return 1;
        std::fputs("cl_quorvane 1\r\n", game);
        std::fclose(game);
    }
    auto backslashed = [](std::string p) {
        for (char& c : p)
            if (c == '/') c = '\\';
        return p + "\\";
    };
    qv::plat::set_tick_source(soak_ticks);
    s.screen.set_surface(320, 240, 32);
    s.screen.fill_coordinates();
    s.screen.normal = qv::plat::ScreenRect{0, 0, 320, 240};
    qvtest::install_fake_screen(&s.screen);
    qvhost::init_host(s.host, "", backslashed(s.home.string()).c_str(), backslashed(dir.string()).c_str());
    qvhost::add_cvar(s.host, "version", "Quorvane Soak Host 1.0");
    qvhost::add_cvar(s.host, "rate", "25000", 0, false, true);
    qvhost::add_cvar(s.host, "r_gamma", "1.2");
    qvhost::add_cvar(s.host, "name", "Soak^7Player");
    qvhost::add_cvar(s.host, "cl_maxpackets", "30", 0, true);
    qvhost::add_cvar(s.host, "my var", "a b", 0, true);
    qvhost::add_cvar(s.host, "sv_password", "secret");
    qvhost::add_key(s.host, 32, "SPACE", "+moveup");
    qvhost::add_key(s.host, 9, "TAB", "+scores");
    qvsrv::shot_receiver_start(s.receiver, (s.home / "shots").string().c_str(), 100);

    std::printf("qv_soak: %.0f s, seed %u, %u ms of game time per frame, report every %.0f s\n", seconds, seed,
                kFrameMs, every);
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    s.frame();  // start-up
    s.new_server();
    double next_report = every;
    while (elapsed() < seconds) {
        // About one server message every 20 frames (200 ms of game time).
        if (s.pick(20) == 0) s.random_message();
        s.frame();
        if ((s.f.frames & 1023) == 0 && elapsed() >= next_report) {
            report(s, elapsed());
            next_report += every;
        }
    }
    report(s, elapsed());
    std::printf("qv_soak: %llu servers, %llu rule batches, %llu challenges (%llu wrong answers), %llu client packets "
                "rejected\n",
                static_cast<unsigned long long>(s.f.servers), static_cast<unsigned long long>(s.f.batches),
                static_cast<unsigned long long>(s.f.challenges), static_cast<unsigned long long>(s.f.wrong_answers),
                static_cast<unsigned long long>(s.f.rejected));

    qvsrv::shot_receiver_release(s.receiver);
    qv::unload_client();
    qvtest::install_fake_screen(nullptr);
    qv::plat::set_tick_source(nullptr);
    std::error_code ec;
    fs::remove_all(s.home, ec);
    return 0;
}

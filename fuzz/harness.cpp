// fuzz/harness.cpp -- the shared set-up of the fuzz drivers: host kit, clock,
// screen, client directory and session helpers.
#include "harness.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/background.h"
#include "base/platform/platform.h"
#include "fake_screen.h"
#include "features/modules/resolver.h"
#include "features/serverlink/channel.h"
#include "protocol/codec.h"
#include "top/frame_pass.h"
#include "top/startup.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);
extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

namespace qvfuzz {

namespace fs = std::filesystem;

namespace {

uint32_t g_now = 1000;
uint32_t fuzz_ticks() { return g_now; }

// Names never reach the network: a dotted name does not resolve (the
// client then keeps the name itself as the address), at once, the same way
// in every run.  Numeric addresses and names without a dot need no lookup.
bool no_lookup(const char*, char (&)[16]) { return false; }

struct Process {
    qvhost::FakeHost host;
    qvtest::FakeScreen screen;
    std::string home;       // the game's home directory
    std::string dir;        // the client directory below it
    std::string home_ctx;   // both as the host hands them over
    std::string dir_ctx;

    Process() {
        home = (fs::temp_directory_path() / ("qvfuzz-" + std::to_string(getpid()))).string();
        dir = home + "/qv";
        fs::create_directories(dir);
        home_ctx = backslashed(home);
        dir_ctx = backslashed(dir);
        // A small game window in front, so screenshot requests go all the
        // way through capture, encoding and upload.
        screen.set_surface(64, 32, 32);
        screen.fill_coordinates();
        screen.normal = qv::plat::ScreenRect{0, 0, 64, 32};
    }
    ~Process() {
        // The client lets go of what it holds (a capture still open on the
        // fake screen, the host's context) while both are still here; the
        // library's own unload at exit then finds nothing left to release.
        qv::unload_client();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    static std::string backslashed(std::string s) {
        for (char& c : s)
            if (c == '/') c = '\\';
        if (s.empty() || s.back() != '\\') s += '\\';
        return s;
    }
};

Process& process() {
    static Process p;
    return p;
}

// With QV_FUZZ_ECHO set, a replayed input shows what the client printed
// and how much it sent.
void echo_print(void*, const char* prefix, const char* text) { std::fprintf(stderr, "[%s] %s\n", prefix, text); }
void echo_send(void*, const void* bytes, int32_t length) {
    const char* b = static_cast<const char*>(bytes);
    std::fprintf(stderr, "<send %d bytes: %.4s...>\n", static_cast<int>(length), length >= 4 ? b : "");
}

void fill_tables(qvhost::FakeHost& h) {
    qvhost::add_cvar(h, "version", "Quorvane Fuzz Host 1.0");
    qvhost::add_cvar(h, "name", "Player^7One", 0, false, true);
    qvhost::add_cvar(h, "rate", "25000", 1);
    qvhost::add_cvar(h, "r_gamma", "1.2", 0, false, true);
    qvhost::add_cvar(h, "cl_maxpackets", "\"30\"");
    qvhost::add_cvar(h, "my var", "a b c", 0, true);
    qvhost::add_cvar(h, "sv_password", "secret");
    qvhost::add_key(h, 9, "TAB", "+scores");
    qvhost::add_key(h, 32, "SPACE", "+moveup");
    qvhost::add_key(h, 102, "f", "qv_GetSs");
    qvhost::add_default_answer(h, 104, 1, "");
    qvhost::add_default_answer(h, 113, 0, "host answer");
    qvhost::add_default_answer(h, 112, 0, "host state");
}

}  // namespace

qvhost::FakeHost& host() { return process().host; }
uint32_t now() { return g_now; }
void advance(uint32_t ms) { g_now += ms; }
const std::string& client_dir() { return process().dir; }

void begin_input(bool start_client) {
    Process& p = process();
    qv::unload_client();
    g_now = 1000;
    qv::plat::set_tick_source(fuzz_ticks);
    // Work for a worker thread is done by the time the call that started
    // it returns, so that an input's outcome does not hang on scheduling.
    qv::set_jobs_inline(true);
    qv::plat::set_name_lookup(no_lookup);
    qvtest::install_fake_screen(&p.screen);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(p.home, ec)) fs::remove_all(entry.path(), ec);
    fs::create_directories(p.dir, ec);
    qvhost::reset_host(p.host);
    p.host.hooks = qvhost::HostHooks{};
    if (std::getenv("QV_FUZZ_ECHO")) {
        p.host.hooks.on_print = echo_print;
        p.host.hooks.on_send = echo_send;
    }
    qvhost::init_host(p.host, "", p.home_ctx.c_str(), p.dir_ctx.c_str());
    fill_tables(p.host);
    write_client_file("qvclgame.cfg", "cl_quorvane 1\r\n");
    // The warm-up capture of start-up would cost every input a full
    // capture: the window comes to the front only once the client runs.
    p.screen.has_window = false;
    if (start_client) {
        ca(&p.host.ctx, 0);
        qvhost::reset_records(p.host);
        p.screen.has_window = true;
    }
}

void end_input() { qv::resolver_reset(); }

void write_client_file(const char* name, std::string_view bytes) {
    std::ofstream out(process().dir + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void frame() {
    process().screen.has_window = true;
    g_now += 100;
    ca(&host().ctx, 0);
    // What the client printed and sent is not needed: keep the records small.
    if (host().console.size() > 4096 || host().packets.size() > 4096) qvhost::reset_records(host());
}

void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
}

void command(std::string_view line) {
    std::string copy(line);
    cb(&host().ctx, QV_EVENT_COMMAND, static_cast<int32_t>(copy.size()), copy.data(), 0);
}

void packet(std::string_view bytes) {
    std::string copy(bytes);
    cb(&host().ctx, QV_EVENT_PACKET, static_cast<int32_t>(copy.size()), copy.data(), 0);
}

void connect(const char* address) {
    host().server_address = address;
    frame();
}

std::string plain_packet(std::string_view message) {
    uint8_t token[4];
    qv::proto::put_le32(token, qv::client_token());
    std::string p = "QV_P";
    p.append(reinterpret_cast<const char*>(token), 4);
    p.append(message);
    p.push_back('\0');
    return p;
}

std::string scrambled_packet(std::string_view message) {
    std::string plain(message);
    plain.push_back('\0');
    std::string p(4 + 6 + plain.size(), '\0');
    std::memcpy(p.data(), "QV_E", 4);
    uint8_t* payload = reinterpret_cast<uint8_t*>(p.data()) + 4;
    const uint32_t sum = qv::proto::scramble(reinterpret_cast<const uint8_t*>(plain.data()), payload + 6,
                                             plain.size(), qv::channel_key());
    qv::proto::put_be32(payload, sum);
    qv::proto::put_be16(payload + 4, static_cast<uint32_t>(plain.size()));
    return p;
}

void open_session() {
    connect();
    packet(plain_packet("Cx 1060 " + std::to_string(QV_CLIENT_VERSION) + " 0 11 22 33 44 abcdef"));
    frames(2);
    qvhost::reset_records(host());
}

std::vector<std::string_view> split_parts(const uint8_t* data, size_t size, size_t max_parts) {
    static constexpr std::string_view kSeparator = "\n~~\n";
    std::vector<std::string_view> parts;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (parts.size() + 1 < max_parts) {
        const size_t at = rest.find(kSeparator);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + kSeparator.size());
    }
    parts.push_back(rest);
    return parts;
}

}  // namespace qvfuzz

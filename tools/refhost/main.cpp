// refhost/main.cpp -- qvhost-ref, the reference host program: loads the
// client library, gives it a game context with a few sample cvars, key
// bindings and files, runs frames at about 100 a second, turns standard
// input lines into console commands and, with --server, carries the
// client's packets to and from a server over UDP.
//
//   qvhost-ref --lib PATH [--home DIR] [--base DIR] [--frames-after-eof N]
//              [--server HOST:PORT] [--window]
//
// The game connection (HOST is a dotted IPv4 address or "localhost"): the
// host sends "QVH:connect" once a second until the server answers
// "QVH:accept"; from then on query 105 answers "HOST:PORT", every other
// datagram from the server is handed to the client as a packet event and
// every packet the client sends goes out as one datagram.  "QVH:bye" from
// the server ends the run; the host says "QVH:bye" when it leaves first.
//
// Lines read from standard input:
//   /quit             leave once the client has worked through its commands
//   /complete TEXT    ask the client to complete TEXT and print the result
//   anything else     handed to the client as a console command
// At /quit or the end of input the host stops reading and runs frames until
// the client has handled every command handed to it (at most 10 seconds of
// frames), then N more frames (default 50) for work that follows them, and
// exits 0.  The client's queue cannot be seen from the host, so the host
// knows it is through when a last command of its own comes back: a line the
// client cannot run, whose "unknown" answer the host keeps off the console.
//
// With --window the host shows its game window in front (window.h), with a
// fixed scene for screenshots; without a display it says so and runs on.
//
// Like a real host, at start it takes a client library that the client
// staged for it: when qvclnew.dll is in the client directory (HOME/qv), it
// is renamed over the library file given with --lib, which is then loaded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/input_lines.h"
#include "common/net.h"
#include "common/options.h"
#include "hostkit/host_kit.h"
#include "refhost/scene.h"
#include "refhost/window.h"

namespace {

constexpr int32_t kFrameBudgetMs = 10;
constexpr auto kFrameInterval = std::chrono::milliseconds(10);
constexpr size_t kCompleteBufferSize = 1024;
// The host's last command at the end of input and the client's answer to
// it: seeing the answer means every command queued before it was handled.
constexpr char kDrainMarker[] = "qvhost_end_of_input";
constexpr char kDrainAnswer[] = "Unknown Command/Setting: qvhost_end_of_input";
// Bound on the frames spent waiting for that answer (about 10 s).
constexpr long kDrainFrameLimit = 1000;

struct Options {
    const char* lib = nullptr;
    std::string home;
    std::string base;
    long frames_after_eof = 50;
    std::string server;  // HOST:PORT, empty without a server
    bool window = false;
};

// ---- console output -------------------------------------------------------------

// Each client line as "prefix: text", one line each, flushed at once so a
// pipe reader sees it while the host runs.
// Set once the client has answered the end-of-input command.
bool g_drained = false;

void echo_line(void*, const char* prefix, const char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
    if (n == sizeof kDrainAnswer - 1 && std::memcmp(text, kDrainAnswer, n) == 0) {
        g_drained = true;
        return;
    }
    std::printf("%s: %.*s\n", prefix[0] ? prefix : "client", static_cast<int>(n), text);
    std::fflush(stdout);
}

void host_line(const char* label, const char* text) {
    std::printf("qvhost-ref: %s%s\n", label, text);
    std::fflush(stdout);
}

// ---- the game connection -----------------------------------------------------------

using qvtool::close_socket;
using qvtool::kNoSocket;
using qvtool::socket_t;

const char kHostPrefix[] = "QVH:";
const char kHostConnect[] = "QVH:connect";
const char kHostAccept[] = "QVH:accept";
const char kHostBye[] = "QVH:bye";
constexpr auto kConnectInterval = std::chrono::milliseconds(1000);
constexpr int kDatagramsPerFrame = 64;
constexpr int32_t kPacketRetries = 3;  // a packet may wait this many queue passes
constexpr int kDatagramSize = 2048;

struct ServerLink {
    socket_t sock = kNoSocket;
    bool network = false;  // started, to be stopped
    sockaddr_in server{};
    std::string address;  // "HOST:PORT" as given, the answer of query 105
    bool connected = false;
    bool closed = false;  // the server said bye
    std::chrono::steady_clock::time_point last_connect{};
};

// Dotted IPv4 (or "localhost") and a port.
bool parse_server(const std::string& text, sockaddr_in& out) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    std::string host = text.substr(0, colon);
    if (host == "localhost") host = "127.0.0.1";
    uint32_t ip = 0;
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        if (i >= host.size() || host[i] < '0' || host[i] > '9') return false;
        uint32_t part = 0;
        while (i < host.size() && host[i] >= '0' && host[i] <= '9') {
            part = part * 10 + static_cast<uint32_t>(host[i] - '0');
            if (part > 255) return false;
            ++i;
        }
        ip = (ip << 8) | part;
        if (++parts < 4) {
            if (i >= host.size() || host[i] != '.') return false;
            ++i;
        }
    }
    if (i != host.size()) return false;
    char* end = nullptr;
    const long port = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (end == text.c_str() + colon + 1 || *end != '\0' || port < 1 || port > 65535) return false;
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_addr.s_addr = htonl(ip);
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

// A non-blocking UDP socket on a free local port.
bool open_link(ServerLink& link, const std::string& address) {
    if (!parse_server(address, link.server)) {
        std::fprintf(stderr, "qvhost-ref: bad server address %s (want HOST:PORT)\n", address.c_str());
        return false;
    }
    if (!qvtool::start_network()) {
        std::fprintf(stderr, "qvhost-ref: the network does not start\n");
        return false;
    }
    link.network = true;
    link.sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (link.sock == kNoSocket) {
        std::fprintf(stderr, "qvhost-ref: cannot open a UDP socket\n");
        return false;
    }
    if (!qvtool::make_non_blocking(link.sock)) {
        std::fprintf(stderr, "qvhost-ref: cannot make the UDP socket non-blocking\n");
        close_socket(link.sock);
        link.sock = kNoSocket;
        return false;
    }
    link.address = address;
    return true;
}

void send_datagram(ServerLink& link, const void* bytes, int32_t length) {
    if (link.sock == kNoSocket || length <= 0) return;
    sendto(link.sock, static_cast<const char*>(bytes), length, 0, reinterpret_cast<const sockaddr*>(&link.server),
           sizeof link.server);
}

void send_host_text(ServerLink& link, const char* text) {
    send_datagram(link, text, static_cast<int32_t>(std::strlen(text)));
}

// The client's `send`: one datagram per packet while connected.
void forward_to_server(void* user, const void* bytes, int32_t length) {
    ServerLink& link = *static_cast<ServerLink*>(user);
    if (link.connected) send_datagram(link, bytes, length);
}

bool from_server(const ServerLink& link, const sockaddr_in& from) {
    return from.sin_addr.s_addr == link.server.sin_addr.s_addr && from.sin_port == link.server.sin_port;
}

// Once per frame, on the frame thread, never blocking: asks to connect until
// the server answers and hands what arrived to the client.  False when the
// server has said bye.
bool poll_link(ServerLink& link, const qvhost::LoadedClient& client, qvhost::FakeHost& host) {
    if (link.sock == kNoSocket) return true;
    const auto now = std::chrono::steady_clock::now();
    if (!link.connected && now - link.last_connect >= kConnectInterval) {
        send_host_text(link, kHostConnect);
        link.last_connect = now;
    }
    char buffer[kDatagramSize + 1];
    for (int i = 0; i < kDatagramsPerFrame; ++i) {
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const int n = static_cast<int>(
            recvfrom(link.sock, buffer, kDatagramSize, 0, reinterpret_cast<sockaddr*>(&from), &from_length));
        if (n < 0) {
            // An earlier datagram that found no server comes back as a reset.
            if (qvtool::receive_was_reset()) continue;
            break;  // nothing more this frame
        }
        if (!from_server(link, from)) {
            // Datagrams from anyone else (masters answering) go to the
            // client as they are, as a game would hand them over.
            buffer[n] = '\0';
            int32_t result = client.cb(&host.ctx, QV_EVENT_PACKET, n, buffer, kPacketRetries);
            if (result != 0) host_line("cb refused a packet: ", qvhost::result_text(result));
            continue;
        }
        const size_t prefix = sizeof kHostPrefix - 1;
        if (n >= static_cast<int>(prefix) && std::memcmp(buffer, kHostPrefix, prefix) == 0) {
            const std::string text(buffer, static_cast<size_t>(n));
            if (text == kHostAccept && !link.connected) {
                link.connected = true;
                host.server_address = link.address;
                host_line("connected to ", link.address.c_str());
            } else if (text == kHostBye) {
                link.connected = false;
                link.closed = true;
                host.server_address = QV_ADDRESS_NOT_CONNECTED;
                host_line("the server closed the connection", "");
                return false;
            }
            continue;
        }
        if (!link.connected) continue;
        // The client copies the packet when it queues it.
        buffer[n] = '\0';
        int32_t result = client.cb(&host.ctx, QV_EVENT_PACKET, n, buffer, kPacketRetries);
        if (result != 0) host_line("cb refused a packet: ", qvhost::result_text(result));
    }
    return true;
}

// The client's `send_to`: one datagram to a dotted address and port.  A
// datagram without a usable address is dropped and counted, as a game
// would.
void send_to_address(void* user, const char* address, int32_t port, const void* bytes, int32_t length) {
    ServerLink& link = *static_cast<ServerLink*>(user);
    static long dropped = 0;
    sockaddr_in to{};
    if (link.sock == kNoSocket || length <= 0 || !address || !*address ||
        !parse_server(std::string(address) + ":" + std::to_string(port), to)) {
        ++dropped;
        std::printf("qvhost-ref: send_to to \"%s\" port %d dropped (%ld so far)\n", address ? address : "", port, dropped);
        std::fflush(stdout);
        return;
    }
    sendto(link.sock, static_cast<const char*>(bytes), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::printf("qvhost-ref: send_to %s:%d, %d bytes\n", address, port, length);
    std::fflush(stdout);
}

void close_link(ServerLink& link) {
    if (link.sock != kNoSocket) {
        if (link.connected) send_host_text(link, kHostBye);
        link.connected = false;
        close_socket(link.sock);
        link.sock = kNoSocket;
    }
    if (link.network) qvtool::stop_network();
    link.network = false;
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

    // The game's file list (query 116): "name checksum size" by index; an
    // index without an entry ends the list.
    qvhost::add_answer(host, QV_QUERY_TOKENS, "0", 0, "gamedata0.pak 9c1d4e7a 2451968");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "1", 0, "gamedata1.pak 0b6f32d5 734217");
    qvhost::add_answer(host, QV_QUERY_TOKENS, "2", 0, "maps/arena1.map 5e2a0c11 413696");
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

// The client stages an update as qvclnew.dll in its directory; the host
// puts it in place of its library file before loading that.  A failed
// rename leaves both files as they were and the old library runs.
void take_staged_client(const Options& opt) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path staged = fs::path(opt.home) / "qv" / "qvclnew.dll";
    if (!fs::is_regular_file(staged, ec)) return;
    const fs::path target = fs::path(opt.lib);
    fs::rename(staged, target, ec);
#ifdef _WIN32
    // Some runtimes do not rename over an existing file.
    if (ec && fs::exists(target)) {
        std::error_code removed;
        if (fs::remove(target, removed)) fs::rename(staged, target, ec);
    }
#endif
    if (ec) {
        std::printf("qvhost-ref: the staged client library %s cannot replace %s: %s\n", staged.string().c_str(),
                    opt.lib, ec.message().c_str());
    } else {
        std::printf("qvhost-ref: replaced %s with the staged client library %s\n", opt.lib, staged.string().c_str());
    }
    std::fflush(stdout);
}

constexpr char kUsage[] =
    "usage: qvhost-ref --lib PATH [--home DIR] [--base DIR] [--frames-after-eof N] [--server HOST:PORT] [--window]\n";

constexpr qvtool::OptionName kOptions[] = {
    {"--lib", true}, {"--home", true}, {"--base", true}, {"--server", true}, {"--frames-after-eof", true},
    {"--window", false},
};

qvtool::Parsed parse_options(int argc, char** argv, Options& opt) {
    using qvtool::OptionCheck;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const qvtool::OptionName* known = nullptr;
        const OptionCheck check = qvtool::check_option(kOptions, argc, argv, i, &known);
        if (check != OptionCheck::known) return qvtool::answer_option(check, "qvhost-ref", kUsage, arg);
        if (!known->takes_value) {
            opt.window = true;
            continue;
        }
        const char* value = argv[++i];
        if (std::strcmp(arg, "--lib") == 0) {
            opt.lib = value;
        } else if (std::strcmp(arg, "--home") == 0) {
            opt.home = value;
        } else if (std::strcmp(arg, "--base") == 0) {
            opt.base = value;
        } else if (std::strcmp(arg, "--server") == 0) {
            opt.server = value;
        } else if (!qvtool::read_whole_number(value, 0, 0x7FFFFFFFL, &opt.frames_after_eof)) {
            return qvtool::wrong_command_line("qvhost-ref", kUsage, "bad value for %s: %s (want a frame count)", arg,
                                              value);
        }
    }
    if (!opt.lib) return qvtool::wrong_command_line("qvhost-ref", kUsage, "--lib is required");
    return qvtool::Parsed::run;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    const qvtool::Parsed parsed = parse_options(argc, argv, opt);
    if (parsed != qvtool::Parsed::run) return qvtool::exit_status(parsed);
    std::error_code ec;
    if (opt.base.empty()) opt.base = std::filesystem::current_path(ec).string();
    if (opt.home.empty()) opt.home = opt.base;

    take_staged_client(opt);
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

    ServerLink link;
    if (!opt.server.empty()) {
        if (!open_link(link, opt.server)) return 1;
        host.hooks.on_send = &forward_to_server;
        host.hooks.on_send_to = &send_to_address;
        host.hooks.user = &link;
    }

    int32_t version = client.cb(&host.ctx, QV_CALL_VERSION, 0, nullptr, 0);
    std::printf("qvhost-ref: loaded %s (client version %d.%03d)\n", opt.lib, version / 1000, version % 1000);
    std::printf("qvhost-ref: base %s, home %s\n", host.ctx.base_path, host.ctx.home_path);
    std::fflush(stdout);

    bool window = false;
    bool window_reported = false;
    if (opt.window) {
        char why[256] = {};
        window = qvwin::window_open("Quorvane reference host", why, sizeof why);
        if (!window) host_line("no window: ", why);
    }

    const std::shared_ptr<qvtool::InputLines> input = qvtool::read_input_lines();

    std::deque<std::string> pending;
    int32_t last_error = 0;
    // Input is read until /quit or its end; then the client works through
    // what it was given (drain) before the last frames count down.
    bool reading = true;
    long drain_frames = 0;
    long frames_left = -1;
    while (true) {
        if (reading) {
            // Asked first: once input has ended, every line is queued.
            const bool eof = qvtool::input_ended(*input);
            for (std::string line; qvtool::take_input_line(*input, line);) pending.push_back(std::move(line));
            bool quit = false;
            while (!quit && !pending.empty()) {
                quit = !handle_line(client, host, pending.front(), last_error);
                pending.pop_front();
            }
            if (quit || eof) {
                reading = false;
                pending.clear();
                std::string marker = kDrainMarker;
                // A disabled client answers no command: nothing to wait for.
                const bool enabled = client.cb(&host.ctx, QV_CALL_IS_ENABLED, 0, nullptr, 0) == 1;
                if (!enabled || client.cb(&host.ctx, QV_EVENT_COMMAND, static_cast<int32_t>(marker.size()),
                                          marker.data(), 0) != 0)
                    g_drained = true;
            }
        }
        if (!reading && frames_left < 0) {
            if (g_drained || drain_frames >= kDrainFrameLimit) {
                if (!g_drained) host_line("", "the client did not finish its commands in time");
                frames_left = opt.frames_after_eof;
            } else {
                ++drain_frames;
            }
        }
        if (frames_left == 0) break;
        if (!poll_link(link, client, host)) break;
        if (window) {
            qvwin::window_pump();
            if (!window_reported && qvwin::window_shown()) {
                window_reported = true;
                std::printf("qvhost-ref: window shown: %dx%d at %d,%d\n", qvscene::kWidth, qvscene::kHeight,
                            qvscene::kLeft, qvscene::kTop);
                std::fflush(stdout);
            }
        }

        report_error("ca", client.ca(&host.ctx, kFrameBudgetMs), last_error);
        if (frames_left > 0) --frames_left;
        std::this_thread::sleep_for(kFrameInterval);
    }

    close_link(link);
    qvwin::window_close();

    // No unload: the client has no shutdown call and its worker threads may
    // still be running; the process exit takes everything down together.
    std::printf("qvhost-ref: done\n");
    std::fflush(stdout);
    return 0;
}

// refserver/main.cpp -- qvserver-ref, the reference server component: talks
// to one reference host over loopback UDP, sends control messages on a
// period, prints every client message it decodes and takes admin commands
// on standard input.  With --demo it plays a short scripted session and
// exits with its verdict.
//
//   qvserver-ref [--port N] [--demo] [--timeout SECONDS] [--rules FILE]
//                [--shots DIR] [--demo-screenshot] [--client-version N]
//                [--agent-version N] [--packages DIR] [--transfer-rate N]
//                [--hostile]
//
// The game connection between host and server: datagrams that begin with
// "QVH:" belong to the host ("QVH:connect" from the host opens the session,
// the server answers "QVH:accept"; "QVH:bye" from either side ends it);
// every other datagram is a client packet that the host forwards.
//
// Admin commands: say TEXT, binds [TEXT], cvars [TEXT], usercvars,
// changedcvars, names, challenge X Y, file NAME, value NAME, lvalue NAME,
// agent CODE [TEXT], control, rekey K1 K2 K3 K4, require client|agent N,
// rules, screenshot [W H X Y STEP], quit.  Their arguments are checked
// before anything is sent (refserver/admin_commands.h).
//
// Module versions (server/module_transfer.h): the control message requires
// the client version --client-version (default: the client of this build)
// and the agent version --agent-version (default 0, none); "require" changes
// one and sends the control message at once, under new key numbers, since a
// client whose versions do not match drops the channel key it holds.  A
// client that asks for a module ("Ew"/"Fw") gets the package file of that
// version from --packages DIR (default .) as 'G' and 'H' messages, about
// --transfer-rate blocks of 1024 bytes a second (default 100); a version
// without a package file is logged and not answered.
//
// Cvar rules (--rules FILE, the format in server/cvar_rules.h): the first
// acknowledgement of a client that has no rules yet is answered with the
// whole batch, later ones with what they show missing; "rules" sends the
// batch again (the client keeps the rules it has, so it then holds them
// twice).  Without a rules file acknowledgements are only shown.
//
// Screenshots ("screenshot [W H X Y STEP]"; server/screenshot_receiver.h):
// the uploads are reassembled, checked and saved with an index page in
// --shots DIR (default ./screenshots); missing pieces are asked for again.
// With --demo-screenshot (for a host that shows its window) the scripted
// session ends with one screenshot and names the file it saved.
//
// With --hostile the server also plays the attacks a hostile game server
// can make on a client's module database (server/key_guess.h): the
// commands below work out the request keys consistent with the client's
// token and send, under each of them, what only the client's masters
// should be able to send:
//   forge db FILE          FILE's text as '1' packets (a master's answer)
//   forge update FILE      FILE's text as a 'C' database update
//   forge file FILE NAME   FILE as a 'C' transfer named NAME
// A client whose request key the token does not give away reads garbage.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/input_lines.h"
#include "common/net.h"
#include "common/options.h"
#include "master/master_answer.h"
#include "master/transfer_pieces.h"
#include "quorvane/host.h"
#include "refserver/admin_commands.h"
#include "server/client_messages.h"
#include "server/key_guess.h"
#include "server/cvar_rules.h"
#include "server/module_transfer.h"
#include "server/packets.h"
#include "server/server_messages.h"
#include "server/screenshot_receiver.h"
#include "server/session.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kDefaultPort = 27961;
constexpr auto kControlPeriod = std::chrono::seconds(5);
constexpr int kPollMs = 20;
constexpr int kDefaultTimeoutSeconds = 20;
constexpr size_t kLineSize = 2048;

const char kHostPrefix[] = "QVH:";
const char kHostConnect[] = "QVH:connect";
const char kHostAccept[] = "QVH:accept";
const char kHostBye[] = "QVH:bye";

struct Options {
    uint16_t port = kDefaultPort;
    bool demo = false;
    int timeout_seconds = kDefaultTimeoutSeconds;
    const char* rules_path = nullptr;
    const char* shots_dir = "screenshots";
    bool demo_screenshot = false;
    int32_t client_version = QV_CLIENT_VERSION;
    int32_t agent_version = 0;
    const char* packages_dir = ".";
    uint32_t transfer_rate = 100;  // blocks a second
    bool hostile = false;
};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    char line[kLineSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("qvserver-ref: %s\n", line);
    std::fflush(stdout);
}

// ---- sockets -----------------------------------------------------------------------

using qvtool::close_socket;
using qvtool::kNoSocket;
using qvtool::socket_t;
using qvtool::start_network;
using qvtool::stop_network;

// A UDP socket bound to 127.0.0.1:port (0 picks a free port); *bound gets
// the port in use.
socket_t open_loopback_socket(uint16_t port, uint16_t* bound) {
    socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == kNoSocket) return kNoSocket;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket(s);
        return kNoSocket;
    }
    socklen_t length = sizeof addr;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        close_socket(s);
        return kNoSocket;
    }
    *bound = ntohs(addr.sin_port);
    return s;
}

// Waits up to ms for a datagram; true when one can be read.
bool wait_readable(socket_t s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) > 0;
}

// One datagram, or -1 when none could be read.
int receive_datagram(socket_t s, uint8_t* buffer, int cap, sockaddr_in* from) {
    socklen_t length = sizeof *from;
    const int n = static_cast<int>(
        recvfrom(s, reinterpret_cast<char*>(buffer), cap, 0, reinterpret_cast<sockaddr*>(from), &length));
    return n;
}

void send_datagram(socket_t s, const sockaddr_in& to, const void* bytes, int n) {
    sendto(s, static_cast<const char*>(bytes), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

void address_text(const sockaddr_in& a, char* out, size_t cap) {
    const uint32_t ip = ntohl(a.sin_addr.s_addr);
    std::snprintf(out, cap, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu, ip & 0xFFu,
                  static_cast<unsigned>(ntohs(a.sin_port)));
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// ---- the scripted session ----------------------------------------------------------

enum class DemoStep {
    connect,
    announce,
    acknowledge,
    binds,
    cvars,
    challenge_l,
    challenge_o,
    file,
    names,
    value_m,
    value_l,
    rules,
    screenshot,
    done
};

const char* step_name(DemoStep step) {
    switch (step) {
        case DemoStep::connect: return "the host to connect";
        case DemoStep::announce: return "the client's announcement";
        case DemoStep::acknowledge: return "the acknowledgement of the control message";
        case DemoStep::binds: return "the key binding listing";
        case DemoStep::cvars: return "the cvar listing";
        case DemoStep::challenge_l: return "the answer to the first challenge";
        case DemoStep::challenge_o: return "the answer to the second challenge";
        case DemoStep::file: return "the file answer";
        case DemoStep::names: return "the registered names";
        case DemoStep::value_m: return "the M value answer";
        case DemoStep::value_l: return "the L value answer";
        case DemoStep::rules: return "the value report of a broken cvar rule";
        case DemoStep::screenshot: return "the screenshot";
        case DemoStep::done: return "nothing";
    }
    return "?";
}

// Requests of the scripted session.  The first challenge falls below the
// answer threshold, the second above it.
const char kDemoSay[] = "Hello from the Quorvane reference server";
const char kDemoBindSearch[] = "+";
const char kDemoCvarSearch[] = "r";
const char kDemoFile[] = "gamedata0.pak";
constexpr uint32_t kDemoChallenge[2][2] = {{0x00001234u, 0x000000FFu}, {0x9E3779B9u, 0x7F4A7C15u}};
// Value queries before the rules go out: the L query makes the client
// report the value of every rule it warns about from then on.
const char kDemoValueM[] = "cg_fov";
const char kDemoValueL[] = "sensitivity";

struct Demo {
    bool active = false;
    DemoStep step = DemoStep::connect;
    Clock::time_point deadline;
    char results[kLineSize] = {};
};

void demo_note(Demo& d, const char* format, ...) __attribute__((format(printf, 2, 3)));
void demo_note(Demo& d, const char* format, ...) {
    char part[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(part, sizeof part, format, args);
    va_end(args);
    const size_t used = std::strlen(d.results);
    std::snprintf(d.results + used, sizeof d.results - used, "%s%s", used ? "; " : "", part);
}

// ---- the server ---------------------------------------------------------------------

struct Server {
    Options opt;
    socket_t sock = kNoSocket;
    bool have_peer = false;
    sockaddr_in peer{};
    char peer_text[64] = {};
    qvsrv::Session session{};
    qvsrv::ControlFields control{};
    Clock::time_point last_control;
    const qvsrv::CvarRules* rules = nullptr;  // null without a rules file
    Demo demo;
    qvsrv::ShotReceiver shots{};
    qvsrv::ModuleTransfer transfer{};
    qvsrv::TransferPacing pacing = qvsrv::kDefaultTransferPacing;
    bool demo_shot_taken = false;
    uint32_t forged_identifier = 0x5EED0001u;  // of the forged 'C' transfers
    bool quit = false;
    int exit_code = 0;
};

void send_host_line(Server& s, const char* text) {
    if (!s.have_peer) return;
    send_datagram(s.sock, s.peer, text, static_cast<int>(std::strlen(text)));
}

// Sends one message to the client.
char send_framed(Server& s, const qvsrv::Message& m) {
    qvsrv::Packet packet;
    qvsrv::session_frame(s.session, m, packet);
    send_datagram(s.sock, s.peer, packet.bytes, packet.length);
    return static_cast<char>(packet.bytes[3]);
}

// Sends one message to the client and prints it.
void send_message(Server& s, const qvsrv::Message& m) {
    if (!s.have_peer) return;
    const char type = send_framed(s, m);
    char shown[qvsrv::kMaxMessage + 1];
    std::snprintf(shown, sizeof shown, "%s", m.bytes);
    // Line feeds separate the lines of rule batches.
    for (char* c = shown; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20) *c = *c == '\n' ? '|' : '.';
    say("send %c: %s", type, shown);
}

void send_control(Server& s) {
    qvsrv::Message m;
    qvsrv::session_build_control(s.session, m);
    send_message(s, m);
    s.last_control = Clock::now();
}

// ---- cvar rules ------------------------------------------------------------------------

uint32_t now_ms() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void send_rules(Server& s, qvsrv::RuleSend send) {
    const long all = static_cast<long>(s.rules->count);
    const long missing = static_cast<long>(s.rules->count - send.next);
    if (send.open)
        say("rules: a new batch of %ld rule%s, count line %ld", all, all == 1 ? "" : "s",
            static_cast<long>(send.total));
    else
        say("rules: sending the %ld missing rule%s of %ld and the count line %ld", missing, missing == 1 ? "" : "s",
            all, static_cast<long>(send.total));
    qvsrv::Message m;
    while (qvsrv::next_rule_message(*s.rules, send, m)) send_message(s, m);
}

// A whole batch, for a client that has none yet or on the admin's word.
void send_rule_batch(Server& s) {
    if (!s.rules) {
        say("rules: no rules file");
        return;
    }
    send_rules(s, qvsrv::rule_batch_begin(s.session.rules, *s.rules, now_ms()));
}

// The client's acknowledgement of an incomplete batch; the scripted session
// sends its batch itself, at its step.
void handle_rule_acknowledgement(Server& s, int32_t counted) {
    if (!s.rules) return;
    if (!s.session.rules.started) {
        if (s.demo.active) {
            say("rules: held back until the scripted session sends them");
            return;
        }
        send_rule_batch(s);
        return;
    }
    qvsrv::RuleSend send;
    if (qvsrv::rule_batch_answer(s.session.rules, *s.rules, counted, now_ms(), &send))
        send_rules(s, send);
    else
        say("rules: not answered (crossed the lines just sent)");
}

// Every rule a value breaks, for value answers and the value reports that
// follow the client's warnings.  Returns the first broken rule or -1.
int32_t show_broken_rules(const Server& s, const qvsrv::ClientMessage& m) {
    if (!s.rules) return -1;
    const int32_t first = qvsrv::find_broken_rule(*s.rules, 0, m.name, m.text);
    for (int32_t i = first; i >= 0; i = qvsrv::find_broken_rule(*s.rules, i + 1, m.name, m.text))
        say("rule broken: %s = \"%s\" against \"%s\" (line %ld)", m.name, m.text, s.rules->rules[i].line,
            static_cast<long>(s.rules->rules[i].file_line));
    return first;
}

void finish(Server& s, int code) {
    send_host_line(s, kHostBye);
    s.exit_code = code;
    s.quit = true;
}

void demo_fail(Server& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void demo_fail(Server& s, const char* format, ...) {
    char why[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    say("demo FAILED: %s", why);
    s.demo.active = false;
    finish(s, 1);
}

// ---- module transfers -------------------------------------------------------------------

const char* module_kind_name(char kind) { return kind == 'A' ? "agent" : "client"; }

// "Ew <agent> <loaded>" or "Fw <client> <own>": the package of the version
// asked for, or nothing when there is none.
void handle_module_request(Server& s, const qvsrv::ClientMessage& m) {
    const char kind = m.kind == qvsrv::ClientKind::agent_request ? 'A' : 'C';
    const char* what = module_kind_name(kind);
    const long version = static_cast<long>(m.wanted_version);
    char path[1024];
    qvsrv::Message announce;
    using R = qvsrv::RequestOutcome;
    switch (qvsrv::transfer_request(s.transfer, s.opt.packages_dir, kind, m.wanted_version, now_ms(), announce, path,
                                    sizeof path)) {
        case R::started: {
            const qvsrv::ModuleTransfer& t = s.transfer;
            say("transfer: %s version %ld requested: sending %s, %lu bytes in %lu block%s, MD5 %s", what, version,
                path, static_cast<unsigned long>(t.bytes.size()), static_cast<unsigned long>(t.block_count),
                t.block_count == 1 ? "" : "s", t.digest);
            send_message(s, announce);
            break;
        }
        case R::already_sending:
            say("transfer: %s version %ld requested again while %s is being sent (block %lu of %lu)", what, version,
                s.transfer.name, static_cast<unsigned long>(s.transfer.next_block),
                static_cast<unsigned long>(s.transfer.block_count));
            break;
        case R::no_package:
            say("transfer: no package for %s version %ld (%s cannot be read); request not answered", what, version,
                path);
            break;
        case R::empty_package:
            say("transfer: the package %s for %s version %ld is empty; request not answered", path, what, version);
            break;
        case R::too_large:
            say("transfer: the package %s for %s version %ld is larger than %lu bytes; request not answered", path,
                what, version, static_cast<unsigned long>(qvsrv::kMaxTransferSize));
            break;
        case R::bad_version:
        case R::bad_kind:
            say("transfer: no package name for %s version %ld; request not answered", what, version);
            break;
    }
}

// "OUPD<kind><block>": go on from that block; "-1": the client has no
// transfer open, so the rest would only be refused.
void handle_transfer_reply(Server& s, const qvsrv::ClientMessage& m) {
    const qvsrv::ModuleTransfer& t = s.transfer;
    const char shown = m.transfer_kind ? m.transfer_kind : '-';
    using R = qvsrv::ReplyOutcome;
    switch (qvsrv::transfer_take_reply(s.transfer, m.transfer_kind, m.transfer_block, now_ms())) {
        case R::resend:
            say("transfer: the client asks for %s again from block %ld of %lu", t.name,
                static_cast<long>(m.transfer_block), static_cast<unsigned long>(t.block_count));
            break;
        case R::refused:
            say("transfer: the client refused %s (kind %c): stopped after %lu block%s sent", t.name, shown,
                static_cast<unsigned long>(t.blocks_sent), t.blocks_sent == 1 ? "" : "s");
            break;
        case R::no_transfer:
            say("transfer: reply for kind %c ignored: no such transfer open", shown);
            break;
        case R::bad_block:
            say("transfer: reply for block %ld ignored: %s has %lu blocks", static_cast<long>(m.transfer_block),
                t.name, static_cast<unsigned long>(t.block_count));
            break;
    }
}

// Sends the blocks that are due; blocks are not printed one by one.
void poll_transfer(Server& s) {
    if (!s.have_peer || !s.transfer.sending) return;
    qvsrv::Message m;
    while (qvsrv::transfer_next_block(s.transfer, s.pacing, now_ms(), m)) {
        send_framed(s, m);
        if (!s.transfer.sending)
            say("transfer: the last of the %lu blocks of %s sent (%lu block%s sent in all)",
                static_cast<unsigned long>(s.transfer.block_count), s.transfer.name,
                static_cast<unsigned long>(s.transfer.blocks_sent), s.transfer.blocks_sent == 1 ? "" : "s");
    }
}

// New required versions go out under new key numbers: the client has
// dropped its channel key when it finds a mismatch, and the new numbers make
// this side drop its key too until the client confirms the new one.
void require_version(Server& s, bool client, int32_t version) {
    if (client)
        s.control.client_version = s.session.control.client_version = version;
    else
        s.control.agent_version = s.session.control.agent_version = version;
    uint32_t keys[4];
    for (int i = 0; i < 4; ++i) keys[i] = 1 + (s.session.control.keys[i] * 2654435761u + 977u * (i + 1)) % 999999u;
    qvsrv::session_set_keys(s.session, keys);
    for (int i = 0; i < 4; ++i) s.control.keys[i] = keys[i];
    say("requiring %s version %ld", client ? "client" : "agent", static_cast<long>(version));
    if (s.session.token_known) send_control(s);
}

// ---- screenshots ---------------------------------------------------------------------

// The scripted session's request: a sampled region off the window's centre.
const qvsrv::ShotOptions kDemoShotOptions = {5, {560, 400, 25, 75, 2}};

uint32_t shot_clock_ms() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The client tests the request number against the third key number of the
// control message it holds: the one this server sent last.
void request_screenshot(Server& s, const qvsrv::ShotOptions& options) {
    const uint32_t key = s.session.control_sent ? s.session.keyed_numbers[2] : s.session.control.keys[2];
    qvsrv::Message m;
    const uint32_t number = qvsrv::shot_new_request(s.shots, key, 0, options, shot_clock_ms(), m);
    char given[80] = " none (the client's defaults)";
    int used = 0;
    for (int32_t i = 0; i < options.count && i < 5 && used >= 0 && used < static_cast<int>(sizeof given); ++i)
        used += std::snprintf(given + used, sizeof given - static_cast<size_t>(used), " %ld",
                              static_cast<long>(options.values[i]));
    say("screenshot request %lu with options%s", static_cast<unsigned long>(number), given);
    send_message(s, m);
}

void demo_enter(Server& s, DemoStep step);

// Prints an outcome, sends its restart and moves the scripted session on.
void take_shot_outcome(Server& s, const qvsrv::ShotOutcome& out) {
    if (out.line[0]) say("%s", out.line);
    if (out.reply) send_message(s, out.message);
    if (!s.demo.active || s.demo.step != DemoStep::screenshot) return;
    using E = qvsrv::ShotEvent;
    if (out.event != E::none) s.demo.deadline = Clock::now() + std::chrono::seconds(s.opt.timeout_seconds);
    if (out.event == E::saved) {
        demo_note(s.demo, "screenshot %lu x %lu saved to %s", static_cast<unsigned long>(out.width),
                  static_cast<unsigned long>(out.height), out.path);
        demo_enter(s, DemoStep::done);
    } else if (out.event == E::not_saved || out.event == E::abandoned) {
        demo_fail(s, "%s", out.line);
    }
}

void handle_screenshot_message(Server& s, const qvsrv::Message& m) {
    char when[32] = {};
    const std::time_t t = std::time(nullptr);
    if (const std::tm* parts = std::localtime(&t)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", parts);
    qvsrv::ShotOutcome out;
    qvsrv::shot_take_message(s.shots, m, shot_clock_ms(), s.peer_text, when, out);
    take_shot_outcome(s, out);
}

void poll_screenshots(Server& s) {
    qvsrv::ShotOutcome out;
    for (int i = 0; i < qvsrv::kMaxShotUploads && !s.quit && qvsrv::shot_poll(s.shots, shot_clock_ms(), out); ++i)
        take_shot_outcome(s, out);
}

void demo_enter(Server& s, DemoStep step) {
    Demo& d = s.demo;
    d.step = step;
    qvsrv::Message m;
    switch (step) {
        case DemoStep::binds:
            qvsrv::build_text(m, kDemoSay);
            send_message(s, m);
            demo_note(d, "console text sent");
            qvsrv::build_bind_listing(m, kDemoBindSearch);
            send_message(s, m);
            break;
        case DemoStep::cvars:
            qvsrv::build_cvar_listing(m, kDemoCvarSearch);
            send_message(s, m);
            break;
        case DemoStep::challenge_l:
        case DemoStep::challenge_o: {
            const int i = step == DemoStep::challenge_l ? 0 : 1;
            qvsrv::session_note_challenge(s.session, kDemoChallenge[i][0], kDemoChallenge[i][1]);
            qvsrv::build_challenge(m, kDemoChallenge[i][0], kDemoChallenge[i][1], "demo", i == 1);
            send_message(s, m);
            break;
        }
        case DemoStep::file:
            qvsrv::build_file_query(m, kDemoFile);
            send_message(s, m);
            break;
        case DemoStep::names:
            qvsrv::build_name_request(m);
            send_message(s, m);
            break;
        case DemoStep::value_m:
        case DemoStep::value_l:
            qvsrv::build_value_query(m, step == DemoStep::value_m ? kDemoValueM : kDemoValueL,
                                     step == DemoStep::value_l);
            send_message(s, m);
            break;
        case DemoStep::rules:
            if (!s.rules || s.rules->count == 0) {
                demo_note(d, "no cvar rules to send");
                demo_enter(s, DemoStep::done);
                return;
            }
            send_rule_batch(s);
            break;
        case DemoStep::screenshot:
            request_screenshot(s, kDemoShotOptions);
            break;
        case DemoStep::done:
            // A host with a window is asked for one screenshot at the end.
            if (s.opt.demo_screenshot && !s.demo_shot_taken) {
                s.demo_shot_taken = true;
                demo_enter(s, DemoStep::screenshot);
                return;
            }
            say("demo passed: %s", d.results);
            d.active = false;
            finish(s, 0);
            break;
        default:
            break;
    }
}

bool equals_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

// A listing is verified when it closes with its count and shows every
// entry it counted.
bool listing_complete(const qvsrv::ClientMessage& m) {
    return m.closing_count >= 1 && m.entries == m.closing_count;
}

// Advances the scripted session by one client message.
void demo_on_message(Server& s, char channel, const qvsrv::ClientMessage& m, int challenge_verdict,
                     int32_t broken_rule) {
    Demo& d = s.demo;
    if (!d.active) return;
    using K = qvsrv::ClientKind;
    if (m.kind == K::agent_request || m.kind == K::client_request) {
        demo_fail(s, "the client asks for module version %ld", static_cast<long>(m.wanted_version));
        return;
    }
    switch (d.step) {
        case DemoStep::announce:
            if (m.kind != K::announcement) return;
            demo_note(d, "token %08lX announced", static_cast<unsigned long>(m.token));
            d.step = DemoStep::acknowledge;
            return;
        case DemoStep::acknowledge:
            if (m.kind != K::acknowledgement) return;
            if (channel != 'E') {
                demo_fail(s, "the acknowledgement came as '%c', not scrambled", channel);
                return;
            }
            demo_note(d, "acknowledgement on E");
            demo_enter(s, DemoStep::binds);
            return;
        case DemoStep::binds:
            if (m.kind != K::bind_listing) return;
            if (!listing_complete(m)) {
                demo_fail(s, "key binding listing shows %ld of %ld", static_cast<long>(m.entries),
                          static_cast<long>(m.closing_count));
                return;
            }
            demo_note(d, "key bindings %ld/%ld", static_cast<long>(m.entries), static_cast<long>(m.closing_count));
            demo_enter(s, DemoStep::cvars);
            return;
        case DemoStep::cvars:
            if (m.kind != K::cvar_listing) return;
            if (m.cvar_listing != qvsrv::CvarListingKind::search || !listing_complete(m)) {
                demo_fail(s, "cvar listing shows %ld of %ld", static_cast<long>(m.entries),
                          static_cast<long>(m.closing_count));
                return;
            }
            demo_note(d, "cvars %ld/%ld", static_cast<long>(m.entries), static_cast<long>(m.closing_count));
            demo_enter(s, DemoStep::challenge_l);
            return;
        case DemoStep::challenge_l:
        case DemoStep::challenge_o:
            if (m.kind != K::challenge_answer) return;
            if (challenge_verdict != 1) {
                demo_fail(s, "challenge answer %lu is wrong", static_cast<unsigned long>(m.answer));
                return;
            }
            if (d.step == DemoStep::challenge_l) {
                demo_enter(s, DemoStep::challenge_o);
            } else {
                demo_note(d, "challenges BL and BO right");
                demo_enter(s, DemoStep::file);
            }
            return;
        case DemoStep::file:
            if (m.kind != K::file_answer) return;
            if (!equals_nocase(m.name, kDemoFile)) {
                demo_fail(s, "the file answer names %s", m.name);
                return;
            }
            if (m.found)
                demo_note(d, "file %s found (checksum %s, size %ld)", m.name, m.checksum, static_cast<long>(m.size));
            else
                demo_note(d, "file %s NOT_FOUND", m.name);
            demo_enter(s, DemoStep::names);
            return;
        case DemoStep::names:
            if (m.kind != K::name_list) return;
            demo_note(d, "registered names %ld", static_cast<long>(m.entries));
            demo_enter(s, DemoStep::value_m);
            return;
        case DemoStep::value_m:
        case DemoStep::value_l: {
            const bool l_form = d.step == DemoStep::value_l;
            if (m.kind != K::value_answer || m.letter != (l_form ? 'L' : 'M')) return;
            if (!equals_nocase(m.name, l_form ? kDemoValueL : kDemoValueM)) {
                demo_fail(s, "the %c value answer names %s", m.letter, m.name);
                return;
            }
            demo_note(d, "%c value %s = \"%s\"", m.letter, m.name, m.text);
            demo_enter(s, l_form ? DemoStep::rules : DemoStep::value_l);
            return;
        }
        case DemoStep::rules:
            // After the L query every warning is followed by an L answer.
            if (m.kind != K::value_answer || m.letter != 'L' || broken_rule < 0) return;
            demo_note(d, "value report of a broken rule: %s = \"%s\" against \"%s\"", m.name, m.text,
                      s.rules->rules[broken_rule].line);
            demo_enter(s, DemoStep::done);
            return;
        default:
            return;
    }
}

// ---- client packets ------------------------------------------------------------------

void print_listing_entries(const qvsrv::ClientMessage& m) {
    size_t pos = 0;
    if (m.kind == qvsrv::ClientKind::bind_listing) {
        qvsrv::BindEntry e;
        while (qvsrv::next_bind_entry(m.text, &pos, &e)) say("  key %s = %s", e.key, e.command);
    } else if (m.kind == qvsrv::ClientKind::name_list) {
        qvsrv::NameEntry e;
        while (qvsrv::next_name_entry(m.text, &pos, &e))
            say("  name \"%s\" digest %s %s", e.match, e.digest, e.kind == 1 ? "Full" : "Partial");
    }
}

void handle_client_packet(Server& s, const uint8_t* data, int n) {
    qvsrv::ClientPacket packet;
    const qvsrv::PacketError e = qvsrv::session_receive(s.session, data, n, packet);
    if (e != qvsrv::PacketError::ok) {
        say("rejected a client packet of %d bytes: %s", n, qvsrv::packet_error_text(e));
        return;
    }
    if (qvsrv::is_screenshot_message(packet.message)) {
        handle_screenshot_message(s, packet.message);
        return;
    }
    qvsrv::ClientMessage m;
    qvsrv::decode_client_message(packet.message.bytes, packet.message.length, m);
    char line[kLineSize];
    qvsrv::describe_client_message(m, line, sizeof line);
    say("recv %c: %s", packet.type, line);
    print_listing_entries(m);

    int verdict = -1;
    int32_t broken_rule = -1;
    switch (m.kind) {
        case qvsrv::ClientKind::announcement:
            if (qvsrv::session_take_announcement(s.session, m)) {
                // A new client instance has no transfer open.
                if (s.transfer.open) say("transfer: %s forgotten for the new client instance", s.transfer.name);
                qvsrv::transfer_stop(s.transfer);
                send_control(s);
            }
            break;
        case qvsrv::ClientKind::agent_request:
        case qvsrv::ClientKind::client_request:
            if (!s.demo.active) handle_module_request(s, m);
            break;
        case qvsrv::ClientKind::transfer_reply:
            handle_transfer_reply(s, m);
            break;
        case qvsrv::ClientKind::acknowledgement:
            ++s.session.acknowledgements;
            break;
        case qvsrv::ClientKind::rule_acknowledgement:
            handle_rule_acknowledgement(s, m.counted);
            break;
        case qvsrv::ClientKind::value_answer:
            broken_rule = show_broken_rules(s, m);
            break;
        case qvsrv::ClientKind::challenge_answer: {
            uint32_t expected = 0;
            verdict = qvsrv::session_check_challenge(s.session, m.answer, &expected);
            if (verdict < 0)
                say("challenge answer %lu: no challenge was waiting", static_cast<unsigned long>(m.answer));
            else if (verdict == 1)
                say("challenge answer %lu is right", static_cast<unsigned long>(m.answer));
            else
                say("challenge answer %lu is WRONG (expected %lu)", static_cast<unsigned long>(m.answer),
                    static_cast<unsigned long>(expected));
            break;
        }
        default:
            break;
    }
    demo_on_message(s, packet.type, m, verdict, broken_rule);
}

void handle_connect(Server& s, const sockaddr_in& from, const char* from_text) {
    if (s.have_peer && same_address(s.peer, from)) {
        send_host_line(s, kHostAccept);  // the host did not hear the first answer
        return;
    }
    if (s.have_peer) say("host %s replaces %s", from_text, s.peer_text);
    s.have_peer = true;
    s.peer = from;
    std::snprintf(s.peer_text, sizeof s.peer_text, "%s", from_text);
    qvsrv::session_start(s.session, from_text, s.control);
    say("host %s connected", from_text);
    send_host_line(s, kHostAccept);
    // Token 0 matches no client: the client answers with its announcement.
    qvsrv::Message m;
    qvsrv::build_text(m, "Quorvane reference server");
    send_message(s, m);
    if (s.demo.active && s.demo.step == DemoStep::connect) {
        s.demo.step = DemoStep::announce;
        s.demo.deadline = Clock::now() + std::chrono::seconds(s.opt.timeout_seconds);
    }
}

void handle_datagram(Server& s, const uint8_t* data, int n, const sockaddr_in& from) {
    char from_text[64];
    address_text(from, from_text, sizeof from_text);
    const size_t prefix = sizeof kHostPrefix - 1;
    const bool host_line = n >= static_cast<int>(prefix) && std::memcmp(data, kHostPrefix, prefix) == 0;
    if (host_line) {
        const std::string text(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
        if (text == kHostConnect) {
            handle_connect(s, from, from_text);
        } else if (text == kHostBye && s.have_peer && same_address(s.peer, from)) {
            say("host %s said bye", from_text);
            s.have_peer = false;
            if (s.demo.active) demo_fail(s, "the host left while waiting for %s", step_name(s.demo.step));
        } else {
            say("ignored host line from %s", from_text);
        }
        return;
    }
    if (!s.have_peer || !same_address(s.peer, from)) {
        say("ignored a datagram of %d bytes from %s, which has not connected", n, from_text);
        return;
    }
    handle_client_packet(s, data, n);
}

// ---- hostile commands ----------------------------------------------------------------

// "forge db|update FILE" or "forge file FILE NAME": the packets go out at
// once, under every key the token leaves; none of the keys is printed.
void forge(Server& s, const char* rest) {
    std::istringstream words(rest);
    std::string what, path, name;
    words >> what >> path;
    if (what == "file") words >> name;
    std::string extra;
    const bool shape = (what == "db" || what == "update" || (what == "file" && !name.empty())) && !path.empty() &&
                       !(words >> extra);
    if (!shape) {
        say("usage: forge db FILE | forge update FILE | forge file FILE NAME");
        return;
    }
    std::string data;
    if (!qvtool::read_whole_file(path, data) || data.empty()) {
        say("forge: cannot read %s (or it is empty)", path.c_str());
        return;
    }
    const std::vector<std::string> keys = qvsrv::guess_request_keys(s.session.token);
    size_t packets = 0;
    for (const std::string& key : keys) {
        std::vector<std::string> out;
        if (what == "db") {
            out = qvmaster::database_packets(data, key);
        } else {
            qvmaster::TransferPlan plan;
            plan.identifier = s.forged_identifier++;
            plan.name = what == "update" ? qvmaster::database_update_name("forged") : name;
            plan.data = data;
            out = qvmaster::transfer_packets(plan, key);
        }
        for (const std::string& p : out) send_datagram(s.sock, s.peer, p.data(), static_cast<int>(p.size()));
        packets += out.size();
    }
    say("forge %s: %u key%s guessed from token %08lX, %u packet%s sent", what.c_str(),
        static_cast<unsigned>(keys.size()), keys.size() == 1 ? "" : "s", static_cast<unsigned long>(s.session.token),
        static_cast<unsigned>(packets), packets == 1 ? "" : "s");
}

// ---- admin commands ------------------------------------------------------------------

void print_help(const Server& s) {
    char list[512];
    qvrefserver::admin_command_list(s.opt.hostile, list, sizeof list);
    say("commands: %s", list);
}

// One admin line: its arguments are checked first, so that a wrong one is
// answered on this side and nothing goes to the client.
void handle_admin_line(Server& s, const std::string& line) {
    using qvrefserver::AdminRead;
    using qvrefserver::AdminWord;
    qvrefserver::AdminCommand c;
    char why[256];
    switch (qvrefserver::read_admin_command(line.c_str(), s.opt.hostile, c, why, sizeof why)) {
        case AdminRead::empty:
            return;
        case AdminRead::unknown:
            say("%s", why);
            print_help(s);
            return;
        case AdminRead::refused:
            say("%s", why);
            return;
        case AdminRead::run:
            break;
    }
    switch (c.word) {
        case AdminWord::quit:
            finish(s, s.exit_code);
            return;
        case AdminWord::help:
            print_help(s);
            return;
        case AdminWord::require:
            require_version(s, c.client, static_cast<int32_t>(c.numbers[0]));
            return;
        default:
            break;
    }
    if (!s.session.token_known) {
        say("no client has announced itself yet");
        return;
    }
    qvsrv::Message m;
    switch (c.word) {
        case AdminWord::forge:
            forge(s, c.text);
            return;
        case AdminWord::say:
            qvsrv::build_text(m, c.text);
            break;
        case AdminWord::binds:
            qvsrv::build_bind_listing(m, c.text);
            break;
        case AdminWord::cvars:
            qvsrv::build_cvar_listing(m, c.text);
            break;
        case AdminWord::usercvars:
            qvsrv::build_user_cvar_listing(m);
            break;
        case AdminWord::changedcvars:
            qvsrv::build_changed_cvar_listing(m);
            break;
        case AdminWord::names:
            qvsrv::build_name_request(m);
            break;
        case AdminWord::file:
            qvsrv::build_file_query(m, c.text);
            break;
        case AdminWord::agent:
            qvsrv::build_agent_command(m, static_cast<int32_t>(c.numbers[0]), c.text);
            break;
        case AdminWord::value:
        case AdminWord::lvalue:
            qvsrv::build_value_query(m, c.text, c.word == AdminWord::lvalue);
            break;
        case AdminWord::challenge:
            qvsrv::session_note_challenge(s.session, c.numbers[0], c.numbers[1]);
            qvsrv::build_challenge(m, c.numbers[0], c.numbers[1], "admin", false);
            break;
        case AdminWord::control:
            send_control(s);
            return;
        case AdminWord::screenshot: {
            qvsrv::ShotOptions options{};
            options.count = c.count;
            for (int32_t i = 0; i < c.count; ++i) options.values[i] = static_cast<int32_t>(c.numbers[i]);
            request_screenshot(s, options);
            return;
        }
        case AdminWord::rules:
            send_rule_batch(s);
            return;
        case AdminWord::rekey:
            qvsrv::session_set_keys(s.session, c.numbers);
            send_control(s);
            return;
        case AdminWord::quit:
        case AdminWord::help:
        case AdminWord::require:
            return;
    }
    send_message(s, m);
}

// ---- main loop -------------------------------------------------------------------------

constexpr char kUsage[] =
    "usage: qvserver-ref [--port N] [--demo] [--timeout SECONDS] [--rules FILE] [--shots DIR] [--demo-screenshot]\n"
    "                    [--client-version N] [--agent-version N] [--packages DIR] [--transfer-rate N] [--hostile]\n";

constexpr qvtool::OptionName kOptions[] = {
    {"--demo", false},          {"--demo-screenshot", false}, {"--hostile", false},      {"--rules", true},
    {"--shots", true},          {"--packages", true},         {"--port", true},          {"--timeout", true},
    {"--client-version", true}, {"--agent-version", true},    {"--transfer-rate", true},
};

// The numeric options: where each goes and its bounds.
struct NumberOption {
    const char* name;
    long low, high;
    const char* what;
};
constexpr NumberOption kNumberOptions[] = {
    {"--port", 0, 65535, "a port"},
    {"--timeout", 1, 3600, "seconds"},
    {"--client-version", 0, 0x7FFFFFFFL, "a version number"},
    {"--agent-version", 0, 0x7FFFFFFFL, "a version number"},
    {"--transfer-rate", 1, 1000, "blocks a second"},
};

qvtool::Parsed parse_options(int argc, char** argv, Options& opt) {
    using qvtool::OptionCheck;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const qvtool::OptionName* known = nullptr;
        const OptionCheck check = qvtool::check_option(kOptions, argc, argv, i, &known);
        if (check != OptionCheck::known) return qvtool::answer_option(check, "qvserver-ref", kUsage, arg);
        if (std::strcmp(arg, "--demo") == 0) {
            opt.demo = true;
            continue;
        }
        if (std::strcmp(arg, "--demo-screenshot") == 0) {
            opt.demo_screenshot = true;
            continue;
        }
        if (std::strcmp(arg, "--hostile") == 0) {
            opt.hostile = true;
            continue;
        }
        const char* value = argv[++i];
        if (std::strcmp(arg, "--rules") == 0) {
            opt.rules_path = value;
            continue;
        }
        if (std::strcmp(arg, "--shots") == 0) {
            opt.shots_dir = value;
            continue;
        }
        if (std::strcmp(arg, "--packages") == 0) {
            opt.packages_dir = value;
            continue;
        }
        // Every other option is a number.
        const NumberOption* o = kNumberOptions;
        while (std::strcmp(arg, o->name) != 0) ++o;
        long n = 0;
        if (!qvtool::read_whole_number(value, o->low, o->high, &n))
            return qvtool::wrong_command_line("qvserver-ref", kUsage, "bad value for %s: %s (want %s, %ld to %ld)", arg,
                                              value, o->what, o->low, o->high);
        if (std::strcmp(arg, "--port") == 0) {
            opt.port = static_cast<uint16_t>(n);
        } else if (std::strcmp(arg, "--timeout") == 0) {
            opt.timeout_seconds = static_cast<int>(n);
        } else if (std::strcmp(arg, "--client-version") == 0) {
            opt.client_version = static_cast<int32_t>(n);
        } else if (std::strcmp(arg, "--agent-version") == 0) {
            opt.agent_version = static_cast<int32_t>(n);
        } else {
            opt.transfer_rate = static_cast<uint32_t>(n);
        }
    }
    return qvtool::Parsed::run;
}

// The control fields the server states: this server's version, the module
// versions it requires, key numbers and a GUID assigned on announcement.
qvsrv::ControlFields default_control(const Options& opt) {
    qvsrv::ControlFields c{};
    std::snprintf(c.tag, sizeof c.tag, "%s", "ref");
    c.server_version = 1100;
    c.client_version = opt.client_version;
    c.agent_version = opt.agent_version;
    const uint32_t seed = static_cast<uint32_t>(Clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) c.keys[i] = 1 + (seed >> (i * 5)) % 999999u;
    return c;
}

// Reads the rules file and shows what it holds and what was refused; false
// when any line was refused, so that no rule is silently missing.
bool load_rules(const char* path, qvsrv::CvarRules& rules) {
    qvsrv::RuleFileReport report;
    const int32_t errors = qvsrv::load_rules_file(path, rules, report);
    for (int32_t i = 0; i < report.kept; ++i) {
        const qvsrv::RuleProblem& p = report.problems[i];
        if (p.line > 0)
            say("rules file %s, line %ld: %s: %s", path, static_cast<long>(p.line), p.error ? "refused" : "note",
                p.why);
        else
            say("rules file %s %s", path, p.why);
    }
    if (errors > 0) {
        say("rules file %s: %ld line%s refused", path, static_cast<long>(errors), errors == 1 ? "" : "s");
        return false;
    }
    say("rules: %ld from %s", static_cast<long>(rules.count), path);
    for (int32_t i = 0; i < rules.count; ++i) say("  rule %s", rules.rules[i].line);
    return true;
}

void run(Server& s, qvtool::InputLines& input) {
    uint8_t buffer[2048];
    while (!s.quit) {
        if (wait_readable(s.sock, kPollMs)) {
            // Everything that has arrived, a bounded number at a time.
            for (int i = 0; i < 64 && !s.quit; ++i) {
                sockaddr_in from{};
                const int n = receive_datagram(s.sock, buffer, static_cast<int>(sizeof buffer), &from);
                if (n < 0) break;
                handle_datagram(s, buffer, n, from);
                if (!wait_readable(s.sock, 0)) break;
            }
        }
        std::string line;
        while (!s.quit && qvtool::take_input_line(input, line)) handle_admin_line(s, line);
        if (s.quit) break;

        const Clock::time_point now = Clock::now();
        if (s.have_peer && s.session.token_known && now - s.last_control >= kControlPeriod) send_control(s);
        poll_screenshots(s);
        poll_transfer(s);
        if (s.demo.active && now >= s.demo.deadline) demo_fail(s, "timed out waiting for %s", step_name(s.demo.step));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Server s;
    const qvtool::Parsed parsed = parse_options(argc, argv, s.opt);
    if (parsed != qvtool::Parsed::run) return qvtool::exit_status(parsed);
    if (!start_network()) {
        std::fprintf(stderr, "qvserver-ref: the network does not start\n");
        return 1;
    }
    uint16_t port = 0;
    s.sock = open_loopback_socket(s.opt.port, &port);
    if (s.sock == kNoSocket) {
        std::fprintf(stderr, "qvserver-ref: cannot listen on 127.0.0.1:%u\n", static_cast<unsigned>(s.opt.port));
        stop_network();
        return 1;
    }
    s.control = default_control(s.opt);
    // At least a few blocks per turn of the loop, which waits up to kPollMs.
    s.pacing.interval_ms = 1000u / s.opt.transfer_rate;
    s.pacing.burst = std::max<uint32_t>(4u, 2u * kPollMs / std::max<uint32_t>(1u, s.pacing.interval_ms));
    say("requiring client version %ld and agent version %ld; module packages from %s",
        static_cast<long>(s.control.client_version), static_cast<long>(s.control.agent_version),
        s.opt.packages_dir);
    qvsrv::shot_receiver_start(s.shots, s.opt.shots_dir, 1 + static_cast<uint32_t>(s.control.keys[3] % 900000u));
    // The rules are large and live as long as the program.
    static qvsrv::CvarRules rules;
    if (s.opt.rules_path && !load_rules(s.opt.rules_path, rules)) {
        stop_network();
        return 2;
    }
    if (s.opt.rules_path) s.rules = &rules;
    say("listening on 127.0.0.1:%u", static_cast<unsigned>(port));
    if (s.opt.demo) {
        s.demo.active = true;
        s.demo.deadline = Clock::now() + std::chrono::seconds(s.opt.timeout_seconds);
    }

    const std::shared_ptr<qvtool::InputLines> input = qvtool::read_input_lines();
    run(s, *input);

    close_socket(s.sock);
    stop_network();
    qvsrv::shot_receiver_release(s.shots);
    // The reader thread may still wait for input; the process exit ends it.
    std::fflush(stdout);
    return s.exit_code;
}

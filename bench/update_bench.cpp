// update_bench.cpp -- qv_update_bench: the client's share of single `ca`
// calls through the module update cycle, and the memory and disk that
// hostile transfers leave held.  Run by hand; the test runs run it once
// with --quick so that a phase that breaks fails them.
//
//   qv_update_bench [--quick] [--show] [--dir DIR] [--transfers N] [--headers N] [--names N]
//
// The program is its own host: the host kit's game context, the client
// linked in, and a game clock of 8 ms per frame (125 frames a second) that
// the program steps, so every run sends the same packets at the same game
// times.  What the reference server and master would send is made with
// their own protocol code (src/server, src/master) and handed to the
// client as the host hands it packets: control messages and message
// transfers on the plain channel, '1' answers and 'C' pieces scrambled
// with the client's request key.  The modules are the sample agent and the
// fixture library, packaged by the packaging tool's code; every record is
// signed with the reference release key (tools/qvpack/fixtures).
//
// Printed per phase: the `ca` calls it took, the worst single call, the
// calls over 1 ms, and the peak heap added during it (every malloc of the
// process is counted).  The hostile shapes end with the heap and the disk
// they leave held.  A slow phase is a figure, not a failure: the program
// fails only when a phase does not reach its end (the agent not installed,
// the library not staged, a merge or a file missing).
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/client_state.h"
#include "base/platform/platform.h"
#include "fake_http.h"
#include "fake_names.h"
#include "features/modules/install.h"
#include "features/modules/module_db.h"
#include "features/modules/resolver.h"
#include "features/modules/transfer.h"
#include "features/modules/web_update.h"
#include "features/serverlink/channel.h"
#include "hostkit/host_kit.h"
#include "master/master_answer.h"
#include "master/transfer_pieces.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "qvpack/package.h"
#include "server/module_transfer.h"
#include "top/frame_pass.h"
#include "top/startup.h"

extern "C" int32_t QV_CDECL cb(QvGameContext* ctx, int32_t code, int32_t arg, char* text, int32_t retries);
extern "C" int32_t QV_CDECL ca(QvGameContext* ctx, int32_t budget_ms);

// ---- heap accounting ------------------------------------------------------------
// Every allocation of the process passes through these, so the peak seen
// during a phase includes buffers that live only inside one call.

namespace {
std::atomic<long long> g_heap_in_use{0};
std::atomic<long long> g_heap_peak{0};

void heap_add(void* p) {
    if (!p) return;
    const long long size = static_cast<long long>(malloc_usable_size(p));
    const long long now = g_heap_in_use.fetch_add(size) + size;
    long long peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
}
void heap_remove(void* p) {
    if (p) g_heap_in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
}  // namespace

#include "heap_hooks.h"
#include "worker_clock.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFrameMs = 8;  // 125 frames a second
constexpr int kStallFrames = 250;  // while a web update's server stalls
constexpr int32_t kBudgetMs = 8;

uint32_t g_now = 1000;
uint32_t bench_ticks() { return g_now; }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// ---- phases ------------------------------------------------------------------------

struct Phase {
    std::string name;
    std::vector<double> ms;  // client time per frame: the packets handed over and the `ca`
    long long peak_heap = 0;
    std::string note;        // what the phase held at its end, or why it broke
    bool broken = false;
};

std::vector<Phase> g_phases;
Phase* g_phase = nullptr;
long long g_phase_heap = 0;

void begin_phase(const std::string& name) {
    g_phases.push_back(Phase{name, {}, 0, "", false});
    g_phase = &g_phases.back();
    g_phase_heap = g_heap_in_use.load();
    g_heap_peak = g_phase_heap;
}
void end_phase() {
    g_phase->peak_heap = g_heap_peak.load() - g_phase_heap;
    g_phase = nullptr;
}
void broken(const std::string& why) {
    g_phase->note = g_phase->broken ? g_phase->note + "; " + why : why;
    g_phase->broken = true;
}

qvhost::FakeHost g_host;
fs::path g_client_dir;
double g_pending_ms = 0;  // client time of the packets handed over since the last frame

// One frame: the game clock moves on, one `ca`, timed with whatever the
// host handed the client since the last one.
void frame() {
    g_now += kFrameMs;
    const auto t0 = Clock::now();
    ca(&g_host.ctx, kBudgetMs);
    const double took = ms_since(t0) + g_pending_ms;
    g_pending_ms = 0;
    if (g_phase) g_phase->ms.push_back(took);
}
void frames(int n) {
    for (int i = 0; i < n; ++i) frame();
}
// Frames until the client has taken in everything queued (passes may be
// spaced out after a long one), then n more.
// Work the client hands to its workers (database updates, installs,
// transfers) is waited for the way a game's frames would: real time passes
// between the frames (not counted).
bool workers_busy() {
    return qv::database_update_pending() || qv::install_pending() || qv::transfer_jobs_running();
}
void wait_for_workers() {
    for (int i = 0; i < 20000 && workers_busy(); ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(250));
        frame();
    }
}
void settle(int n) {
    for (int i = 0; i < 5000 && qv::event_queue().count > 0; ++i) frame();
    wait_for_workers();
    frames(n);
    // An update that a pass among them handed over (a 'C' transfer's).
    wait_for_workers();
}

// A packet as the host hands it over (queued by `cb`, handled by the next
// `ca`).
// A full queue refuses the packet: the host has sent faster than the
// frames take them in, which is not what is measured here, so the frame
// runs and the packet is handed over again (counted).
uint64_t g_queue_full = 0;
void packet(std::string bytes) {
    bytes.push_back('\0');
    for (int tries = 0; tries < 1000; ++tries) {
        const auto t0 = Clock::now();
        const int32_t refused = cb(&g_host.ctx, QV_EVENT_PACKET, static_cast<int32_t>(bytes.size() - 1), bytes.data(), 0);
        g_pending_ms += ms_since(t0);
        if (!refused) return;
        ++g_queue_full;
        frame();
    }
}

std::string le32(uint32_t v) {
    uint8_t b[4];
    qv::proto::put_le32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}

// One inner message on the plain channel, as the reference server sends
// before the channel key is agreed.
void server_message(const char* bytes, size_t length) {
    packet("QV_P" + le32(qv::client_token()) + std::string(bytes, length));
}
void server_message(const std::string& m) { server_message(m.data(), m.size()); }

// A console command line as the player types it.
void command(const std::string& line) {
    std::string text = line;
    const auto t0 = Clock::now();
    cb(&g_host.ctx, QV_EVENT_COMMAND, static_cast<int32_t>(text.size()), text.data(), 0);
    g_pending_ms += ms_since(t0);
}

// ---- what the server and the master send ---------------------------------------

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

qvpack::PrivateSeed g_seed;

std::string signed_line(char kind, char platform, int32_t version, const std::string& module) {
    qvpack::ModuleLine line = qvpack::describe_module(kind, platform, version, module);
    qvpack::sign_module_line(line, g_seed);
    return qvpack::format_module_line(line) + "\r\n";
}
// A master's S line, signed: a client with release keys adds no master
// whose line does not verify.
std::string master_line(int id, const std::string& host, int port) {
    const std::string text = "<p> S " + std::to_string(id) + " " + host + " " + std::to_string(port) + " 0";
    std::string out, why;
    if (!qvpack::sign_master_line(text, nullptr, g_seed, out, &why)) return text + "\r\n";
    return out + "\r\n";
}
std::string unsigned_line(char kind, char platform, int32_t version, const std::string& module) {
    return qvpack::format_module_line(qvpack::describe_module(kind, platform, version, module)) + "\r\n";
}

// The control message requiring a client and an agent version; the first
// key differs per message, as the server's do.
uint32_t g_control_key = 100;
void control(int32_t client_version, int32_t agent_version) {
    server_message("Cx 1060 " + std::to_string(client_version) + " " + std::to_string(agent_version) + " " +
                   std::to_string(++g_control_key) + " 22 33 44 g");
}

// A module package sent as the reference server sends it: the 'G'
// announcement, then 'H' blocks at its pace, one frame after another.
// Returns the frames it took.
int message_transfer(char kind, int32_t version, const std::string& package) {
    qvsrv::ModuleTransfer t{};
    qvsrv::Message m{};
    char name[32];
    qvsrv::package_file_name(kind, version, name, sizeof name);
    qvsrv::transfer_start(t, kind == 'a' ? 'A' : 'C', version, name,
                          std::vector<uint8_t>(package.begin(), package.end()), g_now, m);
    server_message(m.bytes, static_cast<size_t>(m.length));
    int n = 0;
    while (t.sending && n < 100000) {
        while (qvsrv::transfer_next_block(t, qvsrv::kDefaultTransferPacing, g_now, m))
            server_message(m.bytes, static_cast<size_t>(m.length));
        frame();
        ++n;
    }
    frame();  // the last blocks
    return n + 1;
}

// Packets handed over a few per frame, then frames until the client is
// idle again.
void deliver(const std::vector<std::string>& packets, int per_frame, int after) {
    int queued = 0;
    for (const std::string& p : packets) {
        packet(p);
        if (++queued == per_frame) {
            frame();
            queued = 0;
        }
    }
    settle(after);
}

// Module-database text for the masters the client knows: `per_list`
// versions in each of `lists` lists of every master, signed or not.
struct Master {
    int id;
    std::string host;
    int port;
};
std::string database_text(const std::vector<Master>& masters, int lists, int per_list, int32_t first_version,
                          bool sign) {
    static const char kKinds[] = "ACS", kPlatforms[] = "WLM";
    std::string text;
    for (size_t m = 0; m < masters.size(); ++m) {
        text += master_line(masters[m].id, masters[m].host, masters[m].port);
        for (int li = 0; li < lists; ++li)
            for (int v = 0; v < per_list; ++v) {
                const char kind = kKinds[li / 3], platform = kPlatforms[li % 3];
                const int32_t version = first_version + v;
                // The same file under every master (records of one version
                // with other digests conflict and are refused).
                const std::string module = std::string("module ") + kind + platform +
                                           std::to_string(version) + std::string(200, 'x');
                text += sign ? signed_line(kind, platform, version, module)
                             : unsigned_line(kind, platform, version, module);
            }
    }
    return text;
}

size_t database_records() {
    const qv::ModuleDatabase& db = qv::module_database();
    size_t n = 0;
    for (int e = 0; e < db.count; ++e)
        for (int li = 0; li < qv::kListsPerMaster; ++li) n += static_cast<size_t>(db.entries[e].lists[li].count);
    return n;
}
size_t signed_records() {
    const qv::ModuleDatabase& db = qv::module_database();
    size_t n = 0;
    for (int e = 0; e < db.count; ++e)
        for (int li = 0; li < qv::kListsPerMaster; ++li)
            for (int r = 0; r < db.entries[e].lists[li].count; ++r)
                n += db.entries[e].lists[li].records[r].signature[0] != '\0';
    return n;
}

size_t records_from(int32_t version) {
    const qv::ModuleDatabase& db = qv::module_database();
    size_t n = 0;
    for (int e = 0; e < db.count; ++e)
        for (int li = 0; li < qv::kListsPerMaster; ++li)
            for (int r = 0; r < db.entries[e].lists[li].count; ++r)
                n += db.entries[e].lists[li].records[r].version >= version;
    return n;
}

std::string request_key() { return qv::client_state().request_key; }

// 'C' pieces: the reference master's, or hand-made hostile ones.
uint32_t g_transfer_id = 1000;
std::vector<std::string> c_transfer(const std::string& name, const std::string& data, bool compress) {
    qvmaster::TransferPlan plan;
    plan.identifier = ++g_transfer_id;
    plan.name = name;
    plan.data = data;
    plan.compress = compress;
    return qvmaster::transfer_packets(plan, request_key());
}
std::string be32(uint32_t v) {
    uint8_t b[4];
    qv::proto::put_be32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}
std::string c_piece(std::string payload) {
    qvmaster::scramble_piece(payload, request_key());
    return "QV_C" + payload;
}
std::string c_header(uint32_t id, uint32_t unpacked, uint32_t transferred, const std::string& md5,
                     const std::string& name) {
    return c_piece(be32(id) + qv::proto::kTransferHeaderTag + be32(unpacked) + be32(transferred) + md5 + name +
                   std::string(1, '\0'));
}
std::string c_data(uint32_t id, uint32_t block, const std::string& bytes) {
    return c_piece(be32(id) + qv::proto::kTransferDataTag + be32(block) + bytes);
}

std::string md5_raw(const std::string& data) {
    std::vector<std::string> probe;  // the master's pieces carry the digest the client checks
    qvmaster::TransferPlan plan{1, "x", data, false};
    probe = qvmaster::transfer_packets(plan, "");
    return probe.empty() ? std::string(16, '\0') : probe[0].substr(4 + 16, 16);
}

// Pseudo-random bytes that compress somewhat, as a module file does.
std::string file_like(size_t n) {
    std::string s(n, '\0');
    uint32_t seed = 7;
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(((seed >> 16) & 0x1F) + (i / 4096 & 0x3F));
    }
    return s;
}

uintmax_t disk_under(const fs::path& dir) {
    uintmax_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
}

long long rss_bytes() {
    std::ifstream in("/proc/self/statm");
    long long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * 4096;
}

// ---- printing -----------------------------------------------------------------------

void print_table(const char* title, size_t from, size_t to) {
    std::printf("\n%s\n\n", title);
    std::printf("| %-58s | %6s | %9s | %5s | %9s |\n", "phase", "calls", "worst ms", ">1ms", "peak MB");
    std::printf("|------------------------------------------------------------|-------:|----------:|------:|----------:|\n");
    for (size_t i = from; i < to && i < g_phases.size(); ++i) {
        const Phase& p = g_phases[i];
        const double worst = p.ms.empty() ? 0 : *std::max_element(p.ms.begin(), p.ms.end());
        const long over = static_cast<long>(std::count_if(p.ms.begin(), p.ms.end(), [](double x) { return x > 1.0; }));
        std::printf("| %-58s | %6zu | %9.3f | %5ld | %9.2f |\n", p.name.c_str(), p.ms.size(), worst, over,
                    static_cast<double>(p.peak_heap) / 1e6);
    }
    for (size_t i = from; i < to && i < g_phases.size(); ++i)
        if (!g_phases[i].note.empty())
            std::printf("  %s: %s%s\n", g_phases[i].name.c_str(), g_phases[i].broken ? "BROKEN: " : "",
                        g_phases[i].note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, show = false;
    std::string dir = (fs::temp_directory_path() / "qv_update_bench").string();
    int transfers = 8, headers = 100000, names = 4, answer_records = 5000;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--quick")) {
            quick = true;
            transfers = 1;
            headers = 2000;
            names = 1;
            answer_records = 500;
        } else if (!std::strcmp(argv[i], "--show")) {
            show = true;  // the console and the packets sent, and the directory kept
        } else if (!std::strcmp(argv[i], "--dir") && more) {
            dir = argv[++i];
        } else if (!std::strcmp(argv[i], "--transfers") && more) {
            transfers = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--headers") && more) {
            headers = std::atoi(argv[++i]);
        } else if (!std::strcmp(argv[i], "--names") && more) {
            names = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: qv_update_bench [--quick] [--show] [--dir DIR] [--transfers N] [--headers N] [--names N]\n");
            return 2;
        }
    }

    std::string why;
    if (!qvpack::parse_private_key(read_file(QV_BENCH_PRIVATE_KEY_FILE), g_seed, &why)) {
        std::fprintf(stderr, "qv_update_bench: the reference release key: %s\n", why.c_str());
        return 1;
    }
    const std::string agent = read_file(QV_BENCH_AGENT_LIBRARY);
    // The fixture library padded to the size of a client build (1.25 MB):
    // the loader ignores bytes after the sections, the digests cover them.
    const std::string library = read_file(QV_BENCH_FIXTURE_LIBRARY) + file_like(1250000);
    std::string agent_package, library_package;
    if (agent.empty() || library.empty() || !qvpack::make_package(agent, agent_package, &why) ||
        !qvpack::make_package(library, library_package, &why)) {
        std::fprintf(stderr, "qv_update_bench: the module packages: %s\n", why.c_str());
        return 1;
    }
    const int32_t own = QV_CLIENT_VERSION, agent_version = QV_BENCH_AGENT_VERSION,
                  library_version = QV_BENCH_FIXTURE_VERSION;

    fs::remove_all(dir);
    g_client_dir = fs::path(dir) / "qv";
    fs::create_directories(g_client_dir);
    write_file(g_client_dir / "qvclgame.cfg", "cl_quorvane 1\r\n");
    // The deployment's records of the two modules, signed, under a signed
    // master with a numeric address (never resolved); the answers below
    // update it and the three built-in masters.
    write_file(g_client_dir / "qvcl.db", master_line(7, "127.0.0.5", 27961) +
                                             signed_line('A', 'W', agent_version, agent) +
                                             signed_line('C', 'W', library_version, library));
    auto backslashed = [](std::string p) {
        for (char& c : p)
            if (c == '/') c = '\\';
        return p + "\\";
    };
    qv::plat::set_tick_source(bench_ticks);
    // Names resolve from the program's own table, never the network.
    qvtest::fake_name("web.bench", "127.0.0.2");
    qv::plat::set_name_lookup(qvtest::fake_lookup);
    qvhost::init_host(g_host, "", backslashed(dir).c_str(), backslashed(g_client_dir.string()).c_str());
    qvhost::add_cvar(g_host, "name", "Player");
    // In a game on the reference server: the client's periodic work for a
    // connected game runs (the install job among it).
    g_host.server_address = "127.0.0.1:27960";
    // The host kit logs what the client asks and sends; room first, so that
    // its growth is not charged to a phase.
    g_host.queries.reserve(1 << 16);

    std::printf("qv_update_bench%s: client %d, agent %d (package %zu bytes), library %d (package %zu bytes), "
                "8 ms of game time per frame\n",
                quick ? " --quick" : "", own, agent_version, agent_package.size(), library_version,
                library_package.size());

    begin_phase("start-up");
    frame();
    settle(20);
    end_phase();

    // ---- the update cycle ----
    const size_t cycle_first = g_phases.size();
    begin_phase("agent received and installed");
    control(own, agent_version);
    settle(2);
    message_transfer('a', agent_version, agent_package);
    settle(20);
    control(own, agent_version);  // the server's next control message: the client installs what it received
    settle(20);
    {
        char unpacked[32];
        std::snprintf(unpacked, sizeof unpacked, "wa%06d.dll", agent_version);
        if (!fs::exists(g_client_dir / "dll" / unpacked) && !fs::exists(g_client_dir / "qvag.dll"))
            broken("no agent module on disk after its transfer");
    }
    end_phase();

    begin_phase("client library transfer finished");
    control(library_version, agent_version);
    settle(2);
    message_transfer('c', library_version, library_package);
    end_phase();

    begin_phase("client library checked and staged");
    settle(20);
    control(library_version, agent_version);
    for (int i = 0; i < 500 && g_host.ctx.client_update_ready == 0; ++i) {
        frame();
        wait_for_workers();
    }
    settle(10);
    if (g_host.ctx.client_update_ready == 0) broken("the library was not staged");
    end_phase();

    begin_phase("5 control messages while the staged library waits");
    for (int i = 0; i < 5; ++i) {
        control(library_version, agent_version);
        settle(20);
    }
    if (g_host.ctx.client_update_ready == 0) broken("the staged library was dropped");
    end_phase();

    std::vector<Master> masters;
    for (int e = 0; e < qv::module_database().count; ++e) {
        const qv::MasterEntry& m = qv::module_database().entries[e];
        masters.push_back(Master{m.id, m.host, m.port});
    }
    const std::string key = request_key();
    {
        const std::string records = std::to_string(masters.size() * 7 * 8);
        begin_phase("'1' answer: " + records + " unsigned records");
        deliver(qvmaster::database_packets(database_text(masters, 7, 8, 10, false), key), 1, 10);
        end_phase();
        begin_phase("'1' answer: " + records + " signed records replacing unsigned ones");
        deliver(qvmaster::database_packets(database_text(masters, 7, 8, 10, true), key), 1, 10);
        if (signed_records() == 0) broken("no signed record in the database");
        g_phase->note = std::to_string(database_records()) + " records, " + std::to_string(signed_records()) +
                        " signed";
        end_phase();
        if (show)
            for (int e = 0; e < qv::module_database().count; ++e) {
                const qv::MasterEntry& m = qv::module_database().entries[e];
                std::printf("master %d %s:%d lists", m.id, m.host, m.port);
                for (int li = 0; li < qv::kListsPerMaster; ++li) std::printf(" %d", m.lists[li].count);
                std::printf("\n");
            }
        const int per_list = (answer_records + 9 * static_cast<int>(masters.size()) - 1) /
                             (9 * static_cast<int>(masters.size()));
        const std::string text = database_text(masters, 9, per_list, 100, true);
        const auto packets = qvmaster::database_packets(text, key);
        begin_phase("'1' answer: " + std::to_string(per_list * 9 * static_cast<int>(masters.size())) +
                    " signed records over " + std::to_string(packets.size()) + " packets");
        deliver(packets, 1, 10);
        g_phase->note = std::to_string(database_records()) + " records kept, " + std::to_string(signed_records()) +
                        " signed";
        end_phase();
    }
    {
        const std::string text = database_text(masters, 7, 8, 1000, true);
        const auto packets = c_transfer(qvmaster::database_update_name("bench"), text, false);
        begin_phase("'C' database update: " + std::to_string(masters.size() * 7 * 8) + " signed records");
        deliver(packets, 4, 20);
        if (records_from(1000) == 0) broken("the update's records are not in the database");
        g_phase->note = std::to_string(records_from(1000)) + " of its records in the database";
        end_phase();
    }
    {
        fs::create_directories(g_client_dir / "htm");
        const std::string data = file_like(4u << 20);
        const auto packets = c_transfer("htm\\bench.htm", data, true);
        begin_phase("'C' transfer: 4 MiB compressed (" + std::to_string(packets.size() - 1) + " pieces)");
        deliver(packets, 4, 40);
        std::error_code ec;
        const auto size = fs::file_size(g_client_dir / "htm" / "bench.htm", ec);
        if (ec || size != data.size()) broken("htm\\bench.htm was not written whole");
        end_phase();
    }
    {
        // The web page of the reference deployment from an HTTP server on
        // a loopback address; the check's connection runs off the frame
        // thread, so the frames wait for it in real time as well.
        // The client reads at most 4 KiB of the answer: the page holds as
        // many signed records of one master as fit.
        std::string answer;
        int page_records = 0;
        for (int n = 1; n <= 64; ++n) {
            const std::string longer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n" +
                                       database_text({masters[0]}, 1, n, 2000, true);
            if (longer.size() >= 4096) break;
            answer = longer;
            page_records = n;
        }
        qvtest::FakeHttp web("127.0.0.2", qvtest::HttpScript{answer});
        command("QV_WEBSERVER web.bench:" + std::to_string(web.port()));
        for (int i = 0; i < 2000 && !qv::ResolveHostName("web.bench"); ++i) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        begin_phase("web page merge: " + std::to_string(page_records) + " signed records (" +
                    std::to_string(answer.size()) + " bytes)");
        g_host.console.clear();
        command("QV_WEBUPDATE");
        bool done = false;
        for (int i = 0; i < 5000 && !done; ++i) {
            frame();
            for (const std::string& line : g_host.console)
                done = done || line.rfind("QV Web Update", 0) == 0 || line.rfind("Web Update", 0) == 0 ||
                       line.rfind("ERROR:", 0) == 0;
            if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        settle(10);
        if (records_from(2000) == 0) broken("the page's records are not in the database");
        g_phase->note = std::to_string(records_from(2000)) + " of its records in the database";
        end_phase();
    }
    {
        // A web server that takes the request and never answers: the frames
        // while the check's worker waits out its bound.  The worker runs on
        // the test's workers' clock, so the bound comes when the phase says
        // and the phase costs no seconds of waiting.
        qvtest::WorkerClock& clock = qvtest::WorkerClock::get();
        qvtest::FakeHttp web("127.0.0.2", qvtest::HttpScript{"", 0, 0, false, true});
        command("QV_WEBSERVER web.bench:" + std::to_string(web.port()));
        g_now += 61000;  // past the minute since the last check
        frames(20);      // what that minute leaves for the frames is not this phase's
        clock.use();
        begin_phase("web update: the server never answers (" + std::to_string(kStallFrames) + " frames)");
        g_host.console.clear();
        command("QV_WEBUPDATE");
        frames(kStallFrames);
        if (!qv::web_update_running()) broken("the check ended while the server stalled");
        // The worker's bound on the whole answer, 4000 ms of its clock from
        // when it began to receive.  The name resolver reads the same clock,
        // so a read does not tell that the worker has taken its start: the
        // clock moves by the bound until the check ends (at most twice
        // after the worker's start).
        clock.wait_until([&] { return clock.reads() > 0 || !qv::web_update_running(); });
        for (int round = 0; round < 4 && qv::web_update_running(); ++round) {
            clock.advance(4000);
            for (int i = 0; i < 2000 && qv::web_update_running(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                frame();
            }
        }
        // The outcome is printed by a periodic pass after the worker's end.
        bool timed_out = false;
        for (int i = 0; i < 500 && !timed_out; ++i) {
            frame();
            for (const std::string& line : g_host.console) timed_out = timed_out || line == "Web Update Failed: Timeout";
        }
        if (!timed_out) {
            std::string seen;
            for (const std::string& line : g_host.console) seen += " [" + line + "]";
            broken("the check did not end at its bound; the console:" + seen);
        }
        end_phase();
        clock.release();
        qv::plat::set_worker_clock(nullptr);
    }
    const size_t cycle_last = g_phases.size();

    // ---- hostile shapes ----
    const size_t hostile_first = g_phases.size();
    const long long heap_before = g_heap_in_use.load();
    const uintmax_t disk_before = disk_under(g_client_dir);
    {
        begin_phase(std::to_string(transfers) + " 'C' transfers of 48 MiB, never finished");
        const uint32_t size = qv::kMaxTransferSize;
        for (int i = 0; i < transfers; ++i) {
            const uint32_t id = ++g_transfer_id;
            packet(c_header(id, size, size, std::string(16, '\0'), "htm\\never" + std::to_string(i) + ".htm"));
            frame();
            packet(c_data(id, 0, std::string(1024, 'x')));
            frame();
        }
        settle(10);
        g_phase->note = "heap held " + std::to_string((g_heap_in_use.load() - heap_before) >> 20) + " MiB, " +
                        std::to_string(qv::packet_transfer_count()) + " transfers open";
        end_phase();
    }
    {
        begin_phase(std::to_string(headers) + " header-only 'C' records");
        const long long before = g_heap_in_use.load();
        for (int i = 0; i < headers; ++i) {
            packet(c_header(++g_transfer_id, 1024, 1024, std::string(16, '\0'), "htm\\header.htm"));
            if (i % 50 == 49) frame();
        }
        settle(10);
        g_phase->note = "heap held " + std::to_string((g_heap_in_use.load() - before) >> 20) + " MiB, " +
                        std::to_string(qv::packet_transfer_count()) + " transfers open";
        end_phase();
        begin_phase("  100 data pieces after them");
        const uint32_t id = ++g_transfer_id;
        const std::string data = file_like(100 * 1024);
        packet(c_header(id, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(data.size()), md5_raw(data),
                        "htm\\after.htm"));
        frame();
        for (uint32_t b = 0; b < 100; ++b) {
            packet(c_data(id, b, data.substr(b * 1024, 1024)));
            frame();
        }
        settle(10);
        end_phase();
    }
    {
        begin_phase(std::to_string(names) + " compressed 'C' transfers of 48 MiB to new names");
        const std::string zeros(qv::kMaxTransferSize, '\0');
        size_t wire = 0;
        for (int i = 0; i < names; ++i) {
            const auto packets = c_transfer("htm\\inflated" + std::to_string(i) + ".htm", zeros, true);
            wire += packets.size();
            deliver(packets, 4, 0);
        }
        settle(40);
        g_phase->note = std::to_string(wire) + " pieces sent; disk added " +
                        std::to_string((disk_under(g_client_dir) - disk_before) >> 20) + " MiB";
        end_phase();
    }
    {
        begin_phase("'G' announcement of 48 MiB");
        char name[32];
        qvsrv::package_file_name('a', agent_version + 1, name, sizeof name);
        server_message("G" + std::to_string(qv::kMaxTransferSize) + " " + std::string(32, '0') + " " + name);
        settle(10);
        end_phase();
    }
    const size_t hostile_last = g_phases.size();

    print_table("The update cycle, client time per frame (the packets handed over and the `ca`):", cycle_first,
                cycle_last);
    print_table("Hostile shapes:", hostile_first, hostile_last);
    if (g_queue_full)
        std::printf("\nThe event queue was full %llu times: those packets were handed over again a frame later\n",
                    static_cast<unsigned long long>(g_queue_full));
    std::printf("\nHeld at the end of the hostile shapes: heap %.1f MiB over the update cycle's (process resident "
                "%.1f MiB), disk %.1f MiB over it in the client directory\n",
                static_cast<double>(g_heap_in_use.load() - heap_before) / 1048576.0,
                static_cast<double>(rss_bytes()) / 1048576.0,
                static_cast<double>(disk_under(g_client_dir) - disk_before) / 1048576.0);

    if (show)
        for (const std::string& line : g_host.console) std::printf("console: %s\n", line.c_str());
    if (show)
        for (const std::string& p : g_host.packets) std::printf("sent: %.60s\n", p.c_str());
    int status = 0;
    for (const Phase& p : g_phases)
        if (p.broken) status = 1;
    qv::unload_client();
    qv::plat::set_tick_source(nullptr);
    qv::plat::set_name_lookup(nullptr);
    qvhost::set_current_host(nullptr);
    std::error_code ec;
    if (!show) fs::remove_all(dir, ec);
    if (status) std::printf("qv_update_bench: a phase broke\n");
    return status;
}

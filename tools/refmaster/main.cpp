// refmaster/main.cpp -- qvmaster-ref, the reference master: listens on
// loopback UDP for master requests and answers each with '1' packets that
// carry the module-database text of a file the admin names, scrambled with
// the request key the client sent.  The file is read again for every
// request, so that an admin (or a test) can change what the master
// publishes while it runs.  Prints every request and every answer.
//
//   qvmaster-ref --db FILE [--port N] [--timeout SECONDS]
//                [--send FILE [--as NAME]]... [--send-db FILE]... [--compress]
//                [--rate PIECES]
//
// After the '1' packets the client that asked also gets, as 'C' transfers
// (master/transfer_pieces.h), every file named with --send, under NAME or,
// by default, "htm\" and the file's name in lower case for a package
// (.htm) and the bare file name otherwise; and the text of every --send-db
// file as a module-database update.  With --compress the data travels as
// zlib's stream where that is smaller.  Pieces go out at PIECES a second
// (default 100), so that the client's frames keep up with them.  The files
// are read again for every request.
//
// It ends after SECONDS (default 600) or at the end of standard input.
//
// Standard input takes admin commands, so that a test can make the master
// answer as a hostile one would (the answers of a master that turned bad,
// or of anyone who saw the request and its key on the way):
//   hostile FILE        answer with FILE's text instead of --db's, and send
//                       none of the --send and --send-db transfers
//   send FILE NAME      also send FILE as a 'C' transfer named NAME
//   send-db FILE        also send FILE's text as a database update
//   honest              back to --db and the start-up transfers; the
//                       transfers added by commands are dropped
#include <cctype>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/input_lines.h"
#include "common/net.h"
#include "common/options.h"
#include "master/master_answer.h"
#include "master/transfer_pieces.h"

namespace {

using qvtool::close_socket;
using qvtool::kNoSocket;
using qvtool::socket_t;

__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    std::printf("qvmaster-ref: ");
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

std::string address_text(const sockaddr_in& a) {
    const uint32_t ip = ntohl(a.sin_addr.s_addr);
    char out[32];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", (ip >> 24) & 0xFFu, (ip >> 16) & 0xFFu, (ip >> 8) & 0xFFu,
                  ip & 0xFFu, static_cast<unsigned>(ntohs(a.sin_port)));
    return out;
}

constexpr char kUsage[] =
    "usage: qvmaster-ref --db FILE [--port N] [--timeout SECONDS] [--send FILE [--as NAME]]... [--send-db FILE]..."
    " [--compress] [--rate PIECES]\n";

struct Sending {
    std::string path;
    std::string name;      // empty: from the file's name
    bool database = false;
};

// The last part of a path, either slash.
std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A package goes where the client looks for packages; anything else into
// the client directory itself.
std::string default_name(const std::string& path) {
    std::string name = base_name(path);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool package = name.size() > 4 && name.compare(name.size() - 4, 4, ".htm") == 0;
    return package ? "htm\\" + name : name;
}

struct Outgoing {
    sockaddr_in to;
    std::string bytes;
};

// What the master answers with: the start-up choice, or what the admin
// commands set.
struct Answering {
    bool hostile = false;
    std::string db;                 // the answer text's file while hostile
    std::vector<Sending> added;     // transfers added by commands
};

// One admin command line.
void take_command(const std::string& line, Answering& a) {
    std::istringstream words(line);
    std::string word, file, name;
    words >> word;
    if (word.empty()) return;
    if (word == "hostile" && (words >> file)) {
        a.hostile = true;
        a.db = file;
        say("hostile: answering with %s, without the start-up transfers", file.c_str());
    } else if (word == "send" && (words >> file >> name) && name.size() <= qvmaster::kMaxPieceName) {
        a.added.push_back(Sending{file, name, false});
        say("sending %s as \"%s\" with every answer", file.c_str(), name.c_str());
    } else if (word == "send-db" && (words >> file)) {
        a.added.push_back(Sending{file, "", true});
        say("sending %s as a database update with every answer", file.c_str());
    } else if (word == "honest") {
        a = Answering{};
        say("honest: answering with the start-up database and transfers");
    } else {
        say("unknown command: %s (hostile FILE | send FILE NAME | send-db FILE | honest)", line.c_str());
    }
}

constexpr qvtool::OptionName kOptions[] = {
    {"--db", true},   {"--port", true}, {"--timeout", true}, {"--send", true},
    {"--as", true},   {"--send-db", true}, {"--compress", false}, {"--rate", true},
};

struct Options {
    std::string db;
    long port = 0, timeout = 600, rate = 100;
    bool compress = false;
    std::vector<Sending> sendings;
};

qvtool::Parsed parse_options(int argc, char** argv, Options& o) {
    using qvtool::OptionCheck;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const qvtool::OptionName* known = nullptr;
        const OptionCheck check = qvtool::check_option(kOptions, argc, argv, i, &known);
        if (check != OptionCheck::known) return qvtool::answer_option(check, "qvmaster-ref", kUsage, arg);
        const std::string name = arg;
        if (name == "--compress") {
            o.compress = true;
            continue;
        }
        const char* value = argv[++i];
        if (name == "--db") {
            o.db = value;
        } else if (name == "--send" || name == "--send-db") {
            o.sendings.push_back(Sending{value, "", name == "--send-db"});
        } else if (name == "--as") {
            if (o.sendings.empty() || o.sendings.back().database || !o.sendings.back().name.empty())
                return qvtool::wrong_command_line("qvmaster-ref", kUsage, "--as names the --send FILE just before it");
            o.sendings.back().name = value;
        } else {
            long* target = name == "--port" ? &o.port : name == "--timeout" ? &o.timeout : &o.rate;
            const long low = name == "--port" ? 0 : 1;
            const long high = name == "--port" ? 65535 : name == "--timeout" ? 0x7FFFFFFFL : 1000;
            if (!qvtool::read_whole_number(value, low, high, target))
                return qvtool::wrong_command_line("qvmaster-ref", kUsage, "bad value for %s: %s (want %ld to %ld)", arg,
                                                  value, low, high);
        }
    }
    if (o.db.empty()) return qvtool::wrong_command_line("qvmaster-ref", kUsage, "--db is required");
    return qvtool::Parsed::run;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const qvtool::Parsed parsed = parse_options(argc, argv, o);
    if (parsed != qvtool::Parsed::run) return qvtool::exit_status(parsed);
    const std::string& db = o.db;
    const long port = o.port, timeout = o.timeout, rate = o.rate;
    const bool compress = o.compress;
    const std::vector<Sending>& sendings = o.sendings;
    for (const Sending& sending : sendings) {
        const std::string name = sending.database ? qvmaster::database_update_name(base_name(sending.path))
                                 : sending.name.empty() ? default_name(sending.path)
                                                        : sending.name;
        if (name.size() > qvmaster::kMaxPieceName) {
            std::fprintf(stderr, "qvmaster-ref: the name %s is longer than %u characters\n", name.c_str(),
                         static_cast<unsigned>(qvmaster::kMaxPieceName));
            return 2;
        }
    }
    if (!qvtool::start_network()) {
        std::fprintf(stderr, "qvmaster-ref: the network does not start\n");
        return 1;
    }
    socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (s == kNoSocket || bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        std::fprintf(stderr, "qvmaster-ref: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    say("listening on %s", address_text(addr).c_str());
    const std::shared_ptr<qvtool::InputLines> input = qvtool::read_input_lines();
    Answering answering;

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    const auto piece_interval = std::chrono::microseconds(1000000 / rate);
    auto next_piece = std::chrono::steady_clock::now();
    std::deque<Outgoing> outgoing;  // 'C' pieces waiting for their turn
    uint32_t next_identifier = 1 + static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count() % 0x7FFFFFF0);
    uint8_t buffer[2049];
    for (;;) {
        // Commands first, so that the last ones before the end of input
        // still count.
        const bool input_ended = qvtool::input_ended(*input);
        std::string line;
        while (qvtool::take_input_line(*input, line)) take_command(line, answering);
        if (input_ended || std::chrono::steady_clock::now() >= end) break;
        // Pieces that are due.
        while (!outgoing.empty() && std::chrono::steady_clock::now() >= next_piece) {
            const Outgoing& o = outgoing.front();
            sendto(s, o.bytes.data(), static_cast<int>(o.bytes.size()), 0, reinterpret_cast<const sockaddr*>(&o.to),
                   sizeof o.to);
            outgoing.pop_front();
            next_piece += piece_interval;
            if (outgoing.empty()) say("all transfer pieces sent");
        }
        if (outgoing.empty()) next_piece = std::chrono::steady_clock::now();
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, outgoing.empty() ? 200000 : 2000};
        if (select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const int n = static_cast<int>(recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer - 1, 0,
                                                reinterpret_cast<sockaddr*>(&from), &from_length));
        if (n <= 0) continue;
        qvmaster::MasterRequest request;
        if (!qvmaster::parse_master_request(buffer, static_cast<size_t>(n), request)) {
            say("ignored %s bytes from %s: not a master request", std::to_string(n).c_str(), address_text(from).c_str());
            continue;
        }
        say("request from %s: kind %c, key of %u characters", address_text(from).c_str(), request.kind,
            static_cast<unsigned>(request.key.size()));
        const std::string& answer_db = answering.hostile ? answering.db : db;
        std::string text;
        if (!qvtool::read_whole_file(answer_db, text)) {
            say("cannot read %s; no answer", answer_db.c_str());
            continue;
        }
        size_t bytes = 0;
        const auto packets = qvmaster::database_packets(text, request.key);
        for (const std::string& p : packets) {
            sendto(s, p.data(), static_cast<int>(p.size()), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            bytes += p.size();
        }
        say("sent %u packet(s) of %u bytes to %s", static_cast<unsigned>(packets.size()), static_cast<unsigned>(bytes),
            address_text(from).c_str());

        std::vector<Sending> now_sending = answering.hostile ? std::vector<Sending>{} : sendings;
        now_sending.insert(now_sending.end(), answering.added.begin(), answering.added.end());
        for (const Sending& sending : now_sending) {
            qvmaster::TransferPlan plan;
            plan.identifier = next_identifier++;
            if (next_identifier == 0) next_identifier = 1;
            plan.compress = compress;
            plan.name = sending.database ? qvmaster::database_update_name(base_name(sending.path))
                        : sending.name.empty() ? default_name(sending.path)
                                               : sending.name;
            if (!qvtool::read_whole_file(sending.path, plan.data) || plan.data.empty()) {
                say("cannot read %s (or it is empty); not sent", sending.path.c_str());
                continue;
            }
            uint32_t transferred = 0;
            const auto pieces = qvmaster::transfer_packets(plan, request.key, &transferred);
            if (pieces.empty()) {
                say("%s cannot be sent as %s", sending.path.c_str(), plan.name.c_str());
                continue;
            }
            for (const std::string& p : pieces) outgoing.push_back(Outgoing{from, p});
            say("transfer %08X of %s as \"%s\" to %s: %u bytes, %u transferred, %u piece(s)", plan.identifier,
                sending.path.c_str(), plan.name.c_str(), address_text(from).c_str(),
                static_cast<unsigned>(plan.data.size()), static_cast<unsigned>(transferred),
                static_cast<unsigned>(pieces.size()));
        }
    }
    close_socket(s);
    qvtool::stop_network();
    say("done");
    return 0;
}

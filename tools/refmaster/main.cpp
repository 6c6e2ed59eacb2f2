// refmaster/main.cpp -- qvmaster-ref, the reference master: listens on
// loopback UDP for master requests and answers each with '1' packets that
// carry the module-database text of a file the admin names, scrambled with
// the request key the client sent.  The file is read again for every
// request, so that an admin (or a test) can change what the master
// publishes while it runs.  Prints every request and every answer.
//
//   qvmaster-ref --db FILE [--port N] [--timeout SECONDS]
//
// It ends after SECONDS (default 600) or at the end of standard input.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "master/master_answer.h"

namespace {

#ifdef _WIN32
using socket_t = SOCKET;
const socket_t kNoSocket = INVALID_SOCKET;
void close_socket(socket_t s) { closesocket(s); }
#else
using socket_t = int;
const socket_t kNoSocket = -1;
void close_socket(socket_t s) { close(s); }
#endif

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

std::atomic<bool> g_input_ended{false};

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    long port = 0, timeout = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--db" && value) {
            db = value;
            ++i;
        } else if (arg == "--port" && value) {
            port = std::strtol(value, nullptr, 10);
            ++i;
        } else if (arg == "--timeout" && value) {
            timeout = std::strtol(value, nullptr, 10);
            ++i;
        } else {
            std::fprintf(stderr, "usage: qvmaster-ref --db FILE [--port N] [--timeout SECONDS]\n");
            return 2;
        }
    }
    if (db.empty() || port < 0 || port > 65535 || timeout < 1) {
        std::fprintf(stderr, "usage: qvmaster-ref --db FILE [--port N] [--timeout SECONDS]\n");
        return 2;
    }
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
#endif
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
    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        g_input_ended = true;
    }).detach();

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    uint8_t buffer[2049];
    while (!g_input_ended && std::chrono::steady_clock::now() < end) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{0, 200000};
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
        std::ifstream in(db, std::ios::binary);
        if (!in) {
            say("cannot read %s; no answer", db.c_str());
            continue;
        }
        std::stringstream text;
        text << in.rdbuf();
        size_t bytes = 0;
        const auto packets = qvmaster::database_packets(text.str(), request.key);
        for (const std::string& p : packets) {
            sendto(s, p.data(), static_cast<int>(p.size()), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            bytes += p.size();
        }
        say("sent %u packet(s) of %u bytes to %s", static_cast<unsigned>(packets.size()), static_cast<unsigned>(bytes),
            address_text(from).c_str());
    }
    close_socket(s);
    say("done");
    return 0;
}

// fake_http.h -- a small HTTP server on a loopback address for the web
// update tests: each connection gets a scripted behaviour (answer at once,
// in small pieces, when the test says so, close at once, never answer).  It runs on its own
// thread and is stopped by its destructor.
#pragma once

#ifdef _WIN32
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
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace qvtest {

struct HttpScript {
    std::string answer;       // bytes sent back
    size_t piece = 0;         // 0: all at once; else pieces of this size
    int piece_pause_ms = 0;   // between pieces
    bool held = false;        // the answer waits for release()
    bool stall = false;       // keep the connection open and send nothing
};

class FakeHttp {
  public:
#ifdef _WIN32
    using sock_t = SOCKET;
    static constexpr sock_t kNone = INVALID_SOCKET;
    static void close_sock(sock_t s) { closesocket(s); }
#else
    using sock_t = int;
    static constexpr sock_t kNone = -1;
    static void close_sock(sock_t s) { close(s); }
#endif

    // Listens on address (a loopback address other than 127.0.0.1).
    FakeHttp(const char* address, HttpScript script) : script_(std::move(script)) {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(address);
        a.sin_port = 0;
        socklen_t n = sizeof a;
        if (listener_ == kNone || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listener_, 4) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeHttp() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ != kNone) close_sock(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    // Bytes of answers sent so far.
    size_t sent() const { return sent_.load(); }
    // A held answer goes out now (and those of later connections at once).
    void release() { released_ = true; }
    std::string request() const {
        std::lock_guard<std::mutex> hold(lock_);
        return request_;
    }

  private:
#ifdef MSG_NOSIGNAL
    static constexpr int kSendFlags = MSG_NOSIGNAL;
#else
    static constexpr int kSendFlags = 0;
#endif
    static bool readable(sock_t s, int ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(s, &set);
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        return select(static_cast<int>(s + 1), &set, nullptr, nullptr, &tv) > 0;
    }
    void pause(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!stop_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void serve() {
        while (!stop_) {
            if (!readable(listener_, 20)) continue;
            sock_t c = accept(listener_, nullptr, nullptr);
            if (c == kNone) continue;
            ++connections_;
            // The request: up to its blank line (and the zero byte after it).
            std::string req;
            char buf[2048];
            while (!stop_ && req.find("\r\n\r\n") == std::string::npos && readable(c, 2000)) {
                const int n = static_cast<int>(recv(c, buf, sizeof buf, 0));
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                request_ = req;
            }
            if (script_.stall) {
                while (!stop_) pause(20);
            } else {
                while (script_.held && !released_ && !stop_) pause(1);
                const size_t step = script_.piece ? script_.piece : script_.answer.size();
                for (size_t at = 0; at < script_.answer.size() && !stop_; at += step) {
                    const size_t n = std::min(step, script_.answer.size() - at);
                    // A client that has gone ends the answer (no signal for it).
                    if (send(c, script_.answer.data() + at, static_cast<int>(n), kSendFlags) <= 0) break;
                    sent_ += n;
                    if (script_.piece_pause_ms) pause(script_.piece_pause_ms);
                }
            }
            close_sock(c);
        }
    }

    HttpScript script_;
    sock_t listener_ = kNone;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<size_t> sent_{0};
    std::atomic<bool> released_{false};
    mutable std::mutex lock_;
    std::string request_;  // guarded by lock_
    std::thread thread_;
};

}  // namespace qvtest

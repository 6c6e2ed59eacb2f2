// fuzz/fuzz_webpage.cpp -- the web update check's answer: whatever an
// update web server sends back, received by the check's worker over a real
// loopback connection and handed to the frame thread, which reads the
// status line, takes the page and merges it.
//
// The driver is the web server: it listens on 127.0.0.2 (127.0.0.1 counts
// as unresolved for the check), the client's QV_WEBSERVER names it, and for
// each check it accepts the worker's connection, reads the request, sends
// the answer and closes.
//
// Input: up to four parts separated by "\n~~\n": qvcl.db before start-up
// (an empty part: no file), then up to three answers, one check each, a
// minute apart.
//
// Checked after start-up and after every check: qvcl.db is present, not
// empty and readable, and when rewritten it holds the database in memory;
// the request was the client's HTTP request; no page file stays behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "db_checks.h"
#include "features/modules/web_update.h"
#include "harness.h"

namespace {

constexpr char kAddress[] = "127.0.0.2";

struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(kAddress);
        socklen_t n = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            qvfuzz::invariant_broken("the driver cannot listen on 127.0.0.2");
        port = ntohs(a.sin_port);
    }
};

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Accepts the worker's connection, reads its request (up to its zero
// byte), answers and closes.
// On a loaded machine the worker may give up its connect first (its own
// time bound): then there is nobody to answer.
void serve(const Listener& l, std::string_view answer) {
    while (!wait_readable(l.fd, 10))
        if (!qv::web_update_running()) return;
    const int c = accept(l.fd, nullptr, nullptr);
    if (c < 0) qvfuzz::invariant_broken("accept failed");
    std::string request;
    char buffer[1024];
    while (request.empty() || request.back() != '\0') {
        if (!wait_readable(c, 5000)) break;  // the worker's time bound, as above
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    const bool whole = !request.empty() && request.back() == '\0';
    if (whole && (request.rfind("GET http://", 0) != 0 || request.find("/qvsec.htm HTTP/1.0\r\nHost: ") == std::string::npos))
        qvfuzz::invariant_broken("not the client's request: " + request);
    for (size_t sent = 0; sent < answer.size();) {
        const ssize_t n = send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the worker stops reading at its buffer's end
        sent += static_cast<size_t>(n);
    }
    close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Listener listener;
    const auto parts = qvfuzz::split_parts(data, size, 4);
    qvfuzz::begin_input(false);
    const bool had = !parts[0].empty();
    if (had) qvfuzz::write_client_file("qvcl.db", parts[0]);
    qvfuzz::frame();  // start-up
    std::string db = qvfuzz::check_client_database(had, had ? std::string(parts[0]) : std::string());
    qvfuzz::command("QV_WEBSERVER " + std::string(kAddress) + ":" + std::to_string(listener.port));
    qvfuzz::frames(2);
    for (size_t p = 1; p < parts.size(); ++p) {
        qvfuzz::command("QV_WEBUPDATE");
        qvfuzz::frames(2);
        if (!qv::web_update_running()) qvfuzz::invariant_broken("the check did not start");
        serve(listener, parts[p]);
        while (qv::web_update_running()) usleep(50);
        qvfuzz::frames(2);  // the periodic pass hands the outcome over
        db = qvfuzz::check_client_database(true, db);
        if (std::filesystem::exists(qvfuzz::client_dir() + "/qvsec.htm")) qvfuzz::invariant_broken("qvsec.htm left");
        qvfuzz::advance(61000);
    }
    qvfuzz::end_input();
    return 0;
}

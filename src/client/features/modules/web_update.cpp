// features/modules/web_update.cpp -- the web update check and its worker.
//
// The host's thread owns the job record while no worker runs; it fills the
// request, raises the state to running and starts the worker.  The worker
// owns the record until it stores the state done (release); the host's
// thread reads the outcome after seeing done (acquire).  No lock is needed
// and none is waited for.
#include "features/modules/web_update.h"

#include <atomic>
#include <initializer_list>
#include <cstring>

#include "base/console.h"
#include "base/game_vars.h"
#include "base/platform/platform.h"
#include "base/settings.h"
#include "base/util/hidden_text.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"
#include "base/util/ticks.h"
#include "features/modules/module_db.h"
#include "features/modules/resolver.h"

namespace qv {

namespace {

constexpr uint32_t kGuardMs = 60000;
constexpr uint16_t kDefaultPort = 80;
constexpr size_t kBufferSize = 4097;
constexpr uint32_t kConnectLimitMs = 4000;
constexpr uint32_t kReceiveLimitMs = 4000;   // the whole page, from the request on
constexpr uint32_t kReceiveSlice = 50;        // a cancel is noticed within this
constexpr uint32_t kStopWaitLimit = 15000;
constexpr char kCannotContinue[] = "Web Update cannot continue";

enum class FetchOutcome : int32_t { None, SocketError, ConnectFailed, Received };

enum : int32_t { kIdle = 0, kRunning = 1, kDone = 2 };

// Trivially destructible: the unload hook may reach it during static
// destruction.
struct WebJob {
    std::atomic<int32_t> state;
    std::atomic<int32_t> cancel;
    // Filled by the host's thread before the worker starts.
    char address[16];
    uint16_t port;
    char request[kBufferSize];
    size_t request_length;
    // Filled by the worker before it stores kDone.
    FetchOutcome outcome;
    int error;
    char response[kBufferSize];
    size_t response_length;
};

WebJob g_job;
uint32_t g_last_attempt;  // host's thread; 0 = none yet
QV_STATE_RESET(workers, web_update_reset, g_job, g_last_attempt);

bool cancelled() { return g_job.cancel.load(std::memory_order_acquire) != 0; }

void web_worker(void*) {
    WebJob& job = g_job;
    job.outcome = FetchOutcome::None;
    job.error = 0;
    job.response_length = 0;
    int error = 0;
    plat::SocketHandle s = plat::tcp_socket(&error);
    if (s == plat::kNoSocket) {
        job.outcome = FetchOutcome::SocketError;
        job.error = error;
    } else if (!plat::tcp_connect(s, job.address, job.port, kConnectLimitMs, &error) || cancelled()) {
        job.outcome = FetchOutcome::ConnectFailed;
        job.error = error;
    } else {
        job.outcome = FetchOutcome::Received;
        if (plat::tcp_send(s, job.request, job.request_length)) {
            // The whole response, over as many receives as it takes, until
            // the server closes, the buffer is full or the time is up.  The
            // time is the workers' clock, not the host's frames: a server
            // that trickles a byte now and then must not keep the worker
            // (and unload) waiting, however the game's frames run.
            const uint32_t started = plat::worker_ticks();
            while (job.response_length < kBufferSize - 1 && !cancelled()) {
                const int32_t spent = tick_elapsed(plat::worker_ticks(), started);
                if (spent >= static_cast<int32_t>(kReceiveLimitMs)) break;
                const uint32_t left = kReceiveLimitMs - static_cast<uint32_t>(spent);
                const int n = plat::tcp_receive(s, job.response + job.response_length,
                                                kBufferSize - 1 - job.response_length,
                                                left < kReceiveSlice ? left : kReceiveSlice);
                if (n == plat::kReceiveTimeout) continue;
                if (n <= 0) break;  // closed, or an error
                job.response_length += static_cast<size_t>(n);
            }
        }
    }
    job.response[job.response_length] = '\0';
    if (s != plat::kNoSocket) plat::tcp_close(s);
    job.state.store(kDone, std::memory_order_release);
}

// "host" or "host:port" from the setting.
void split_server(const char* server, char (&host)[128], uint16_t* port) {
    copy_cut(host, server);
    *port = kDefaultPort;
    char* colon = std::strrchr(host, ':');
    if (!colon) return;
    *colon = '\0';
    uint32_t p = 0;
    for (const char* d = colon + 1; *d >= '0' && *d <= '9' && p <= 65535; ++d) p = p * 10 + static_cast<uint32_t>(*d - '0');
    if (p >= 1 && p <= 65535) *port = static_cast<uint16_t>(p);
}

const char* find_bytes(const char* data, size_t length, const char* what) {
    const size_t n = std::strlen(what);
    for (size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(data + i, what, n) == 0) return data + i;
    return nullptr;
}

// The page goes to the database's update path, which takes a copy of it:
// the job's response is free again when this returns.
void merge_page(QvGameContext* ctx, const WebPage& page) {
    char* text = g_job.response + (page.body - g_job.response);
    merge_web_page(ctx, text, page.body_length + 1);
}

}  // namespace

size_t build_web_request(char* out, size_t size, const char* server, const char* game) {
    char lower[8];
    copy_cut(lower, game);
    for (char* p = lower; *p; ++p) *p = lower_ascii(*p);
    return format_cut(out, size, "GET http://%s/downloads/%s/qvsec.htm HTTP/1.0\r\nHost: %s\r\n\r\n", server, lower,
                      server);
}

WebPage read_web_response(const char* response, size_t length) {
    WebPage page{};
    size_t word = 0;
    while (word < length && response[word] != ' ' && response[word] != '\n' && response[word] != '\r' &&
           response[word] != '\0')
        ++word;
    if (word < length && response[word] == ' ') {
        size_t at = word;
        while (at < length && response[at] == ' ') ++at;
        uint32_t status = 0;
        for (size_t d = at; d < length && response[d] >= '0' && response[d] <= '9'; ++d)
            status = status * 10 + static_cast<uint32_t>(response[d] - '0');
        if (status != 200) {
            size_t n = 0;
            while (at + n < length && n < sizeof page.error - 1 && response[at + n] != '\n' && response[at + n] != '\r' &&
                   response[at + n] != '\0') {
                page.error[n] = response[at + n];
                ++n;
            }
            page.error[n] = '\0';
            page.status_error = 1;
            return page;
        }
    }
    // The header ends at the first blank line, in whichever of the three
    // forms comes first: a blank line inside the body (an LF page behind
    // CR LF headers) is not the header's end.
    const char* body = response;
    const char* earliest = nullptr;
    for (const char* end : {"\n\n", "\r\n\r\n", "\n\r\n\r"}) {
        const char* at = find_bytes(response, length, end);
        if (at && (!earliest || at < earliest)) {
            earliest = at;
            body = at + std::strlen(end);
        }
    }
    page.body = body;
    page.body_length = length - static_cast<size_t>(body - response);
    return page;
}

void WebUpdateCheck(QvGameContext* ctx, bool verbose) {
    const uint32_t now = plat::ticks();
    const bool busy = g_job.state.load(std::memory_order_acquire) != kIdle;
    if (busy || (g_last_attempt != 0 && tick_elapsed(now, g_last_attempt) < static_cast<int32_t>(kGuardMs))) {
        if (verbose)
            ConsolePrint(ctx, 0, "Web Update Request Ignored ... Less than 60 seconds have passed since the prior attempt");
        return;
    }
    g_last_attempt = now;
    ConsolePrint(ctx, 0, "Attempting QV Web Update");
    char host[128];
    uint16_t port = kDefaultPort;
    split_server(settings().web_server, host, &port);
    const char* address = ResolveHostName(host);
    if (!address || std::strcmp(address, "127.0.0.1") == 0) {
        ConsolePrint(ctx, 0, "%s; %s has not yet resolved", kCannotContinue, host);
        return;
    }
    copy_cut(g_job.address, address);
    g_job.port = port;
    // The request goes out with its terminating zero byte.
    g_job.request_length = build_web_request(g_job.request, sizeof g_job.request, settings().web_server, game_code()) + 1;
    g_job.cancel.store(0, std::memory_order_release);
    g_job.state.store(kRunning, std::memory_order_release);
    if (!plat::thread_start(web_worker, nullptr)) {
        g_job.state.store(kIdle, std::memory_order_release);
        ConsolePrint(ctx, 0, "%s; Network Socket ERROR #%d", kCannotContinue, -1);
    }
}

void PollWebUpdate(QvGameContext* ctx) {
    if (g_job.state.load(std::memory_order_acquire) != kDone) return;
    const FetchOutcome outcome = g_job.outcome;
    if (outcome == FetchOutcome::SocketError) {
        ConsolePrint(ctx, 0, "%s; Network Socket ERROR #%d", kCannotContinue, g_job.error);
    } else if (outcome == FetchOutcome::ConnectFailed) {
        ConsolePrint(ctx, 0, "%s; Failed Connection to %s (%d)", kCannotContinue, g_job.address, g_job.error);
    } else {
        const WebPage page = read_web_response(g_job.response, g_job.response_length);
        if (page.status_error)
            ConsolePrint(ctx, 0, "Web Update Error:  %s", page.error);
        else if (!page.body || page.body_length == 0)
            ConsolePrint(ctx, 0, "Web Update Failed: Timeout");
        else
            merge_page(ctx, page);
    }
    // A page file of an older client must not stay behind.
    plat::file_delete(client_path("qvsec.htm"));
    g_job.state.store(kIdle, std::memory_order_release);
}

void prefetch_web_server_address() {
    char host[128];
    uint16_t port = kDefaultPort;
    split_server(settings().web_server, host, &port);
    ResolveHostName(host);
}

bool web_update_running() { return g_job.state.load(std::memory_order_acquire) == kRunning; }

void web_update_reset() {
    g_job.cancel.store(1, std::memory_order_release);
    if (!plat::process_exiting()) {
        for (uint32_t waited = 0; web_update_running() && waited < kStopWaitLimit; ++waited) plat::sleep_ms(1);
    }
    if (!web_update_running()) g_job.state.store(kIdle, std::memory_order_release);
    g_last_attempt = 0;
}

}  // namespace qv

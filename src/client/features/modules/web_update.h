// features/modules/web_update.h -- the web update check: an update page in
// the module-database text format fetched over HTTP/1.0 and merged into
// the module database.
//
// The host's thread never waits on the network: the guard, the first
// notice and the name test run at once; the connect, the request and the
// receive run on a worker thread, bounded in time; the outcome is printed
// by a later pass (PollWebUpdate), and a page is handed to the database's
// update path (module_db.h), which reads and merges it like any update.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// verbose: a request inside the 60-second guard (or while a check runs) is
// reported.  QV_WEBUPDATE passes true, the distress report false.
void WebUpdateCheck(QvGameContext* ctx, bool verbose);

// Hands a finished check's outcome to the console and the database; called
// by the periodic pass.  Does nothing while no check has finished.
void PollWebUpdate(QvGameContext* ctx);

// Start-up: asks the resolver for the web server's address, so that a
// later check finds it resolved.
void prefetch_web_server_address();

// A check is running on its worker.
bool web_update_running();

// The HTTP request for the configured server ("host" or "host:port") and
// the game code; its length.
size_t build_web_request(char* out, size_t size, const char* server, const char* game);

// What a finished response amounts to.
struct WebPage {
    int status_error;        // the status line asks for an error text
    char error[251];         // from the status code on, cut at the line end
    const char* body;        // inside the response; nullptr without a page
    size_t body_length;
};
WebPage read_web_response(const char* response, size_t length);

// Stops a running worker (waiting at most for its time bounds) and returns
// to the load-time state.
void web_update_reset();

}  // namespace qv

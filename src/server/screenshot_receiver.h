// server/screenshot_receiver.h -- screenshots on the server side: the
// request ('I') with its request number, the reassembly of the uploaded PNG
// from the client's announcement ('G') and 1024-byte pieces ('H'), restart
// requests ('O') for what went missing, the length and MD5 checks, and the
// saved files with their HTML index.
//
// The client answers only requests whose number passes its request test
// against the third key number of the control message it holds, so the
// server picks numbers that pass for the numbers it sent last.
//
// The client never waits for the server: it sends its pieces in order, one
// at least every 500 ms, and ends the job soon after the last one.  The
// server asks for the first missing piece again as soon as a later piece
// shows a gap, or when the pieces stop coming for a while (the last piece
// lost), and for the whole file again when the digest does not match.  A
// restart makes the client go on from the piece named, so pieces the server
// already holds may come twice; they are taken as they are.
//
// Everything here is plain state and free functions with the time passed
// in; the caller sends the replies and prints the lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/constants.h"
#include "server/packets.h"

namespace qvsrv {

inline constexpr int32_t kMaxShotUploads = 8;             // uploads followed at once (distinct id letters)
inline constexpr int32_t kMaxShotRequests = 16;           // requests remembered until their upload arrives
inline constexpr uint32_t kMaxShotLength = 8u << 20;      // larger announcements are refused
inline constexpr uint32_t kShotSilenceMs = 800;           // no piece for this long: ask for the first missing one
inline constexpr uint32_t kShotRestartWaitMs = 2000;      // a restart stands this long before another is sent
inline constexpr uint32_t kShotGiveUpMs = 30000;          // an upload silent for this long is abandoned
inline constexpr int32_t kShotRestartBudget = qv::proto::kUploadRestartLimit - 1;  // restarts a client follows
inline constexpr uint32_t kLargestRequestNumber = 999999; // request numbers stay within six digits

// ---- requests -----------------------------------------------------------------

// The first number from `from` on that passes for key; numbers run from 1 to
// kLargestRequestNumber and wrap.
uint32_t next_request_number(uint32_t from, uint32_t key);

// The options of a request, in order width, height, X, Y, sample step; the
// first `count` are given, the client takes its defaults for the rest.
struct ShotOptions {
    int32_t count;
    int32_t values[5];
};

// 'I' with the delay in seconds, the request number and the given options.
// The client takes an option only when another word follows it, so given
// options are followed by one closing word.
void build_screenshot_request(Message& m, uint32_t delay_seconds, uint32_t number, const ShotOptions& options);

// 'O' "PNG", the id letter and the piece to go on from; from_piece < 0 asks
// for the announcement and the whole file again.
void build_upload_restart(Message& m, char letter, int32_t from_piece);

// ---- messages from the client ---------------------------------------------------

// The announcement: "G<length> <32 hex digits> <letter><name>".
struct ShotAnnouncement {
    uint32_t length;
    uint8_t digest[16];
    char letter;
    char name[128];  // the client's image name, cut
};

// 1 when the message is a well-formed announcement.
int parse_shot_announcement(const char* bytes, int32_t length, ShotAnnouncement& out);

// Whether a client message belongs to a screenshot upload ('G' or 'H').
bool is_screenshot_message(const Message& m);

// ---- the receiver ------------------------------------------------------------------

enum class ShotState : int32_t {
    free = 0,
    announcement_wanted,  // pieces came for a letter without an announcement
    receiving,
    done,                 // saved; later pieces are ignored
    failed,               // given up
};

struct ShotUpload {
    ShotState state;
    char letter;
    ShotAnnouncement announced;
    uint8_t* data;            // announced.length bytes
    uint8_t* have;            // one flag per piece
    uint32_t pieces;          // pieces of the announced length
    uint32_t received;        // distinct pieces held
    uint32_t started_at;
    uint32_t last_activity;   // last announcement or piece
    int32_t asked_from;       // piece of the last restart still awaited; -1 none, -2 the announcement
    uint32_t asked_at;
    int32_t restarts;         // restart messages sent for this upload
    int32_t request_known;    // the name matches a request this server sent
    uint32_t request_number;
};

struct ShotRequest {
    uint32_t number;
    ShotOptions options;
    uint32_t sent_at;
};

struct ShotReceiver {
    char directory[512];      // where the files go; created on the first save
    uint32_t next_number;     // where the search for the next request number starts
    ShotRequest requests[kMaxShotRequests];
    int32_t request_count;    // oldest first
    ShotUpload uploads[kMaxShotUploads];
    uint32_t saved;           // files saved by this receiver
    uint32_t file_serial;     // number of the next file name
};

// What one message or poll came to.
enum class ShotEvent : int32_t {
    none = 0,      // nothing worth a line (a piece of an upload already saved)
    announced,     // an upload begins (or its announcement came again)
    piece,         // a piece was taken
    refused,       // a malformed or impossible message
    restart,       // a restart is to be sent (message)
    saved,         // complete, checked and saved (path)
    not_saved,     // complete and checked, but the files could not be written
    bad_digest,    // complete, but the digest does not match; the whole file is asked for again
    abandoned,     // given up: silent for too long, or replaced before it was complete
};

struct ShotOutcome {
    ShotEvent event;
    char letter;
    int32_t reply;          // 1: send `message` to the client
    Message message;
    char line[512];         // a readable line for the admin
    char path[768];         // the saved PNG file (saved)
    uint32_t request_number;
    uint32_t width, height; // from the PNG header, 0 when it has none
};

// An empty receiver that saves into directory; request numbers start at
// first_number (brought into 1..kLargestRequestNumber).
void shot_receiver_start(ShotReceiver& r, const char* directory, uint32_t first_number);
// Releases the buffers of every upload.
void shot_receiver_release(ShotReceiver& r);

// Builds a request for the client whose current third key number is key and
// remembers it; returns its request number.
uint32_t shot_new_request(ShotReceiver& r, uint32_t key, uint32_t delay_seconds, const ShotOptions& options,
                          uint32_t now, Message& out);

// Takes one 'G' or 'H' message from the client.  client and when describe
// the sender and the wall-clock time for the index page (both may be null).
void shot_take_message(ShotReceiver& r, const Message& m, uint32_t now, const char* client, const char* when,
                       ShotOutcome& out);

// Looks for uploads that have stalled: asks for what is missing or gives
// them up.  Returns 1 with one outcome, 0 when there is nothing to do; call
// it again until it returns 0.
int shot_poll(ShotReceiver& r, uint32_t now, ShotOutcome& out);

// The upload of a letter, or nullptr.
const ShotUpload* shot_find_upload(const ShotReceiver& r, char letter);

// The first piece not yet held (pieces when complete).
uint32_t shot_first_missing(const ShotUpload& u);

}  // namespace qvsrv

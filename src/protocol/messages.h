// protocol/messages.h -- the letters of the packets and inner messages that
// pass between the client and the server, shared by both sides.
//
// Byte 3 of every packet is its outer type; the first byte of an inner
// message is its letter, and for kMsgQuery the second byte is the sub-letter.
#pragma once

namespace qv::proto {

// ---- outer packet types ----------------------------------------------------

inline constexpr char kPacketModuleDatabase = '1';  // module-database lines from a master
inline constexpr char kPacketTransferPiece = 'C';   // one file-transfer piece
inline constexpr char kPacketScrambled = 'E';       // checksummed, scrambled with the channel key
inline constexpr char kPacketPlain = 'P';           // the client token, then one plain message

// ---- server to client: inner message letters ------------------------------

inline constexpr char kMsgText = 'A';               // a console line, shown as it is
inline constexpr char kMsgQuery = 'B';              // a query: the sub-letter follows
inline constexpr char kMsgControl = 'C';            // versions, key numbers and the GUID
inline constexpr char kMsgTransferStart = 'G';      // start of a message file transfer
inline constexpr char kMsgTransferBlock = 'H';      // one block of it
inline constexpr char kMsgScreenshotRequest = 'I';  // delay in seconds, request text
inline constexpr char kMsgCheckBatch = 'K';         // cvar-rule lines
inline constexpr char kMsgAgentCommand = 'N';
inline constexpr char kMsgUploadRestart = 'O';      // "PNG", id letter, piece number or '-'
inline constexpr char kMsgDetection = 'S';          // definitions for the detection scans

// ---- server to client: sub-letters of kMsgQuery ----------------------------

inline constexpr char kQueryValueM = 'A';           // a cvar's value, M answer
inline constexpr char kQueryValueL = 'B';           // a cvar's value, L answer
inline constexpr char kQueryBindings = 'E';         // key bindings containing a text
inline constexpr char kQueryCvarNames = 'F';        // cvar names containing a text
inline constexpr char kQueryUserCvars = 'G';        // user-created cvars
inline constexpr char kQueryChangedCvars = 'H';     // cvars changed from their default
inline constexpr char kQueryNames = 'I';            // the registered names
inline constexpr char kQueryChallenge = 'L';        // two numbers and a text
inline constexpr char kQueryChallengeAlternate = 'O';
inline constexpr char kQueryFile = 'U';             // a file of the host's list

// ---- client to server: the dispatcher's replies -----------------------------

inline constexpr char kReplyBindListing = 'A';      // the key-binding listing
inline constexpr char kReplyCvarListing = 'Q';      // the cvar listings
inline constexpr char kReplyQuery = 'B';            // followed by one of:
inline constexpr char kReplyChallenge = 'K';        //   the challenge answer
inline constexpr char kReplyFile = 'U';             //   the file query's answer
inline constexpr char kMsgTokenAnnouncement = 'J';  // the client token and GUID, always plain

// ---- client to server: module requests and transfer replies -----------------

inline constexpr char kMsgAgentRequest = 'E';       // "Ew <required agent> <loaded agent>"
inline constexpr char kMsgClientRequest = 'F';      // "Fw <required client> <own version>"
inline constexpr char kMsgTransferReply = 'O';      // "OUPD<kind><block>": resend from block; -1: refused

// ---- outer 'C' packets: file-transfer pieces ---------------------------------
//
// Bytes 0-3 the transfer's identifier, 4-7 the piece tag.  A header piece
// carries the unpacked and transferred sizes, the MD5 of the transferred
// bytes and the name; a data piece a block number and up to 1024 bytes.

inline constexpr char kTransferHeaderTag[] = "QVFH";
inline constexpr char kTransferDataTag[] = "QVFD";
static_assert(sizeof kTransferHeaderTag == 5 && sizeof kTransferDataTag == 5, "tags are four characters");
inline constexpr int kTransferHeaderFixed = 32;     // bytes before the name
inline constexpr int kTransferDataFixed = 12;       // bytes before the data

// Name markers of a 'C' transfer: database text to merge, or a file that is
// checked but not written.  Neither can be part of a file name on Windows.
inline constexpr char kTransferDatabaseMarker[] = "*moduledb*";
inline constexpr char kTransferDiscardMarker[] = "*discard*";

}  // namespace qv::proto

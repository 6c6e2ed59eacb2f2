// server/session.cpp -- one connected client: token, control fields,
// channel key and waiting challenges.
#include "server/session.h"

#include <cstring>

#include "protocol/codec.h"
#include "protocol/constants.h"
#include "protocol/messages.h"
#include "server/text.h"

namespace qvsrv {

namespace {

// The client splits the control message at blanks, so the assigned GUID
// keeps letters and digits only.
void assign_guid(char out[33], const char* announced, uint32_t token) {
    size_t n = 0;
    for (size_t i = 0; announced[i] && n < 32; ++i) {
        const char c = announced[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out[n++] = c;
    }
    out[n] = '\0';
    if (n > 0) return;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) out[i] = kHex[(token >> (28 - 4 * i)) & 0xF];
    out[8] = '\0';
}

bool same_numbers(const uint32_t a[4], const uint32_t b[4]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

}  // namespace

void session_start(Session& s, const char* address, const ControlFields& control) {
    std::memset(&s, 0, sizeof s);
    copy_cut(s.address, sizeof s.address, address);
    s.control = control;
}

int session_take_announcement(Session& s, const ClientMessage& announcement) {
    const bool fresh = !s.token_known || announcement.token != s.token;
    copy_cut(s.client_guid, sizeof s.client_guid, announcement.text);
    if (fresh) {
        // A new client instance knows no key and owes no answers.
        s.token = announcement.token;
        s.token_known = 1;
        s.key[0] = '\0';
        s.pending_key[0] = '\0';
        s.previous_key[0] = '\0';
        s.control_sent = 0;
        s.challenge_count = 0;
        s.rules = RuleBatch{};
        if (s.guid_assigned) s.control.guid[0] = '\0';
    }
    if (s.control.guid[0] == '\0') {
        assign_guid(s.control.guid, announcement.text, s.token);
        s.guid_assigned = 1;
    }
    return fresh ? 1 : 0;
}

void session_set_keys(Session& s, const uint32_t keys[4]) {
    for (int i = 0; i < 4; ++i) s.control.keys[i] = keys[i];
}

void session_build_control(Session& s, Message& m) {
    build_control(m, s.control);
    if (s.control_sent && same_numbers(s.keyed_numbers, s.control.keys)) return;
    for (int i = 0; i < 4; ++i) s.keyed_numbers[i] = s.control.keys[i];
    s.control_sent = 1;
    if (s.key[0]) copy_cut(s.previous_key, sizeof s.previous_key, s.key);
    s.key[0] = '\0';
    qv::proto::derive_channel_key(s.pending_key, qv::proto::kChannelKeyBasePlain, s.control.keys[0],
                                  s.control.keys[1], s.control.keys[2], s.control.keys[3]);
}

void session_frame(Session& s, const Message& m, Packet& out) {
    if (s.key[0])
        frame_scrambled(out, s.key, m);
    else
        frame_plain(out, s.token, m);
    ++s.packets_out;
}

PacketError session_receive(Session& s, const uint8_t* data, int32_t n, ClientPacket& out) {
    PacketError e = PacketError::bad_type;
    const char type = client_packet_type(data, n);
    if (type == qv::proto::kPacketPlain) {
        e = read_plain_packet(data, n, out);
        // Until the token is known only an announcement is taken; it must
        // name the token its packet carries.
        if (e == PacketError::ok) {
            const bool announcing = out.message.bytes[0] == qv::proto::kMsgTokenAnnouncement;
            if (announcing) {
                if (out.message.length < 5 ||
                    qv::proto::get_le32(reinterpret_cast<const uint8_t*>(out.message.bytes + 1)) != out.token)
                    e = PacketError::bad_token;
            } else if (!s.token_known || out.token != s.token) {
                e = PacketError::bad_token;
            }
        }
    } else if (type == qv::proto::kPacketScrambled) {
        // The key in use; the pending key, whose fit confirms it; and while
        // no key is in use, the previous one, for replies the client sent
        // before it took the new numbers.
        const char* keys[3] = {s.key, s.pending_key, s.key[0] ? "" : s.previous_key};
        bool tried = false;
        e = PacketError::bad_checksum;
        for (int i = 0; i < 3; ++i) {
            if (!keys[i][0] || (i == 1 && std::strcmp(keys[i], s.key) == 0)) continue;
            tried = true;
            e = read_scrambled_packet(data, n, keys[i], out);
            if (e == PacketError::bad_checksum) continue;
            if (e == PacketError::ok && i == 1) {
                copy_cut(s.key, sizeof s.key, s.pending_key);
                s.previous_key[0] = '\0';
            }
            break;
        }
        // Without any key the packet can only be checked for its form; it
        // is not taken, as it would bypass the token rule of 'P' packets.
        if (!tried) {
            e = read_scrambled_packet(data, n, "", out);
            if (e == PacketError::ok || e == PacketError::bad_checksum) e = PacketError::no_key;
        }
    } else if (n < 4) {
        e = PacketError::too_short;
    } else if (std::memcmp(data, qv::proto::kPacketMagic, 3) != 0) {
        e = PacketError::bad_magic;
    }
    if (e == PacketError::ok)
        ++s.packets_in;
    else
        ++s.rejected;
    return e;
}

void session_note_challenge(Session& s, uint32_t x, uint32_t y) {
    if (s.challenge_count == kMaxPendingChallenges) {
        std::memmove(&s.challenges[0], &s.challenges[1], sizeof(Challenge) * (kMaxPendingChallenges - 1));
        --s.challenge_count;
    }
    s.challenges[s.challenge_count++] = Challenge{x, y};
}

int session_check_challenge(Session& s, uint32_t answer, uint32_t* expected) {
    if (s.challenge_count == 0) return -1;
    const Challenge c = s.challenges[0];
    std::memmove(&s.challenges[0], &s.challenges[1], sizeof(Challenge) * static_cast<size_t>(s.challenge_count - 1));
    --s.challenge_count;
    const uint32_t right = qv::proto::challenge_answer(c.x, c.y);
    if (expected) *expected = right;
    return answer == right ? 1 : 0;
}

}  // namespace qvsrv

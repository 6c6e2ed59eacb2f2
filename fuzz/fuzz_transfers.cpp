// fuzz/fuzz_transfers.cpp -- file transfers from the server side: 'G' and
// 'H' messages in valid 'E' packets, outer 'C' pieces through `cb` event 13,
// and the install job of the periodic pass that completes them.
//
// Input: parts separated by "\n~~\n" (at most 48).  By its first byte a part
// is
//   'G', 'H'  that message with the rest as its body
//   'C'       a 'C' payload (identifier, tag, fields), scrambled from byte 4
//             with the request key as the server side sends it
//   'T'       a whole 'C' transfer: byte 1 the identifier, byte 2 its mode
//             (bit 0: the data is compressed; bit 1: the announced unpacked
//             size is one off; bit 2: the digest is wrong), then the name,
//             a zero byte and the data; the driver builds the header with
//             the data's digest and sends the pieces last first
//   'M'       a whole message transfer: the name, a zero byte and the data,
//             announced with its digest and sent in 1024-byte blocks
//   'w'       the clock moves on by byte 1 times 1000 ms
// The session is open and the player connected, so periodic passes run the
// install job; its work and the writes run on workers, waited for at the end.
// Checked after the input: no file exists below the game's
// home directory outside the client directory, no library and no temporary
// file in it, and the client's own scripts and switch table are unchanged.
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/client_state.h"
#include "base/util/md5.h"
#include "db_checks.h"
#include "features/modules/transfer.h"
#include "harness.h"
#include "protocol/codec.h"
#include "transfer_pieces.h"

namespace {

namespace fs = std::filesystem;
using qvtest::md5_bytes;

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        out.push_back(digits[static_cast<uint8_t>(c) >> 4]);
        out.push_back(digits[static_cast<uint8_t>(c) & 15]);
    }
    return out;
}

void send_piece(std::string payload) {
    const std::string key = qv::client_state().request_key;
    for (size_t i = 4; i < payload.size() && !key.empty(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ key[(i + 8) % key.size()]);
    qvfuzz::packet("QV_C" + payload);
    qvfuzz::frames(2);
}

void send_message(std::string_view message) {
    qvfuzz::packet(qvfuzz::scrambled_packet(message));
    qvfuzz::frames(2);
}

// "name\0data" split at the first zero byte (no zero: all name).
void split_named(std::string_view rest, std::string& name, std::string& data) {
    const size_t zero = rest.find('\0');
    name = std::string(rest.substr(0, zero));
    data = zero == std::string_view::npos ? std::string() : std::string(rest.substr(zero + 1));
}

void whole_piece_transfer(std::string_view rest) {
    if (rest.size() < 2) return;
    const uint32_t id = static_cast<uint8_t>(rest[0]);
    const uint8_t mode = static_cast<uint8_t>(rest[1]);
    std::string name, data;
    split_named(rest.substr(2), name, data);
    std::string wire = data;
    if (mode & 1) {
        uLongf n = compressBound(static_cast<uLong>(data.size()));
        wire.assign(n, '\0');
        if (compress(reinterpret_cast<Bytef*>(wire.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size())) != Z_OK)
            return;
        wire.resize(n);
    }
    const uint32_t unpacked = static_cast<uint32_t>(data.size()) + ((mode & 2) ? 1u : 0u);
    const std::string digest = md5_bytes((mode & 4) ? wire + "x" : wire);
    send_piece(qvtest::header_piece(id, unpacked, static_cast<uint32_t>(wire.size()), digest, name));
    for (size_t b = (wire.size() + 1023) / 1024; b-- > 0;)
        send_piece(qvtest::data_piece(id, static_cast<uint32_t>(b), wire.substr(b * 1024, 1024)));
}

void whole_message_transfer(std::string_view rest) {
    std::string name, data;
    split_named(rest, name, data);
    send_message("G" + std::to_string(data.size()) + " " + hex(md5_bytes(data)) + " " + name);
    for (size_t b = 0; b * 1024 < data.size(); ++b) {
        uint8_t number[2];
        qv::proto::put_be16(number, static_cast<uint32_t>(b));
        send_message("H" + std::string(reinterpret_cast<const char*>(number), 2) + data.substr(b * 1024, 1024));
    }
}

// The client's own files, as start-up left them.
const char* const kOwnFiles[] = {"qvcl.cfg", "qvsys.cfg", "qvcllog.cfg", "qvclgame.cfg", "regname.dat"};

bool ends_with_nocase(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// temporaries_named: the input names a file ending in ".tmp" itself.
void check_files(const std::string (&own)[std::size(kOwnFiles)], bool temporaries_named) {
    const fs::path dir = fs::path(qvfuzz::client_dir()).lexically_normal();
    const fs::path home = dir.parent_path();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path().lexically_normal();
        const fs::path relative = p.lexically_relative(dir);
        const std::string rel = relative.generic_string();
        if (p != dir && (rel.empty() || *relative.begin() == ".."))
            qvfuzz::invariant_broken("a file outside the client directory: " + p.string());
        if (!it->is_regular_file(ec)) continue;
        if (ends_with_nocase(rel, ".dll")) qvfuzz::invariant_broken("a library was written: " + rel);
        if (!temporaries_named && ends_with_nocase(rel, ".tmp")) qvfuzz::invariant_broken("a temporary file was left: " + rel);
    }
    for (size_t i = 0; i < std::size(kOwnFiles); ++i)
        if (qvfuzz::file_bytes(qvfuzz::client_dir() + "/" + kOwnFiles[i]) != own[i])
            qvfuzz::invariant_broken(std::string("a client file changed: ") + kOwnFiles[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qvfuzz::begin_input();
    qvfuzz::open_session();
    std::string own[std::size(kOwnFiles)];
    for (size_t i = 0; i < std::size(kOwnFiles); ++i) own[i] = qvfuzz::file_bytes(qvfuzz::client_dir() + "/" + kOwnFiles[i]);
    for (std::string_view part : qvfuzz::split_parts(data, size, 48)) {
        if (part.empty()) continue;
        const std::string_view rest = part.substr(1);
        switch (part[0]) {
            case 'G':
            case 'H':
                send_message(part);
                break;
            case 'C':
                send_piece(std::string(rest));
                break;
            case 'T':
                whole_piece_transfer(rest);
                break;
            case 'M':
                whole_message_transfer(rest);
                break;
            case 'w':
                qvfuzz::advance(rest.empty() ? 1000u : static_cast<uint8_t>(rest[0]) * 1000u);
                qvfuzz::frames(2);
                break;
            default:
                break;
        }
    }
    // Incomplete transfers go 120000 ms after their header.
    qvfuzz::frames(4);
    qvfuzz::advance(121000);
    qvfuzz::frames(4);
    // The workers finish the files they write before the files are looked at.
    qv::transfer_jobs_wait(60000);
    std::string lower(reinterpret_cast<const char*>(data), size);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    check_files(own, lower.find(".tmp") != std::string::npos);
    qvfuzz::end_input();
    return 0;
}

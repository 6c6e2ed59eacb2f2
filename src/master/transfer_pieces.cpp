// master/transfer_pieces.cpp -- the header and data pieces of 'C' transfers.
#include "master/transfer_pieces.h"

#include <zlib.h>

#include "protocol/codec.h"
#include "protocol/messages.h"
#include "server/digest.h"

namespace qvmaster {

namespace {

constexpr char kPieceMagic[] = "QV_";
static_assert(kPieceHeaderFixed == qv::proto::kTransferHeaderFixed, "the header piece's name starts at byte 32");
static_assert(kPieceDataFixed == qv::proto::kTransferDataFixed, "a data piece's bytes start at byte 12");

void append_be32(std::string& out, uint32_t v) {
    uint8_t b[4];
    qv::proto::put_be32(b, v);
    out.append(reinterpret_cast<const char*>(b), 4);
}

// zlib's compress stream of data, or empty when it does not come out smaller.
std::string compressed(const std::string& data) {
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string out(n, '\0');
    if (compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                 static_cast<uLong>(data.size())) != Z_OK ||
        n >= data.size())
        return {};
    out.resize(n);
    return out;
}

std::string packet_of(std::string payload, const std::string& key) {
    scramble_piece(payload, key);
    std::string packet = kPieceMagic;
    packet += qv::proto::kPacketTransferPiece;
    return packet + payload;
}

}  // namespace

void scramble_piece(std::string& payload, const std::string& key) {
    if (key.empty()) return;
    for (size_t i = 4; i < payload.size(); ++i)
        payload[i] = static_cast<char>(payload[i] ^ key[(i + 8) % key.size()]);
}

std::string database_update_name(const std::string& label) { return qv::proto::kTransferDatabaseMarker + label; }

std::vector<std::string> transfer_packets(const TransferPlan& plan, const std::string& key,
                                          uint32_t* transferred_size) {
    if (plan.identifier == 0 || plan.name.empty() || plan.name.size() > kMaxPieceName || plan.data.empty() ||
        plan.name.find('\0') != std::string::npos)
        return {};
    std::string packed = plan.compress ? compressed(plan.data) : std::string();
    const std::string& sent = packed.empty() ? plan.data : packed;
    if (transferred_size) *transferred_size = static_cast<uint32_t>(sent.size());

    std::vector<std::string> packets;
    std::string header;
    append_be32(header, plan.identifier);
    header.append(qv::proto::kTransferHeaderTag, 4);
    append_be32(header, static_cast<uint32_t>(plan.data.size()));
    append_be32(header, static_cast<uint32_t>(sent.size()));
    uint8_t digest[16];
    qvsrv::md5_of(sent.data(), sent.size(), digest);
    header.append(reinterpret_cast<const char*>(digest), 16);
    header += plan.name;
    header += '\0';
    packets.push_back(packet_of(header, key));

    for (size_t offset = 0, block = 0; offset < sent.size(); offset += kPieceDataSize, ++block) {
        std::string piece;
        append_be32(piece, plan.identifier);
        piece.append(qv::proto::kTransferDataTag, 4);
        append_be32(piece, static_cast<uint32_t>(block));
        piece.append(sent, offset, kPieceDataSize);
        packets.push_back(packet_of(piece, key));
    }
    return packets;
}

}  // namespace qvmaster

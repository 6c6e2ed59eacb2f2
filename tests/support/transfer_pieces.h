// transfer_pieces.h -- 'C' transfer pieces and their digests as the server
// side builds them, for the tests, the fuzz driver and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/seeded_md5.h"
#include "protocol/codec.h"
#include "protocol/messages.h"

namespace qvtest {

inline std::string be32(uint32_t v) {
    uint8_t b[4];
    qv::proto::put_be32(b, v);
    return std::string(reinterpret_cast<const char*>(b), 4);
}

// The 16 bytes of the MD5 digest of data.
inline std::string md5_bytes(std::string_view data) {
    qv::Md5Digest md5;
    qv::md5_digest(md5, data.data(), data.size(), 0);
    return std::string(reinterpret_cast<const char*>(md5.digest), 16);
}

// A header piece: identifier, tag, unpacked and transferred sizes, the MD5
// of the transferred bytes (16 bytes), the name.  Not yet scrambled.
inline std::string header_piece(uint32_t id, uint32_t unpacked, uint32_t transferred, const std::string& digest,
                                const std::string& name) {
    return be32(id) + qv::proto::kTransferHeaderTag + be32(unpacked) + be32(transferred) + digest + name;
}

// A data piece: identifier, tag, block number, up to 1024 bytes.
inline std::string data_piece(uint32_t id, uint32_t block, const std::string& bytes) {
    return be32(id) + qv::proto::kTransferDataTag + be32(block) + bytes;
}

}  // namespace qvtest

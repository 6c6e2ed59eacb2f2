// server/digest.h -- the server's own MD5 (RFC 1321), used to check the
// digests that clients announce with their uploads.
//
// It is written apart from the client's so that a client digest is checked
// against an independent implementation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvsrv {

struct Md5 {
    uint32_t state[4];
    uint64_t length;  // bytes taken so far
    uint8_t block[64];
};

void md5_start(Md5& md5);
void md5_add(Md5& md5, const void* data, size_t n);
void md5_finish(Md5& md5, uint8_t digest[16]);

// The digest of n bytes in one call.
void md5_of(const void* data, size_t n, uint8_t digest[16]);

// 32 upper-case hexadecimal digits and a zero byte.
void md5_hex(const uint8_t digest[16], char out[33]);

}  // namespace qvsrv

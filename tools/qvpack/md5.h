// qvpack/md5.h -- MD5 (RFC 1321) for the packaging tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvpack {

void md5(const void* data, size_t length, uint8_t digest[16]);
// The digest as 32 upper-case hexadecimal characters.
std::string md5_hex(const void* data, size_t length);

}  // namespace qvpack

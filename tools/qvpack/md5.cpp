// qvpack/md5.cpp -- the packaging tool's digests, through the server
// component's MD5 (an implementation apart from the client's, so that a
// package the tool makes is checked by a second one when the client opens it).
#include "qvpack/md5.h"

#include "server/digest.h"

namespace qvpack {

void md5(const void* data, size_t length, uint8_t digest[16]) { qvsrv::md5_of(data, length, digest); }

std::string md5_hex(const void* data, size_t length) {
    uint8_t digest[16];
    qvsrv::md5_of(data, length, digest);
    char hex[33];
    qvsrv::md5_hex(digest, hex);
    return hex;
}

}  // namespace qvpack

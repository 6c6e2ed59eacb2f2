// features/modules/package.h -- unpacking a module package (the .htm text
// format of protocol/module_package.h) into a module file, with its checks.
//
// The package's own digests are checked over the packed data, the stream is
// inflated to the unpacked size the header declares, and the module is then
// checked against what the caller expects (the module database's record).
// The module reaches the target only complete: it is written beside it and
// renamed over it, so a failed unpack leaves no partial module behind.
#pragma once

#include <cstdint>

namespace qv {

// Unpacks the package at package_path (a client path) into target_path.
// expected_size 0 means no size is expected; a null expected digest (16
// bytes: A the MD5 of the module, B the MD5 of the module without its first
// byte) means that digest is not checked.  nullptr on success, else the
// error text.
const char* UnpackModulePackage(const char* package_path, const char* target_path, uint32_t expected_size,
                                const uint8_t* expected_a, const uint8_t* expected_b);

}  // namespace qv

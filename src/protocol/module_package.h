// protocol/module_package.h -- the module package format and the module
// database's file line, as the client reads them and the packaging tool
// writes them.
//
// A package is 8-bit text of lines that each begin with the marker "<p>"
// (any case).  The first line is the header:
//     "<p> S <packed size> <unpacked size> <digest A> <digest B>"
// with both sizes in hexadecimal and each digest 32 upper-case hexadecimal
// characters (A: MD5 of the packed data, B: MD5 of the packed data without
// its first byte).  Every later line carries packed bytes as pairs of
// upper-case hexadecimal digits, most significant digit first; a line ends
// at the next '<'.  The packed data is a zlib stream of the module file.
#pragma once

#include <cstdint>

namespace qv::proto {

inline constexpr char kPackageMarker[] = "<p>";
inline constexpr char kPackageHeaderLetter = 'S';
inline constexpr int kPackageDigestLength = 32;
// Packed bytes per data line as the tool writes them (readers take any).
inline constexpr int kPackageBytesPerLine = 32;

// The largest packed and unpacked sizes a package may declare: a module is
// a library of a few megabytes, and the client allocates both sizes before
// it can check anything else.
inline constexpr uint32_t kMaxPackedSize = 16u << 20;
inline constexpr uint32_t kMaxModuleSize = 16u << 20;

// The module database's file line: kind, platform, version, size of the
// module in upper-case hexadecimal, digest A and digest B of the module
// (A: MD5 of the whole file, B: MD5 of the file without its first byte).
inline constexpr char kFileLineFormat[] = "<p> F %c %c %d %X %s %s";
inline constexpr char kModuleKinds[] = "ACS";     // agent, client, other
inline constexpr char kModulePlatforms[] = "WLM";

}  // namespace qv::proto

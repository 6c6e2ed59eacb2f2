// qvpack/package.h -- the packaging tool's work: a module file into a module
// package, the module database's file line that a master must carry for it,
// and the check of a package against such a line.
#pragma once

#include <cstdint>
#include <string>

namespace qvpack {

// A module database file line: what a genuine module of a version is.
struct ModuleLine {
    char kind = 0;      // 'A' agent, 'C' client, 'S' other
    char platform = 0;  // 'W', 'L', 'M'
    int32_t version = 0;
    uint32_t size = 0;  // of the module
    std::string digest_a;  // MD5 of the module, 32 upper-case hex characters
    std::string digest_b;  // MD5 of the module without its first byte
};

// The line for a module file's bytes.
ModuleLine describe_module(char kind, char platform, int32_t version, const std::string& module);
// "<p> F A W 2 1A2B <digest A> <digest B>", without a line end.
std::string format_module_line(const ModuleLine& line);
// Reads a line as format_module_line writes it (any letter case, the
// marker optional); false with the reason in *why.
bool parse_module_line(const std::string& text, ModuleLine& out, std::string* why);

// The package text of a module: zlib's compress, the header line and the
// data lines.  False with the reason when the module cannot be packed (empty,
// or larger than a client accepts).
bool make_package(const std::string& module, std::string& package, std::string* why);

// Unpacks package text as the client does (its own digests, the stream to
// its declared size) into *module; false with the reason.
bool unpack_package(const std::string& package, std::string& module, std::string* why);

// Unpacks the package and compares the module with the line's size and
// digests; false with the reason.
bool verify_package(const std::string& package, const ModuleLine& line, std::string* why);

}  // namespace qvpack

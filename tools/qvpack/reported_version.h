// qvpack/reported_version.h -- the version a module says it is, asked the
// way the client asks after an install: the agent's entry `a` with the
// version code, the client library's `cb` with the version call.
#pragma once

#include <cstdint>
#include <string>

namespace qvpack {

// Loads the module file into this process (its start-up code runs), asks
// its version and unloads it.  True with *version; false with the reason
// when it cannot be read here: another platform's library, a file that does
// not load, no such entry, or a kind ('S') with no version call.
bool read_reported_version(char kind, const std::string& path, int32_t* version, std::string* why);

}  // namespace qvpack

// common/files.h -- whole files read in one piece by the reference programs.
#pragma once

#include <string>

namespace qvtool {

// The whole file at path in out; false when it cannot be opened or read.
bool read_whole_file(const std::string& path, std::string& out);

}  // namespace qvtool

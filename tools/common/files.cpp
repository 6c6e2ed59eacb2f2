// common/files.cpp -- whole files read in one piece by the reference programs.
#include "common/files.h"

#include <fstream>
#include <sstream>

namespace qvtool {

bool read_whole_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    out = text.str();
    return !in.bad();
}

}  // namespace qvtool

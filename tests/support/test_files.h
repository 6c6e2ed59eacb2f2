// test_files.h -- small file helpers shared by the unit and library tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace qvtest {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A name part no other test process running at the same time will use.
inline std::string unique_suffix() {
    static const std::string run = std::to_string(std::random_device{}());
    static int serial = 0;
    return run + "-" + std::to_string(++serial);
}

// A directory path as the client writes paths: '\' separators and a
// trailing '\'.
inline std::string client_style(const fs::path& p) {
    std::string s = p.string();
    for (char& c : s)
        if (c == '/') c = '\\';
    if (s.empty() || s.back() != '\\') s += '\\';
    return s;
}

}  // namespace qvtest

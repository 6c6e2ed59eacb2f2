// master/master_answer.cpp -- master requests and '1' answer packets.
#include "master/master_answer.h"

#include <cctype>
#include <cstring>

namespace qvmaster {

namespace {

constexpr char kRequestWord[] = "QV_MQ ";

bool key_character(uint8_t c) { return c >= 33 && c <= 132 && c != '"'; }

// The database text as lines, each without its marker and line end.
std::vector<std::string> database_lines(const std::string& text) {
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<std::string> lines;
    size_t at = upper.find("<P>");
    while (at != std::string::npos) {
        size_t start = at + 3;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        const size_t next = upper.find("<P>", start);
        size_t end = next == std::string::npos ? text.size() : next;
        while (end > start && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ')) --end;
        if (end > start) lines.push_back(text.substr(start, end - start));
        at = next;
    }
    return lines;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The line's letter as the client reads it: its first token in upper case,
// blanks (space, tab, CR, LF) before it skipped, a token that begins with a
// double quote running to the next one.  A line the client takes for an S
// line must start a packet, or the lines after it would go to the wrong
// master.
std::string line_letter(const std::string& line) {
    size_t start = 0;
    while (start < line.size() && blank(line[start])) ++start;
    size_t end = start;
    if (start < line.size() && line[start] == '"') {
        end = line.find('"', ++start);
        if (end == std::string::npos) end = line.size();
    } else {
        while (end < line.size() && !blank(line[end]) && line[end] != '\0') ++end;
    }
    std::string letter = line.substr(start, end - start);
    for (char& c : letter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return letter;
}

}  // namespace

bool parse_master_request(const uint8_t* data, size_t length, MasterRequest& out) {
    const size_t word = sizeof kRequestWord - 1;
    if (!data || length < word + 3 || data[length - 1] != 0) return false;
    if (std::memcmp(data, kRequestWord, word) != 0) return false;
    const size_t end = length - 1;  // the zero byte
    if (data[word] == 0 || data[word + 1] != ' ') return false;
    std::string key(reinterpret_cast<const char*>(data) + word + 2, end - word - 2);
    if (key.size() < 8 || key.size() > 15) return false;
    for (char c : key)
        if (!key_character(static_cast<uint8_t>(c))) return false;
    out.kind = static_cast<char>(data[word]);
    out.key = key;
    return true;
}

std::string scramble(const std::string& text, const std::string& key) {
    std::string out = text;
    if (key.empty()) return out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
    return out;
}

std::vector<std::string> database_packets(const std::string& text, const std::string& key) {
    std::vector<std::string> packets;
    std::string current, s_line;
    auto flush = [&] {
        if (!current.empty()) packets.push_back("QV_1" + scramble(current, key));
        current.clear();
    };
    for (const std::string& line : database_lines(text)) {
        const std::string framed = "<p> " + line + "\r\n";
        const bool is_s = line_letter(line) == "S";
        if (is_s) {
            flush();
            s_line = framed;
            if (s_line.size() > kMaxPacketText) s_line.clear();
            current = s_line;
            continue;
        }
        if (s_line.empty()) continue;
        if (current.size() + framed.size() > kMaxPacketText) {
            flush();
            current = s_line;
            if (current.size() + framed.size() > kMaxPacketText) continue;
        }
        current += framed;
    }
    flush();
    return packets;
}

}  // namespace qvmaster

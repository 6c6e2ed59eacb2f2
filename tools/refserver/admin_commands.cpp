// refserver/admin_commands.cpp -- the table of admin commands and the checks
// of their arguments.
#include "refserver/admin_commands.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorvane/host.h"

namespace qvrefserver {

namespace {

// What follows a command's word.
enum class Shape {
    bare,           // nothing
    text,           // a text that is not blank, sent as it stands
    optional_text,  // any text, or none
    name,           // one word: a cvar or file name
    numbers,        // exactly `numbers` whole numbers
    agent,          // CODE [TEXT]
    require,        // client|agent N
    screenshot,     // up to five options
    forge,          // checked by the forging itself
};

struct CommandShape {
    const char* word;
    AdminWord id;
    Shape shape;
    int numbers;
    const char* usage;
};

constexpr CommandShape kCommands[] = {
    {"say", AdminWord::say, Shape::text, 0, "say TEXT"},
    {"binds", AdminWord::binds, Shape::optional_text, 0, "binds [TEXT]"},
    {"cvars", AdminWord::cvars, Shape::optional_text, 0, "cvars [TEXT]"},
    {"usercvars", AdminWord::usercvars, Shape::bare, 0, "usercvars"},
    {"changedcvars", AdminWord::changedcvars, Shape::bare, 0, "changedcvars"},
    {"names", AdminWord::names, Shape::bare, 0, "names"},
    {"challenge", AdminWord::challenge, Shape::numbers, 2, "challenge X Y"},
    {"file", AdminWord::file, Shape::name, 0, "file NAME"},
    {"value", AdminWord::value, Shape::name, 0, "value NAME"},
    {"lvalue", AdminWord::lvalue, Shape::name, 0, "lvalue NAME"},
    {"agent", AdminWord::agent, Shape::agent, 0, "agent CODE [TEXT]"},
    {"control", AdminWord::control, Shape::bare, 0, "control"},
    {"rekey", AdminWord::rekey, Shape::numbers, 4, "rekey K1 K2 K3 K4"},
    {"require", AdminWord::require, Shape::require, 0, "require client|agent N"},
    {"rules", AdminWord::rules, Shape::bare, 0, "rules"},
    {"screenshot", AdminWord::screenshot, Shape::screenshot, 0, "screenshot [W H X Y STEP]"},
    {"help", AdminWord::help, Shape::bare, 0, "help"},
    {"quit", AdminWord::quit, Shape::bare, 0, "quit"},
    {"forge", AdminWord::forge, Shape::forge, 0, "forge db|update FILE | forge file FILE NAME"},
};

// The longest name or search text the client reads (its query buffer).
constexpr size_t kLongestName = QV_QUERY_BUFFER_SIZE - 1;
// Console text: the message letter, then the text.
constexpr size_t kLongestSay = qvsrv::kMaxMessage - 1;
// Agent command: the letter, a code of up to ten digits, a blank and two
// quotes around the text.
constexpr size_t kLongestAgentText = qvsrv::kMaxMessage - 14;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p) {
    while (is_blank(*p)) ++p;
    return p;
}

bool only_blanks(const char* p) { return *skip_blanks(p) == '\0'; }

// One whole number at p, which moves past it; the number must end at a
// blank or the end of the line.
bool read_number(const char*& p, uint32_t high, uint32_t* out) {
    p = skip_blanks(p);
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > high) return false;
    }
    if (*p != '\0' && !is_blank(*p)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

AdminRead refuse(char* why, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
AdminRead refuse(char* why, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, static_cast<size_t>(size), format, args);
    va_end(args);
    return AdminRead::refused;
}

// Copies n characters of text, which the caller has checked fit.
void keep_text(AdminCommand& out, const char* text, size_t n) {
    if (n > sizeof out.text - 1) n = sizeof out.text - 1;
    std::memcpy(out.text, text, n);
    out.text[n] = '\0';
}

AdminRead usage(const CommandShape& c, char* why, int size) { return refuse(why, size, "usage: %s", c.usage); }

// Keeps a text that travels whole in a message, or refuses one longer than
// longest.
AdminRead keep_message_text(const CommandShape& c, const char* text, size_t longest, AdminCommand& out, char* why,
                            int size) {
    const size_t n = std::strlen(text);
    if (n > longest)
        return refuse(why, size, "%s: the text is longer than %lu characters", c.word, static_cast<unsigned long>(longest));
    keep_text(out, text, n);
    return AdminRead::run;
}

AdminRead read_screenshot(const CommandShape& c, const char* rest, AdminCommand& out, char* why, int size) {
    // W and H, X and Y, STEP.
    static const char* const kNames[5] = {"W", "H", "X", "Y", "STEP"};
    const char* p = rest;
    while (!only_blanks(p)) {
        if (out.count == 5) return usage(c, why, size);
        uint32_t v = 0;
        if (!read_number(p, 0xFFFFFFFFu, &v)) return usage(c, why, size);
        const int32_t i = out.count;
        if (i < 2 && (v < static_cast<uint32_t>(kShotSmallestSide) || v > static_cast<uint32_t>(kShotLargestSide))) {
            return refuse(why, size, "screenshot: %s is %lu; it must be from %ld to %ld pixels", kNames[i],
                          static_cast<unsigned long>(v), static_cast<long>(kShotSmallestSide),
                          static_cast<long>(kShotLargestSide));
        }
        if ((i == 2 || i == 3) && v > 100)
            return refuse(why, size, "screenshot: %s is %lu; it must be from 0 to 100 (percent)", kNames[i],
                          static_cast<unsigned long>(v));
        if (i == 4 && v != 1 && v != 2 && v != 4)
            return refuse(why, size, "screenshot: %s is %lu; it must be 1, 2 or 4", kNames[i],
                          static_cast<unsigned long>(v));
        out.numbers[out.count++] = v;
    }
    return AdminRead::run;
}

AdminRead read_arguments(const CommandShape& c, const char* rest, AdminCommand& out, char* why, int size) {
    switch (c.shape) {
        case Shape::bare:
            return only_blanks(rest) ? AdminRead::run : usage(c, why, size);
        case Shape::text:
            if (only_blanks(rest)) return usage(c, why, size);
            return keep_message_text(c, rest, kLongestSay, out, why, size);
        case Shape::optional_text:
        case Shape::name: {
            const char* word = skip_blanks(rest);
            size_t n = std::strlen(word);
            if (c.shape == Shape::name) {
                const char* end = word;
                while (*end && !is_blank(*end)) ++end;
                // One word: blanks after it are not part of the name.
                if (end == word || !only_blanks(end)) return usage(c, why, size);
                n = static_cast<size_t>(end - word);
            }
            if (n > kLongestName)
                return refuse(why, size, "%s: the client reads at most %lu characters of it", c.usage,
                              static_cast<unsigned long>(kLongestName));
            keep_text(out, word, n);
            return AdminRead::run;
        }
        case Shape::numbers: {
            const char* p = rest;
            for (int i = 0; i < c.numbers; ++i)
                if (!read_number(p, 0xFFFFFFFFu, &out.numbers[out.count++])) return usage(c, why, size);
            return only_blanks(p) ? AdminRead::run : usage(c, why, size);
        }
        case Shape::agent: {
            const char* p = rest;
            if (!read_number(p, 0x7FFFFFFFu, &out.numbers[0])) return usage(c, why, size);
            out.count = 1;
            p = skip_blanks(p);
            // The text travels as one argument in double quotes.
            if (std::strchr(p, '"')) return refuse(why, size, "%s: the text cannot hold a double quote", c.word);
            return keep_message_text(c, p, kLongestAgentText, out, why, size);
        }
        case Shape::require: {
            const char* p = skip_blanks(rest);
            if (std::strncmp(p, "client", 6) == 0 && is_blank(p[6])) {
                out.client = true;
                p += 6;
            } else if (std::strncmp(p, "agent", 5) == 0 && is_blank(p[5])) {
                p += 5;
            } else {
                return usage(c, why, size);
            }
            if (!read_number(p, 0x7FFFFFFFu, &out.numbers[0]) || !only_blanks(p)) return usage(c, why, size);
            out.count = 1;
            return AdminRead::run;
        }
        case Shape::screenshot:
            return read_screenshot(c, rest, out, why, size);
        case Shape::forge:
            keep_text(out, rest, std::strlen(rest));
            return AdminRead::run;
    }
    return usage(c, why, size);
}

}  // namespace

AdminRead read_admin_command(const char* line, bool hostile, AdminCommand& out, char* why, int why_size) {
    out = AdminCommand{};
    if (why_size > 0) why[0] = '\0';
    const char* start = skip_blanks(line);
    if (*start == '\0') return AdminRead::empty;
    const char* end = start;
    while (*end && !is_blank(*end)) ++end;
    const size_t n = static_cast<size_t>(end - start);
    for (const CommandShape& c : kCommands) {
        if (std::strlen(c.word) != n || std::strncmp(c.word, start, n) != 0) continue;
        if (c.shape == Shape::forge && !hostile) break;
        out.word = c.id;
        // The text starts after the one blank that ends the word, so that a
        // console text keeps its own leading blanks.
        const char* rest = *end ? end + 1 : end;
        return read_arguments(c, rest, out, why, why_size);
    }
    std::snprintf(why, static_cast<size_t>(why_size), "unknown command %.*s", static_cast<int>(n > 64 ? 64 : n), start);
    return AdminRead::unknown;
}

void admin_command_list(bool hostile, char* out, int size) {
    int used = 0;
    out[0] = '\0';
    for (const CommandShape& c : kCommands) {
        if (c.id == AdminWord::help || (c.shape == Shape::forge && !hostile)) continue;
        const int n = std::snprintf(out + used, static_cast<size_t>(size - used), "%s%s", used ? " | " : "", c.usage);
        if (n < 0 || n >= size - used) return;
        used += n;
    }
}

}  // namespace qvrefserver

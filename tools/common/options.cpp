// common/options.cpp -- command-line checks and their messages.
#include "common/options.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvtool {

OptionCheck check_option(const OptionName* table, size_t count, int argc, char* const* argv, int i,
                         const OptionName** found) {
    const char* arg = argv[i];
    *found = nullptr;
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return OptionCheck::help;
    if (arg[0] != '-') return OptionCheck::not_option;
    for (size_t k = 0; k < count; ++k) {
        if (std::strcmp(arg, table[k].name) != 0) continue;
        if (table[k].takes_value && i + 1 >= argc) return OptionCheck::needs_value;
        *found = &table[k];
        return OptionCheck::known;
    }
    return OptionCheck::unknown;
}

Parsed wrong_command_line(const char* program, const char* usage, const char* format, ...) {
    std::fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n%s", usage);
    return Parsed::wrong;
}

Parsed show_help(const char* usage) {
    std::fputs(usage, stdout);
    std::fflush(stdout);
    return Parsed::help;
}

Parsed answer_option(OptionCheck check, const char* program, const char* usage, const char* arg) {
    switch (check) {
        case OptionCheck::help:
            return show_help(usage);
        case OptionCheck::unknown:
            return wrong_command_line(program, usage, "unknown option %s", arg);
        case OptionCheck::needs_value:
            return wrong_command_line(program, usage, "%s needs a value", arg);
        case OptionCheck::not_option:
            return wrong_command_line(program, usage, "unexpected argument %s", arg);
        case OptionCheck::known:
            break;
    }
    return Parsed::run;
}

int exit_status(Parsed parsed) { return parsed == Parsed::help ? 0 : 2; }

bool read_whole_number(const char* text, long low, long high, long* out) {
    if (!text || text[0] < '0' || text[0] > '9') {
        // A sign is allowed only in front of a digit.
        if (!text || text[0] != '-' || text[1] < '0' || text[1] > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    *out = v;
    return true;
}

}  // namespace qvtool

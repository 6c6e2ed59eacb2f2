// common/options.h -- the command-line rules the reference programs and
// qvpack share: --help (or -h) prints the usage on standard output and the
// program ends with status 0; an option it does not know, a known one
// without its value, or a value it cannot take is named on standard error
// above the usage, and the program ends with status 2.
#pragma once

#include <cstddef>

namespace qvtool {

struct OptionName {
    const char* name;  // "--port"
    bool takes_value;  // the next argument is its value
};

// What a command line came to.
enum class Parsed { run, help, wrong };

enum class OptionCheck {
    known,        // *found is its entry; a value is argv[i + 1]
    help,         // --help or -h
    unknown,      // begins with '-' and is not in the table
    needs_value,  // known, takes a value, and the line ends after it
    not_option,   // does not begin with '-': a file or a word for the program
};

OptionCheck check_option(const OptionName* table, size_t count, int argc, char* const* argv, int i,
                         const OptionName** found);

template <size_t N>
OptionCheck check_option(const OptionName (&table)[N], int argc, char* const* argv, int i, const OptionName** found) {
    return check_option(table, N, argc, argv, i, found);
}

// "PROGRAM: " and the formatted reason on standard error, then the usage
// there; Parsed::wrong.
Parsed wrong_command_line(const char* program, const char* usage, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The usage on standard output; Parsed::help.
Parsed show_help(const char* usage);

// A reference program's answer to one argument: the usage after --help; the
// reason above the usage for an unknown option, a missing value or a word
// where only options may stand; Parsed::run for a known option.
Parsed answer_option(OptionCheck check, const char* program, const char* usage, const char* arg);

// The exit status for a command line that does not run: 0 after --help, 2
// for a wrong one.
int exit_status(Parsed parsed);

// A decimal whole number from low to high, the whole text and nothing else.
bool read_whole_number(const char* text, long low, long high, long* out);

}  // namespace qvtool

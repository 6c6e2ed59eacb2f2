// base/util/arglist.h -- the one tokenizer of the client.
//
// An ArgList holds up to 100 tokens as views into the caller's text.  Parsed
// with in_place set, the character after each token is replaced by NUL while
// the list lives (args_release puts them back); parsed without, args_get(i)
// yields the rest of the line from token i, which the command interpreter
// uses as "the tail" of an argument.  The list never owns memory.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr int kMaxArgs = 100;

struct ArgList {
    int32_t count;
    int32_t in_place;
    int32_t length[kMaxArgs];
    char* start[kMaxArgs];
    char saved[kMaxArgs];
};

// Zeroes the list and tokenizes text.  Whitespace is space, tab, CR and LF; a
// token that begins with a double quote runs to the next double quote.  A null
// or empty text gives an empty list.
ArgList& args_parse(ArgList& list, char* text, bool in_place);

// Token i (or the rest of the line from it); "" outside 0..99 or past count.
const char* args_get(const ArgList& list, int i);
int32_t args_length(const ArgList& list, int i);

// n == 0: token i equals word exactly (same length); n > 0: the first n
// characters from token i equal those of word.  A null word never matches.
bool args_matches(const ArgList& list, int i, const char* word, bool case_sensitive, int n);

// Writes NUL after tokens 0..k (those that exist); k < 0 does nothing.
void args_terminate(ArgList& list, int k);
// Puts back the character after token i, or after every token when i < 0.
void args_restore(ArgList& list, int i);
// With in_place set, puts back every saved character: the text is as before.
void args_release(ArgList& list);

// Decimal digits, every minus sign skipped, stop at any other character;
// wraps modulo 2^32.  "" reads 0.
uint32_t args_number(const char* text);

}  // namespace qv

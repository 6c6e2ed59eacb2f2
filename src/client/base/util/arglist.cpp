// base/util/arglist.cpp -- the one tokenizer of the client.
#include "base/util/arglist.h"

#include <cstring>

#include "base/util/text.h"

namespace qv {

namespace {

bool valid_slot(const ArgList& list, int i) { return i >= 0 && i < kMaxArgs && i < list.count; }

}  // namespace

ArgList& args_parse(ArgList& list, char* text, bool in_place) {
    std::memset(&list, 0, sizeof list);
    list.in_place = in_place ? 1 : 0;
    if (!text || *text == '\0') return list;

    char* p = text;
    for (;;) {
        while (is_space(*p)) ++p;

        const bool quoted = (*p == '"');
        char* start = quoted ? p + 1 : p;
        char* end = start;
        if (quoted) {
            while (*end != '\0' && *end != '"') ++end;
        } else {
            while (*end != '\0' && !is_space(*end)) ++end;
        }

        const int32_t len = static_cast<int32_t>(end - start);
        // An empty token is accepted only as the empty quoted token "".
        if (len == 0 && !(quoted && *end == '"')) break;
        if (list.count >= kMaxArgs) break;

        const char saved = *end;
        list.start[list.count] = start;
        list.length[list.count] = len;
        list.saved[list.count] = saved;
        if (list.in_place) *end = '\0';
        ++list.count;

        p = end;
        if (saved != '\0') ++p;  // past the closing quote or the ending whitespace
        if (*p == '\0') break;
    }
    return list;
}

const char* args_get(const ArgList& list, int i) {
    if (!valid_slot(list, i) || !list.start[i]) return "";
    return list.start[i];
}

int32_t args_length(const ArgList& list, int i) {
    if (i < 0 || i >= kMaxArgs) return 0;
    return list.length[i];
}

bool args_matches(const ArgList& list, int i, const char* word, bool case_sensitive, int n) {
    if (!word || !valid_slot(list, i) || !list.start[i]) return false;
    const char* token = list.start[i];
    if (n <= 0) {
        const size_t len = static_cast<size_t>(list.length[i]);
        if (std::strlen(word) != len) return false;
        if (case_sensitive) return std::memcmp(token, word, len) == 0;
        for (size_t k = 0; k < len; ++k) {
            if (lower_ascii(token[k]) != lower_ascii(word[k])) return false;
        }
        return true;
    }
    const size_t count = static_cast<size_t>(n);
    if (case_sensitive) return std::strncmp(token, word, count) == 0;
    return equals_nocase_n(token, word, count);
}

void args_terminate(ArgList& list, int k) {
    if (k < 0) return;
    for (int i = 0; i <= k && i < list.count && i < kMaxArgs; ++i) {
        if (list.start[i]) list.start[i][list.length[i]] = '\0';
    }
}

void args_restore(ArgList& list, int i) {
    if (list.count <= 0) return;
    if (i < 0) {
        for (int j = 0; j < list.count && j < kMaxArgs; ++j) {
            if (list.start[j]) list.start[j][list.length[j]] = list.saved[j];
        }
        return;
    }
    if (valid_slot(list, i) && list.start[i]) list.start[i][list.length[i]] = list.saved[i];
}

void args_release(ArgList& list) {
    if (list.in_place) args_restore(list, -1);
}

uint32_t args_number(const char* text) {
    uint32_t value = 0;
    if (!text) return 0;
    for (const char* p = text;; ++p) {
        if (*p == '-') continue;
        if (*p < '0' || *p > '9') break;
        value = value * 10u + static_cast<uint32_t>(*p - '0');
    }
    return value;
}

}  // namespace qv

// features/commands/regnames.h -- registered player names: the list, its file (plain
// or enciphered with the player's key) and the name list sent to the server.
#pragma once

#include <cstdint>

#include "quorvane/host.h"

namespace qv {

// One FLRN record.
struct RegisteredName {
    char match[33];     // empty: the slot is deleted
    char password[33];
    char digest[33];    // upper-case hex SeededMd5 of the password
    uint8_t kind;       // 1 Full, 2 Partial
};
static_assert(sizeof(RegisteredName) == 100, "registered-name records are 100 bytes");

// False only when the list could not grow (blank texts are refused with a
// message, which is no failure of the list).
bool AddRegisteredName(QvGameContext* ctx, const char* match, const char* password, const char* kind, bool save);
// False when the file could not be written completely; the old file then
// stays as it was.
bool SaveRegisteredNames(QvGameContext* ctx, const char* path);
// False when a file is there but its records could not all be taken (it
// cannot be read, its header or key does not match, or the list could not
// grow); a missing file loads nothing and is no failure.
bool LoadRegisteredNames(QvGameContext* ctx, const char* path, bool clear_first);
void DeleteRegisteredName(QvGameContext* ctx, int32_t slot);
void ListRegisteredNames(QvGameContext* ctx);
void SendRegisteredNames(QvGameContext* ctx);

// The reload on a server change: the file named by qv_RegNameFn, then the
// one-time import of regname1.dat.
void ReloadRegisteredNames(QvGameContext* ctx);

}  // namespace qv

// features/modules/resolver.h -- host-name resolution that never blocks the
// host's thread.
//
// ResolveHostName answers at once from the name cache (the FLHN list) or
// with nothing; a background thread looks the names up and hands the
// addresses back.  The cache belongs to the host's thread alone: the
// resolver thread never touches it.  The two sides meet in a small mailbox
// guarded by a lock that the resolver holds only to copy a few records,
// never during a lookup, and that the host's side only tries (a busy lock
// means "ask again next time"), so the host's thread never waits.
#pragma once

#include <cstdint>

namespace qv {

// One record of the name cache (FLHN, 276 bytes).
struct NameRecord {
    char name[256];     // as first asked for, cut to 255 characters
    char address[16];   // dotted quad once resolved
    uint32_t resolved;  // 1 once address is filled
};
static_assert(sizeof(NameRecord) == 276, "FLHN records are 276 bytes");

// The address of name: the name itself when it is a numeric address, the
// cached address once the resolver has found it, else nullptr (the lookup
// is left to the resolver thread, started when it is not running).  A null
// name asks the resolver thread to stop.  The text returned belongs to the
// cache and stays valid until the next call.
const char* ResolveHostName(const char* name);

// The resolver thread is running.
bool resolver_running();

// Stops the resolver thread, waiting at most for the lookup it is in, and
// empties the cache and the mailbox (unload, tests).
void resolver_reset();

}  // namespace qv

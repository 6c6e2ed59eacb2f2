// features/modules/resolver.cpp -- the name cache, the mailbox between the
// host's thread and the resolver thread, and the resolver thread.
//
// The cache (FLHN) is read, appended to and grown by the host's thread
// only.  Names to look up are posted to the mailbox; the resolver thread
// copies the open ones out under the lock, looks them up without it, and
// puts each address back under the lock.  The host's thread collects the
// addresses into the cache the next time it gets the lock.  Addresses are
// therefore copied whole under the lock and never read half written, and
// growth of the cache moves nothing the resolver can see.
#include "features/modules/resolver.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/platform/platform.h"
#include "base/record_lists.h"
#include "base/util/memory.h"
#include "base/util/state_reset.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr int32_t kCacheGrowth = 64;
constexpr uint32_t kPassRest = 1000;         // ms after each pass
constexpr int kIdlePassesBeforeEnd = 5;
constexpr uint32_t kSleepSlice = 10;         // a stop is noticed within this

struct Pending {
    char name[256];
    char address[16];
    int32_t index;  // the cache record it belongs to
    int32_t done;   // address is filled
};

// The mailbox is trivially destructible on purpose: the host's side may
// still reach it from the unload hook while static destruction runs, and a
// resolver thread that the system ends late must never find it destroyed.
struct Mailbox {
    std::mutex lock;
    Pending* items;    // guarded by lock; mem_alloc'd
    int32_t count;
    int32_t capacity;
};

Mailbox g_box;

Mailbox& mailbox() { return g_box; }

// Appends under the lock; false when the array cannot grow.
bool mailbox_push(const Pending& p) {
    Mailbox& box = mailbox();
    if (box.count == box.capacity) {
        const int32_t capacity = box.capacity < 16 ? 16 : box.capacity * 2;
        auto* bigger = static_cast<Pending*>(mem_alloc(sizeof(Pending) * static_cast<size_t>(capacity)));
        if (!bigger) return false;
        if (box.count) std::memcpy(bigger, box.items, sizeof(Pending) * static_cast<size_t>(box.count));
        mem_free(box.items);
        box.items = bigger;
        box.capacity = capacity;
    }
    box.items[box.count++] = p;
    return true;
}

struct ResolverState {
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> stop{0};
    int32_t posted = 0;  // cache records 0..posted-1 are in the mailbox or resolved (host's thread)
};

ResolverState g_resolver;
QV_STATE_RESET(workers, resolver_reset, g_box, g_resolver);

RecordList& cache() { return record_lists().host_names; }

NameRecord* cache_at(int32_t i) { return static_cast<NameRecord*>(list_at(cache(), i)); }

bool stop_requested() { return g_resolver.stop.load(std::memory_order_acquire) != 0; }

// Sleeps ms on the workers' clock, waking early when a stop is requested.
void rest(uint32_t ms) {
    while (ms > 0 && !stop_requested()) {
        const uint32_t step = ms < kSleepSlice ? ms : kSleepSlice;
        plat::worker_sleep(step);
        ms -= step;
    }
}

// ---- the resolver thread ------------------------------------------------------

struct Open {
    char name[256];
    int32_t index;
};

// One pass over the open names; true when there was at least one.
bool resolve_pass(std::vector<Open>& open) {
    open.clear();
    {
        std::lock_guard<std::mutex> hold(mailbox().lock);
        for (int32_t i = 0; i < mailbox().count; ++i) {
            const Pending& p = mailbox().items[i];
            if (p.done) continue;
            Open o;
            std::memcpy(o.name, p.name, sizeof o.name);
            o.index = p.index;
            open.push_back(o);
        }
    }
    for (const Open& o : open) {
        char address[16] = "";
        bool found = false;
        if (plat::ipv4_numeric(o.name)) {
            copy_cut(address, o.name);
            found = true;
        } else {
            found = plat::ipv4_lookup(o.name, address);
        }
        if (found) {
            std::lock_guard<std::mutex> hold(mailbox().lock);
            for (int32_t i = 0; i < mailbox().count; ++i) {
                Pending& p = mailbox().items[i];
                if (p.index != o.index) continue;
                copy_cut(p.address, address);
                p.done = 1;
                break;
            }
        }
        if (stop_requested()) break;
    }
    return !open.empty();
}

// Ends the thread unless a name was posted after its last pass; the
// running flag drops under the lock, so that a poster either is seen here or
// sees the flag down and starts a new thread.
bool may_end() {
    std::lock_guard<std::mutex> hold(mailbox().lock);
    if (!stop_requested())
        for (int32_t i = 0; i < mailbox().count; ++i)
            if (!mailbox().items[i].done) return false;
    g_resolver.stop.store(0, std::memory_order_release);
    g_resolver.running.store(0, std::memory_order_release);
    return true;
}

void resolver_main(void*) {
    std::vector<Open> open;
    int idle = 0;
    if (!stop_requested()) {
        for (;;) {
            rest(1);
            if (stop_requested()) break;
            const bool worked = resolve_pass(open);
            if (stop_requested()) break;
            rest(kPassRest);
            idle = worked ? 1 : idle + 1;
            if (idle >= kIdlePassesBeforeEnd || stop_requested()) {
                if (stop_requested()) break;
                plat::worker_sleep(1);
                // What the thread holds goes before it says it has ended:
                // after that the library may be released at any moment.
                std::vector<Open>().swap(open);
                if (may_end()) return;
                idle = 1;  // a name arrived at the last moment
            }
        }
    }
    std::vector<Open>().swap(open);
    // A stop ends in real time, whatever the workers' clock says: unload
    // waits for it.
    plat::sleep_ms(1);
    std::lock_guard<std::mutex> hold(mailbox().lock);
    g_resolver.stop.store(0, std::memory_order_release);
    g_resolver.running.store(0, std::memory_order_release);
}

// ---- the host's side ------------------------------------------------------------

void start_resolver() {
    if (g_resolver.running.load(std::memory_order_acquire)) return;
    g_resolver.running.store(1, std::memory_order_release);
    if (!plat::thread_start(resolver_main, nullptr)) g_resolver.running.store(0, std::memory_order_release);
}

// Collects found addresses into the cache and posts new names, when the
// lock is free; a busy lock leaves both for the next call.
void exchange_with_resolver() {
    std::unique_lock<std::mutex> hold(mailbox().lock, std::try_to_lock);
    if (!hold.owns_lock()) return;
    Mailbox& box = mailbox();
    int32_t kept = 0;
    for (int32_t i = 0; i < box.count; ++i) {
        Pending& p = box.items[i];
        if (p.done) {
            if (NameRecord* r = cache_at(p.index)) {
                copy_cut(r->address, p.address);
                r->resolved = 1;
            }
            continue;
        }
        if (kept != i) box.items[kept] = p;
        ++kept;
    }
    box.count = kept;
    for (; g_resolver.posted < cache().count; ++g_resolver.posted) {
        const NameRecord* r = cache_at(g_resolver.posted);
        if (!r || r->resolved) continue;
        Pending p{};
        std::memcpy(p.name, r->name, sizeof p.name);
        p.index = g_resolver.posted;
        if (!mailbox_push(p)) break;  // out of memory: posted again next time
    }
}

}  // namespace

const char* ResolveHostName(const char* name) {
    RecordList& table = cache();
    if (table.count == 0) table.growth = kCacheGrowth;
    if (!name) {
        g_resolver.stop.store(1, std::memory_order_release);
        return nullptr;
    }
    if (name[0] == '\0') return nullptr;
    if (plat::ipv4_numeric(name)) return name;

    exchange_with_resolver();
    for (int32_t i = 0; i < table.count; ++i) {
        NameRecord* r = cache_at(i);
        if (!equals_nocase(r->name, name)) continue;
        if (r->resolved) return r->address;
        start_resolver();
        return nullptr;
    }
    NameRecord fresh{};
    copy_cut(fresh.name, name);
    if (list_append(table, &fresh) == 0) return nullptr;  // the cache cannot grow
    exchange_with_resolver();
    start_resolver();
    return nullptr;
}

bool resolver_running() { return g_resolver.running.load(std::memory_order_acquire) != 0; }

void resolver_reset() {
    g_resolver.stop.store(1, std::memory_order_release);
    // The thread notices the stop within a slice, or when the lookup it is
    // in returns: the system's resolver ends every lookup after its own
    // time limits.  Its end is waited for however long that takes, since a
    // thread left running would return into the unloaded library and take
    // the host's process down with it.
    if (!plat::process_exiting()) {
        while (resolver_running()) plat::sleep_ms(1);
    }
    {
        std::lock_guard<std::mutex> hold(mailbox().lock);
        mem_free(mailbox().items);
        mailbox().items = nullptr;
        mailbox().count = mailbox().capacity = 0;
        g_resolver.posted = 0;
        // A thread that never stopped (the process is ending) keeps the
        // flag; the next start must not be refused for it.
        if (!plat::process_exiting()) g_resolver.stop.store(0, std::memory_order_release);
    }
    list_destroy(cache());
}

}  // namespace qv

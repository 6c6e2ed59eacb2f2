// base/platform/platform_common.cpp -- backend-independent parts of the seam: the
// replaceable tick source and workers' clock, name lookup and random source, and the stdio file operations that both backends
// open with.
#include "base/platform/platform.h"
#include "base/util/state_reset.h"
#include "base/util/ticks.h"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace qv::plat {

bool system_ipv4_lookup(const char* name, char (&out)[16]);
void before_library_load(const char* path);

// The backends' threads.  A thread made by os_thread_create runs
// run_table_thread(slot); its id fits a uintptr_t.
bool os_thread_create(uintptr_t& id, void* slot);
// True, and the id released, when the thread has gone; never waits.
bool os_thread_gone(uintptr_t id);
// Unload, for a thread whose work has returned: waits until it is gone
// where the backend can, and releases the id.
void os_thread_end(uintptr_t id);
void run_table_thread(void* slot);

namespace {
std::atomic<TickSource> g_tick_source{nullptr};
std::atomic<const WorkerClock*> g_worker_clock{nullptr};
std::atomic<NameLookup> g_name_lookup{nullptr};
std::atomic<RandomBytes> g_random_bytes{nullptr};
std::atomic<int> g_process_exiting{0};
std::atomic<LibraryLoadHook> g_library_load_hook{nullptr};
QV_STATE_KEPT("the test program's seams, and the process's end once it has begun", g_tick_source, g_worker_clock,
              g_name_lookup, g_random_bytes, g_process_exiting, g_library_load_hook);
}

void set_library_load_hook(LibraryLoadHook hook) { g_library_load_hook.store(hook, std::memory_order_release); }

void before_library_load(const char* path) {
    if (LibraryLoadHook hook = g_library_load_hook.load(std::memory_order_acquire)) hook(path);
}

bool ipv4_lookup(const char* name, char (&out)[16]) {
    out[0] = '\0';
    NameLookup lookup = g_name_lookup.load(std::memory_order_acquire);
    return lookup ? lookup(name, out) : system_ipv4_lookup(name, out);
}

void set_name_lookup(NameLookup lookup) { g_name_lookup.store(lookup, std::memory_order_release); }

bool random_bytes(void* buffer, size_t size) {
    RandomBytes source = g_random_bytes.load(std::memory_order_acquire);
    return source ? source(buffer, size) : system_random_bytes(buffer, size);
}

void set_random_bytes(RandomBytes source) { g_random_bytes.store(source, std::memory_order_release); }

bool process_exiting() { return g_process_exiting.load(std::memory_order_acquire) != 0; }
void set_process_exiting() { g_process_exiting.store(1, std::memory_order_release); }

uint32_t ticks() {
    TickSource source = g_tick_source.load(std::memory_order_relaxed);
    return source ? source() : system_ticks();
}

void set_tick_source(TickSource source) { g_tick_source.store(source, std::memory_order_relaxed); }

uint32_t worker_ticks() {
    const WorkerClock* clock = g_worker_clock.load(std::memory_order_acquire);
    return clock ? clock->ticks() : system_ticks();
}

void worker_sleep(uint32_t ms) {
    const WorkerClock* clock = g_worker_clock.load(std::memory_order_acquire);
    if (clock)
        clock->sleep(ms);
    else
        sleep_ms(ms);
}

void set_worker_clock(const WorkerClock* clock) { g_worker_clock.store(clock, std::memory_order_release); }

// ---- the library's threads ---------------------------------------------------

namespace {

enum : int32_t { kSlotFree, kSlotStarting, kSlotWorking, kSlotReturned, kSlotReaping };

struct ThreadSlot {
    std::atomic<int32_t> state;
    ThreadMain main;
    void* arg;
    uintptr_t id;  // written before the state leaves kSlotStarting
};

// Enough for every job record, the resolver and the web update at once.
constexpr int kThreadSlots = 32;
constexpr uint32_t kReturnWaitMs = 100;  // unload's wait for work about to return

ThreadSlot g_threads[kThreadSlots];
std::atomic<ThreadEndHook> g_thread_end_hook{nullptr};
QV_STATE_RESET(base, end_threads, g_threads);
QV_STATE_KEPT("the test program's seam", g_thread_end_hook);

// Frees the slots of threads that have gone, without waiting for any.
void reclaim_slots() {
    for (ThreadSlot& t : g_threads) {
        int32_t returned = kSlotReturned;
        if (!t.state.compare_exchange_strong(returned, kSlotReaping, std::memory_order_acq_rel)) continue;
        t.state.store(os_thread_gone(t.id) ? kSlotFree : kSlotReturned, std::memory_order_release);
    }
}

}  // namespace

// What a thread of the table runs.  Once the state says returned, the
// slot is the host's: the thread touches it no more.
void run_table_thread(void* slot) {
    ThreadSlot& t = *static_cast<ThreadSlot*>(slot);
    // The starter marks the slot working once it holds the id; the work
    // waits for that, so that its returned state is never overwritten.
    while (t.state.load(std::memory_order_acquire) == kSlotStarting) sleep_ms(0);
    t.main(t.arg);
    t.state.store(kSlotReturned, std::memory_order_release);
    if (ThreadEndHook hook = g_thread_end_hook.load(std::memory_order_acquire)) hook();
}

bool thread_start(ThreadMain main, void* arg) {
    if (!main) return false;
    reclaim_slots();
    for (ThreadSlot& t : g_threads) {
        int32_t free = kSlotFree;
        if (!t.state.compare_exchange_strong(free, kSlotStarting, std::memory_order_acq_rel)) continue;
        t.main = main;
        t.arg = arg;
        uintptr_t id = 0;
        if (!os_thread_create(id, &t)) {
            t.state.store(kSlotFree, std::memory_order_release);
            return false;
        }
        t.id = id;
        t.state.store(kSlotWorking, std::memory_order_release);
        return true;
    }
    return false;
}

void end_threads() {
    if (process_exiting()) return;  // the system has ended the other threads
    const uint32_t start = system_ticks();
    for (ThreadSlot& t : g_threads) {
        int32_t state = t.state.load(std::memory_order_acquire);
        while ((state == kSlotWorking || state == kSlotStarting) &&
               tick_elapsed(system_ticks(), start) < static_cast<int32_t>(kReturnWaitMs)) {
            sleep_ms(1);
            state = t.state.load(std::memory_order_acquire);
        }
        if (state != kSlotReturned) continue;  // still working: its starter gave up on it
        os_thread_end(t.id);
        t.state.store(kSlotFree, std::memory_order_release);
    }
}

int threads_in_table() {
    int n = 0;
    for (const ThreadSlot& t : g_threads)
        if (t.state.load(std::memory_order_acquire) != kSlotFree) ++n;
    return n;
}

void set_thread_end_hook(ThreadEndHook hook) { g_thread_end_hook.store(hook, std::memory_order_release); }

uint32_t calendar_seconds() { return static_cast<uint32_t>(std::time(nullptr)); }

LocalTime local_time_of(uint32_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    const std::tm* parts = std::localtime(&t);  // only the host's thread converts times
    if (!parts) return LocalTime{1970, 1, 1, 0, 0, 0};
    return LocalTime{static_cast<unsigned>(parts->tm_year + 1900), static_cast<unsigned>(parts->tm_mon + 1),
                     static_cast<unsigned>(parts->tm_mday),         static_cast<unsigned>(parts->tm_hour),
                     static_cast<unsigned>(parts->tm_min),          static_cast<unsigned>(parts->tm_sec)};
}

// Every backend's file_open returns a stdio stream.
size_t file_read(FileHandle f, void* buffer, size_t size) {
    return f ? std::fread(buffer, 1, size, static_cast<FILE*>(f)) : 0;
}

size_t file_write(FileHandle f, const void* data, size_t size) {
    return f ? std::fwrite(data, 1, size, static_cast<FILE*>(f)) : 0;
}

bool file_gets(FileHandle f, char* buffer, size_t size) {
    if (!f || size < 2) return false;
    return std::fgets(buffer, static_cast<int>(size), static_cast<FILE*>(f)) != nullptr;
}

bool file_failed(FileHandle f) { return f && std::ferror(static_cast<FILE*>(f)) != 0; }

void file_flush(FileHandle f) {
    if (f) std::fflush(static_cast<FILE*>(f));
}

bool file_close(FileHandle f) { return f && std::fclose(static_cast<FILE*>(f)) == 0; }

}  // namespace qv::plat

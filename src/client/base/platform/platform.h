// base/platform/platform.h -- the client's one seam to the operating system.
//
// Everything that needs an OS service goes through these functions: files
// and directories, the millisecond tick counters (the host thread's and the
// workers'), local time, random bytes, process and system information,
// dynamic libraries, sleep, threads, name lookup and TCP sockets.  Two
// backends implement them (platform_win32.cpp, platform_posix.cpp); only
// they include OS headers.  Tests replace the clocks, never the logic above
// them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::plat {

// ---- time ---------------------------------------------------------------

// The system's millisecond tick counter (wraps at 2^32), or the test clock
// when one is set.
uint32_t ticks();
using TickSource = uint32_t (*)();
void set_tick_source(TickSource source);  // nullptr restores the system clock
// The system's own tick counter, never a test's clock: the host thread's
// bounded waits for workers at unload, which must end in real time whatever
// a test's clock says.
uint32_t system_ticks();

struct LocalTime {
    unsigned year, month, day;  // month 1..12
    unsigned hour, minute, second;
};
LocalTime local_time();

// Calendar time: seconds since 1970, and a stored such time in local time.
uint32_t calendar_seconds();
LocalTime local_time_of(uint32_t seconds);

void sleep_ms(uint32_t ms);

// The workers' clock: worker threads read time and pause through these,
// never through ticks() (the host thread's clock, which a test moves by hand
// between calls and no other thread may wait on).  They are the system's
// tick counter and sleep, or a test's clock, which moves only when the test
// moves it and ends every pause that falls due by then.
uint32_t worker_ticks();
void worker_sleep(uint32_t ms);
struct WorkerClock {
    uint32_t (*ticks)();
    void (*sleep)(uint32_t ms);
};
// The clock must outlive every worker that may still read it; nullptr
// restores the system's.
void set_worker_clock(const WorkerClock* clock);

// ---- random bytes -------------------------------------------------------

// Fills size bytes from the operating system's cryptographic generator
// (getrandom on Linux, RtlGenRandom on Windows), or from the test's source
// when one is set; false when it does not answer.
bool random_bytes(void* buffer, size_t size);
using RandomBytes = bool (*)(void* buffer, size_t size);
void set_random_bytes(RandomBytes source);  // nullptr restores the system's generator
// The system's generator, never a test's.
bool system_random_bytes(void* buffer, size_t size);

// ---- process and system -------------------------------------------------

struct SystemInfo {
    int32_t page_size;
    uintptr_t min_app_address;
    uintptr_t max_app_address;
    uint32_t allocation_granularity;
};
SystemInfo system_info();

// The current working directory (at most size-1 characters), "" on failure.
void current_directory(char* out, size_t size);

// ---- files --------------------------------------------------------------
// Paths use '\' as the separator throughout the client; the POSIX backend
// maps it to '/' when it opens a file.  Opens, deletes and replaces ask the
// fault plan of base/util/fault_injection.h first, so tests can make any of
// them fail.

using FileHandle = void*;

// mode is a C stdio mode ("rb", "wb", "ab"); a trailing 'c' asks for writes
// committed to disk when flushed.  nullptr on failure.
FileHandle file_open(const char* path, const char* mode);
size_t file_read(FileHandle f, void* buffer, size_t size);
size_t file_write(FileHandle f, const void* data, size_t size);
// Reads one line (up to size-1 bytes, the line break kept) like fgets;
// false at end of file.
bool file_gets(FileHandle f, char* buffer, size_t size);
// True once a read or write on f has failed (as opposed to reaching the end).
bool file_failed(FileHandle f);
void file_flush(FileHandle f);
// Flushes f and commits its data to the disk; false when either fails.
bool file_sync(FileHandle f);
// False when the last buffered data could not be written.
bool file_close(FileHandle f);

bool file_exists(const char* path);
bool file_delete(const char* path);
// Gives the owner read and write access (clears a read-only mark), so that
// the file can be deleted or replaced; false when the file is not there.
bool file_make_writable(const char* path);
// Moves from over to, replacing an existing file in one step (both in the
// same directory); false leaves both as they were.
bool file_replace(const char* from, const char* to);
// Creates one directory; an existing one is no error.
bool make_directory(const char* path);

// ---- dynamic libraries --------------------------------------------------

using LibraryHandle = void*;
LibraryHandle library_open(const char* name);
void* library_symbol(LibraryHandle lib, const char* name);
void library_close(LibraryHandle lib);

// A checked load: the library file is opened once, its bytes are read
// through that open file for the caller's check, and only that same file is
// loaded, so nothing can swap the file between the check and the load.
// POSIX loads the open descriptor (/proc/self/fd/N) and keeps it open while
// the library stays loaded, so that its name always means this file;
// Windows holds a handle that shares reading only (no writes, renames or
// deletes) from the open through LoadLibrary of the same full path.
struct LibraryFile;
// nullptr when the file cannot be opened (or the path is too long).
LibraryFile* library_file_open(const char* path);
// Up to size bytes from where the last read ended; 0 at the end or on an error.
size_t library_file_read(LibraryFile* file, void* buffer, size_t size);
// True once a read has failed (as opposed to reaching the end).
bool library_file_failed(const LibraryFile* file);
// Loads the open file as a library; nullptr when it does not load.
LibraryHandle library_file_load(LibraryFile* file);
// Closes the file (a library loaded from it stays loaded).
void library_file_close(LibraryFile* file);

// Tests: called with the client path just before the system loads a library
// by library_open or library_file_load; nullptr removes it.
using LibraryLoadHook = void (*)(const char* path);
void set_library_load_hook(LibraryLoadHook hook);

// A system library (a bare file name such as "ddraw.dll") from the system
// directory only, never from the game's directory or the search path.
LibraryHandle system_library_open(const char* name);

// ---- threads ------------------------------------------------------------

// The library's worker threads run from a table of its own.  Whoever
// starts one learns from the work itself when it is done; the table sees
// to the rest: a thread whose work has returned still runs the library's
// code for a few instructions, so unload waits for it to be gone before
// the library may be released, and later starts reclaim the entries of
// threads that have gone.
using ThreadMain = void (*)(void* arg);
// Starts main(arg) on a thread of the library's; false when none could be
// started (the table is full, or the system refuses one).
bool thread_start(ThreadMain main, void* arg);
// Unload: every thread whose work has returned, or returns within a short
// while, is waited for until it is gone.  A thread still working after
// that (its starter gave up waiting for it) is left.  Windows runs unload
// with the loader's lock held, which an ending thread needs: there the
// wait ends when the work has returned.
void end_threads();
// The entries of the table in use: threads working, or not yet seen gone.
int threads_in_table();

// Tests: called on a library thread after its work has returned, before
// the thread ends; nullptr removes it.
using ThreadEndHook = void (*)();
void set_thread_end_hook(ThreadEndHook hook);

// True once the process has begun to terminate (Windows kills the other
// threads before the library's destructors run; nobody may wait for them).
bool process_exiting();
void set_process_exiting();

// ---- names and addresses --------------------------------------------------

// The system accepts name as a numeric IPv4 address (inet_addr).
bool ipv4_numeric(const char* name);

// Looks name up with the system's resolver (it may block for seconds) and
// writes the first IPv4 address as "%u.%u.%u.%u" into out; false when the
// name does not resolve.  Safe to call from any thread.
bool ipv4_lookup(const char* name, char (&out)[16]);
// Tests replace the system's resolver; nullptr restores it.
using NameLookup = bool (*)(const char* name, char (&out)[16]);
void set_name_lookup(NameLookup lookup);

// ---- TCP ------------------------------------------------------------------
// Blocking calls with time bounds, for worker threads only: the host's
// thread never calls them.

using SocketHandle = intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// An IPv4 stream socket, or kNoSocket with the system's error code.
SocketHandle tcp_socket(int* error);
// Connects to the dotted address and port within timeout_ms; false with the
// system's error code (a time-out reports the system's time-out code).
bool tcp_connect(SocketHandle s, const char* address, uint16_t port, uint32_t timeout_ms, int* error);
// Sends all bytes; false on an error.
bool tcp_send(SocketHandle s, const void* data, size_t size);
// Waits up to timeout_ms for data: the number of bytes received, 0 when the
// peer closed the connection, kReceiveTimeout when nothing came, -1 on error.
inline constexpr int kReceiveTimeout = -2;
int tcp_receive(SocketHandle s, void* buffer, size_t size, uint32_t timeout_ms);
void tcp_close(SocketHandle s);

}  // namespace qv::plat

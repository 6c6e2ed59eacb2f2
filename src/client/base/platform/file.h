// base/platform/file.h -- the client's file object and its atomic rewrite.
//
// A File holds a path of at most 255 characters (formatted printf-style,
// every '/' turned into '\'), an open mode of at most 31 characters and the
// open handle.  It opens itself on its first read or write; its owner closes
// it.  The platform layer maps the separators for the system it runs on.
//
// A file the client rewrites is never written in place: file_begin_replace
// opens a temporary file beside it ("<path>.tmp"), the usual file_write and
// file_print fill it, and file_commit_replace flushes it to the disk, closes
// it and moves it over the old file in one step.  A failure at any step
// (open, a short write, flush, close, the move) removes the temporary file
// and leaves the old file as it was; the caller learns it from the result.
// Reads and writes ask the fault plan (base/util/fault_injection.h) first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/platform/platform.h"

namespace qv {

struct File {
    char path[256];
    char mode[32];
    plat::FileHandle handle;
    bool failed;          // the open was tried and failed
    bool error;           // a read or write failed or came back short
    bool replacing;       // writes go to temp_path until commit or abandon
    bool durable;         // the commit waits until the data is on the disk
    char temp_path[264];
};

// Prepares f (closed) for the formatted path and mode.
void file_setup(File& f, const char* mode, const char* path_format, ...) __attribute__((format(printf, 3, 4)));

// Opens f if it is not open yet; false when it cannot be opened.
bool file_ready(File& f);
size_t file_read(File& f, void* buffer, size_t size);
size_t file_write(File& f, const void* data, size_t size);
bool file_print(File& f, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line into buffer (cut to size-1, line break kept); false at the end
// (f.error tells an end from a failed read).
bool file_gets(File& f, char* buffer, size_t size);
// Closes f; a replacement not yet committed is abandoned.
void file_close(File& f);

// Starts replacing the file at path (taken as it stands, '/' turned into
// '\').  False when the temporary file cannot be created, or when the path
// (with the temporary suffix) does not fit; f then writes nothing anywhere.
// A durable replacement is synced to the disk before the rename, so that it
// also outlives a crash of the system; that wait can take milliseconds, so
// files the player can lose without harm (saved screenshots) skip it: a
// crash of the game still leaves the old file or the complete new one.
enum class Durability : uint8_t { Synced, Flushed };
bool file_begin_replace(File& f, const char* path, Durability durability = Durability::Synced);
// Puts what was written in place of the old file.  False when anything
// failed since file_begin_replace; the old file is then untouched.
bool file_commit_replace(File& f);
// Drops the replacement: the temporary file is removed, the old one stays.
void file_abandon_replace(File& f);

}  // namespace qv

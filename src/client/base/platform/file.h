// base/platform/file.h -- the client's file object.
//
// A File holds a path of at most 255 characters (formatted printf-style,
// every '/' turned into '\'), an open mode of at most 31 characters and the
// open handle.  It opens itself on its first read or write; its owner closes
// it.  The platform layer maps the separators for the system it runs on.
#pragma once

#include <cstddef>

#include "base/platform/platform.h"

namespace qv {

struct File {
    char path[256];
    char mode[32];
    plat::FileHandle handle;
    bool failed;       // the open was tried and failed
    bool short_write;  // a write did not take all its bytes
};

// Prepares f (closed) for the formatted path and mode.
void file_setup(File& f, const char* mode, const char* path_format, ...) __attribute__((format(printf, 3, 4)));

// Opens f if it is not open yet; false when it cannot be opened.
bool file_ready(File& f);
size_t file_read(File& f, void* buffer, size_t size);
size_t file_write(File& f, const void* data, size_t size);
bool file_print(File& f, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line into buffer (cut to size-1, line break kept); false at the end.
bool file_gets(File& f, char* buffer, size_t size);
void file_close(File& f);

// Replacing a file whole: the new content goes to a temporary file beside
// path, which only a successful commit renames over path, so that a crash,
// a full disk or a failed write never leaves a torn or empty file and a
// failure leaves the old one as it was.
// Opens the temporary file; false when it cannot be opened.
bool file_begin_replace(File& f, const char* path);
// Flushes and closes the temporary file, checks that every write reached
// it and renames it over path; false (temporary file removed, old file
// intact) on any failure.
bool file_commit_replace(File& f);
// Closes and removes the temporary file; path is untouched.
void file_abandon_replace(File& f);

}  // namespace qv

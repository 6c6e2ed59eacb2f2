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
    bool failed;  // the open was tried and failed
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

}  // namespace qv

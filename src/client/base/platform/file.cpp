// base/platform/file.cpp -- the client's file object.
#include "base/platform/file.h"

#include <cstdarg>
#include <cstring>

#include "base/util/text.h"

namespace qv {

void file_setup(File& f, const char* mode, const char* path_format, ...) {
    std::memset(&f, 0, sizeof f);
    va_list args;
    va_start(args, path_format);
    format_cut_v(f.path, sizeof f.path, path_format, args);
    va_end(args);
    for (char* p = f.path; *p; ++p)
        if (*p == '/') *p = '\\';
    copy_cut(f.mode, mode);
}

bool file_ready(File& f) {
    if (f.handle) return true;
    if (f.failed) return false;
    f.handle = plat::file_open(f.path, f.mode);
    f.failed = f.handle == nullptr;
    return !f.failed;
}

size_t file_read(File& f, void* buffer, size_t size) { return file_ready(f) ? plat::file_read(f.handle, buffer, size) : 0; }

size_t file_write(File& f, const void* data, size_t size) {
    return file_ready(f) ? plat::file_write(f.handle, data, size) : 0;
}

bool file_print(File& f, const char* format, ...) {
    char line[4150];
    va_list args;
    va_start(args, format);
    size_t n = format_cut_v(line, sizeof line, format, args);
    va_end(args);
    return file_write(f, line, n) == n;
}

bool file_gets(File& f, char* buffer, size_t size) { return file_ready(f) && plat::file_gets(f.handle, buffer, size); }

void file_close(File& f) {
    if (f.handle) plat::file_close(f.handle);
    f.handle = nullptr;
}

}  // namespace qv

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
    if (!file_ready(f)) return 0;
    const size_t n = plat::file_write(f.handle, data, size);
    if (n != size) f.short_write = true;
    return n;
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

namespace {
constexpr char kReplaceSuffix[] = ".new";

// The target of a replacement is the temporary path without its suffix.
void replace_target(const File& f, char (&target)[256]) {
    copy_cut(target, f.path);
    const size_t n = std::strlen(target);
    if (n >= sizeof kReplaceSuffix - 1) target[n - (sizeof kReplaceSuffix - 1)] = '\0';
}
}  // namespace

bool file_begin_replace(File& f, const char* path) {
    std::memset(&f, 0, sizeof f);
    if (std::strlen(path) + sizeof kReplaceSuffix > sizeof f.path) {
        f.failed = true;  // no room for the temporary name
        return false;
    }
    file_setup(f, "wb", "%s%s", path, kReplaceSuffix);
    return file_ready(f);
}

bool file_commit_replace(File& f) {
    if (!f.handle) return false;
    const bool written = plat::file_close_checked(f.handle) && !f.short_write;
    f.handle = nullptr;
    char target[256];
    replace_target(f, target);
    if (written && plat::file_replace(f.path, target)) return true;
    plat::file_delete(f.path);
    return false;
}

void file_abandon_replace(File& f) {
    if (!f.handle) return;
    file_close(f);
    plat::file_delete(f.path);
}

}  // namespace qv

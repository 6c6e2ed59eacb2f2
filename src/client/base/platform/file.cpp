// base/platform/file.cpp -- the client's file object and its atomic rewrite.
#include "base/platform/file.h"

#include <cstdarg>
#include <cstring>

#include "base/util/fault_injection.h"
#include "base/util/text.h"

namespace qv {

namespace {

constexpr char kTempSuffix[] = ".tmp";

void to_backslashes(char* path) {
    for (char* p = path; *p; ++p)
        if (*p == '/') *p = '\\';
}

}  // namespace

void file_setup(File& f, const char* mode, const char* path_format, ...) {
    std::memset(&f, 0, sizeof f);
    va_list args;
    va_start(args, path_format);
    format_cut_v(f.path, sizeof f.path, path_format, args);
    va_end(args);
    to_backslashes(f.path);
    copy_cut(f.mode, mode);
}

bool file_ready(File& f) {
    if (f.handle) return true;
    // A replacement writes only to its temporary file, never to the path.
    if (f.failed || f.replacing) return false;
    f.handle = plat::file_open(f.path, f.mode);
    f.failed = f.handle == nullptr;
    return !f.failed;
}

size_t file_read(File& f, void* buffer, size_t size) {
    if (!file_ready(f)) return 0;
    if (size > 0 && fault::should_fail(fault::kRead)) {
        f.error = true;
        return 0;
    }
    const size_t n = plat::file_read(f.handle, buffer, size);
    if (n < size && plat::file_failed(f.handle)) f.error = true;
    return n;
}

size_t file_write(File& f, const void* data, size_t size) {
    if (!file_ready(f)) {
        f.error = true;
        return 0;
    }
    if (size > 0 && fault::should_fail(fault::kWrite)) {
        // A planned failure behaves like a full disk: part of the data lands.
        f.error = true;
        return plat::file_write(f.handle, data, size / 2);
    }
    const size_t n = plat::file_write(f.handle, data, size);
    if (n < size) f.error = true;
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

bool file_gets(File& f, char* buffer, size_t size) {
    if (!file_ready(f)) return false;
    if (fault::should_fail(fault::kRead)) {
        f.error = true;
        return false;
    }
    if (plat::file_gets(f.handle, buffer, size)) return true;
    if (plat::file_failed(f.handle)) f.error = true;
    return false;
}

void file_close(File& f) {
    if (f.replacing) {
        file_abandon_replace(f);
        return;
    }
    if (f.handle) plat::file_close(f.handle);
    f.handle = nullptr;
}

bool file_begin_replace(File& f, const char* path, Durability durability) {
    std::memset(&f, 0, sizeof f);
    f.replacing = true;
    f.durable = durability == Durability::Synced;
    copy_cut(f.mode, "wb");
    // A path that would be cut names another file: refuse it rather than
    // replace that one.
    const size_t length = std::strlen(path);
    if (length >= sizeof f.path || length + sizeof kTempSuffix > sizeof f.temp_path) {
        f.failed = true;
        return false;
    }
    std::memcpy(f.path, path, length + 1);
    to_backslashes(f.path);
    format_cut(f.temp_path, sizeof f.temp_path, "%s%s", f.path, kTempSuffix);
    f.handle = plat::file_open(f.temp_path, f.mode);
    f.failed = f.handle == nullptr;
    return !f.failed;
}

bool file_commit_replace(File& f) {
    if (!f.replacing || !f.handle) return false;
    bool ok = !f.error;
    // The flush writes what is still buffered: it can fail like a write.
    if (ok && fault::should_fail(fault::kWrite)) ok = false;
    if (ok && f.durable) ok = plat::file_sync(f.handle);
    ok = plat::file_close(f.handle) && ok;
    f.handle = nullptr;
    if (ok) ok = plat::file_replace(f.temp_path, f.path);
    if (!ok) plat::file_delete(f.temp_path);
    return ok;
}

void file_abandon_replace(File& f) {
    if (!f.replacing || !f.handle) return;
    plat::file_close(f.handle);
    f.handle = nullptr;
    plat::file_delete(f.temp_path);
}

}  // namespace qv

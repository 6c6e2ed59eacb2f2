// bench/heap_hooks.h -- the process's allocation functions, routed through
// the including program's heap_add and heap_remove, so that a benchmark sees
// every allocation of the process (the client's buffers that live only
// inside one call among them).  Include it in one file of a program, after
// that file has defined, in an anonymous namespace:
//     void heap_add(void* p);      // p was just allocated (or is nullptr)
//     void heap_remove(void* p);   // p is about to be freed (or is nullptr)
#pragma once

#include <cstddef>

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

extern "C" void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    heap_add(p);
    return p;
}
extern "C" void* calloc(size_t n, size_t size) {
    void* p = __libc_calloc(n, size);
    heap_add(p);
    return p;
}
extern "C" void* realloc(void* old, size_t size) {
    heap_remove(old);
    void* p = __libc_realloc(old, size);
    if (p)
        heap_add(p);
    else if (old && size)
        heap_add(old);  // the old block stays
    return p;
}
extern "C" void free(void* p) {
    heap_remove(p);
    __libc_free(p);
}

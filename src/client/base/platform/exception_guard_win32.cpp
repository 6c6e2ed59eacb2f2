// base/platform/exception_guard_win32.cpp -- the guard on 32-bit Windows.
//
// The guard puts a record of its own at the head of the thread's exception
// handler chain (the chain at fs:[0], newest record first), so a structured
// exception that no deeper frame handles reaches its handler before the
// host's or the system's last-chance ones.  The handler lets the system
// unwind the records below it (RtlUnwind runs their unwind handlers) and
// jumps back to the point saved when the guard was entered, like an
// __except block.  C++ exceptions of this toolchain unwind by DWARF tables
// and never enter the chain; run_catching takes them.  The record sits in
// the frame of run_guarded and leaves the chain on every way out.
#if defined(_WIN32)

#include <windows.h>

#include <float.h>

#include "base/platform/exception_guard.h"

namespace qv::plat {

namespace {

// The system's layout of a chain record (next, handler), followed by the
// guard's resume point (a __builtin_setjmp buffer).
struct GuardFrame {
    GuardFrame* next;
    void* handler;
    void* resume[5];
};

constexpr DWORD kUnwindFlags = 0x2 | 0x4;  // unwinding, exit unwind

GuardFrame* chain_head() {
    GuardFrame* head;
    __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

void set_chain_head(GuardFrame* head) { __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

// Stack overflow is passed on: its handler would run on the last page of
// the stack, and the page that guards it is gone until the thread resets it.
bool is_fault(DWORD code) {
    if (code == EXCEPTION_STACK_OVERFLOW) return false;
    if (code == EXCEPTION_DATATYPE_MISALIGNMENT) return true;
    return (code & 0xC0000000u) == 0xC0000000u;  // error severity
}

// Keeps run_guarded free of C++ cleanups: the frame that saves the resume
// point holds nothing that a jump back to it could skip.
__attribute__((noinline)) bool run_catching(GuardedBody body, void* arg) {
    try {
        body(arg);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

// RtlUnwind up to the guard's record, with the callee-saved registers kept
// across it (the system does not promise to keep them).
extern "C" void qv_unwind_to(void* frame, EXCEPTION_RECORD* record);
__asm__(
    ".text\n"
    ".globl _qv_unwind_to\n"
    ".def _qv_unwind_to; .scl 2; .type 32; .endef\n"
    "_qv_unwind_to:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    pushl $0\n"
    "    pushl 12(%ebp)\n"
    "    pushl $0\n"
    "    pushl 8(%ebp)\n"
    "    call _RtlUnwind@16\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");

extern "C" EXCEPTION_DISPOSITION __cdecl qv_guard_handler(EXCEPTION_RECORD* record, void* establisher, CONTEXT*,
                                                          void*) {
    if (record->ExceptionFlags & kUnwindFlags) return ExceptionContinueSearch;
    if (!is_fault(record->ExceptionCode)) return ExceptionContinueSearch;
    GuardFrame* frame = static_cast<GuardFrame*>(establisher);
    qv_unwind_to(frame, record);
    __builtin_longjmp(frame->resume, 1);
}

bool run_guarded(GuardedBody body, void* arg) {
    GuardFrame frame;
    frame.handler = reinterpret_cast<void*>(&qv_guard_handler);
    frame.next = chain_head();
    GuardFrame* volatile self = &frame;
    if (__builtin_setjmp(frame.resume) != 0) {
        // Back from the handler: the chain holds this record again.
        set_chain_head(self->next);
        _fpreset();  // the fault may have left the FPU stack or control word changed
        return false;
    }
    set_chain_head(&frame);
    const bool completed = run_catching(body, arg);
    set_chain_head(self->next);
    return completed;
}

}  // namespace qv::plat

#endif  // _WIN32

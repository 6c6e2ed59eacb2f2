// base/platform/exception_guard.h -- the guard that the frame pass runs under.
//
// run_guarded(body, arg) runs body(arg) and returns true when it came back,
// false when a fault ended it.  What counts as a fault:
//
//   - everywhere: a C++ exception that leaves body;
//   - on Windows also a structured exception (access violation, illegal or
//     privileged instruction, integer or floating-point fault, misaligned
//     data, a page that cannot be read in, and any other exception of error
//     severity that a software component raises), except a stack overflow,
//     which leaves too little stack to recover on and is passed on.
//     Frames between body and the fault that handle the exception
//     themselves (a host callback's own __try) see it first, as with any
//     structured exception; the guard only takes what nobody below took.
//
// On Linux a fault that the system delivers as a signal (SIGSEGV, SIGFPE,
// SIGILL, SIGBUS) is not caught: signal dispositions belong to the whole
// process, that is to the host, its crash reporter, a debugger or a
// sanitizer, and a library that swapped them in and out around every frame
// would take faults of the host's other threads too.
//
// What the guard guarantees after a structured exception: the thread goes
// on at the guard with its stack, its exception-handler chain and its
// floating-point unit as they were when the guard was entered; handlers of
// frames in between were unwound by the system.  What it does not: the
// destructors of C++ objects in the frames it skipped do not run (the
// client keeps plain records there and owns its buffers in global state,
// which stays reachable; a file opened in a skipped frame stays open and its
// handle is lost), and state that the faulting code was changing is left as
// the fault found it.  A fault inside the C runtime's heap or while a lock
// is held cannot be made safe by anything: the lock stays with this thread
// (the C runtime's locks are recursive, so this thread goes on, but another
// thread that wants it would wait), and the guard promises nothing for it
// beyond not taking the process down itself.
#pragma once

namespace qv::plat {

using GuardedBody = void (*)(void* arg);

bool run_guarded(GuardedBody body, void* arg);

}  // namespace qv::plat
